// How captures are named to people: in the report, and in messages.
#pragma once

#include <string>

// What a capture is called in the report: its path as given, "standard
// input" for "-".
std::string captureLabel(const std::string& name);
// A file's name in messages: quoted, as the receiver quotes it; "-" is
// standard input.
std::string shownName(const std::string& name);
