// How both tools read a number on their command lines, one syntax for all:
// counts, rates and sizes take k or K (a thousand) and M (a million) after
// them, as in 2M or 1.5k; times take us, ms, s, m (minutes) or h, a bare
// number being seconds, as in 500ms or 1m. A fraction after a point is
// allowed; a sign, an exponent or a blank is not. Each option keeps its own
// range.
#pragma once

#include <cstdint>
#include <string_view>

// A rate: a decimal number (digits, and a fraction after a point) with k or K
// for a thousand or M for a million after it, or neither. False for anything
// else (a sign, an exponent, blanks, another suffix).
bool parseAmount(std::string_view text, double& value);
// A count or a size: the same forms, when they make a whole number (1.5k is
// 1500; 1.5 is refused).
bool parseWholeAmount(std::string_view text, uint64_t& value);
// A time in seconds: a number, 0 or more, with us, ms, s, m (minutes) or h
// after it, or none (seconds). False for anything else.
bool parseTime(std::string_view text, double& seconds);
