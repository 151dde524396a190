// Reading the text that the kernel, the command line and capture files give:
// a text that is one number, a number at the start of a text, and lines.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <type_traits>

// Whether the whole of text is one number of Number's kind, an integer or a
// floating-point one (std::from_chars: no blank, no '+', digits of base for
// integers), which is then value; otherwise value stays.
template <typename Number>
bool parseNumber(std::string_view text, Number& value, int base = 10) {
  const char* const end = text.data() + text.size();
  Number parsed{};
  std::from_chars_result result{};
  if constexpr (std::is_floating_point_v<Number>) {
    (void)base;
    result = std::from_chars(text.data(), end, parsed);
  } else {
    result = std::from_chars(text.data(), end, parsed, base);
  }
  if (text.empty() || result.ec != std::errc{} || result.ptr != end) {
    return false;
  }
  value = parsed;
  return true;
}

// Takes the decimal number at the start of text off it. False, leaving text
// and value as they were, when text does not start with one.
template <typename Number>
bool takeNumber(std::string_view& text, Number& value) {
  Number parsed{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (result.ec != std::errc{} || result.ptr == text.data()) {
    return false;
  }
  value = parsed;
  text.remove_prefix(static_cast<std::size_t>(result.ptr - text.data()));
  return true;
}

// Calls visit with each line of text, without its line feed (a last line
// without one too), until visit returns false. Returns false when it did.
template <typename Visit>
bool forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (!visit(text.substr(0, end))) {
      return false;
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return true;
}
