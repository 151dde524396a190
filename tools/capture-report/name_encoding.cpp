/*
 * Escapes the bytes of a name that are not UTF-8, and reverses that. characterLength cuts the text
 * into characters for both directions, so that what one side takes for a character the other does
 * too. A further pass escapes control characters for display; its output is for reading, as
 * decodedName refuses an escape below 0x80.
 */
#include "name_encoding.h"

#include <cstdint>

namespace {

// The length of the UTF-8 character that starts text, 0 when none does
// (overlong forms, surrogates and values past U+10FFFF are none).
std::size_t characterLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const auto follows = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  // text must not be empty: the lead byte is read unchecked, and both callers loop while text
  // remains.
  const uint8_t lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return follows(1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!follows(1) || !follows(2))
      return 0;
    const uint8_t second = byte(1);
    // E0 80 80 would be an overlong 0 and ED A0 80 the surrogate U+D800, so the second byte's
    // range narrows after these two leads.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F))
      return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!follows(1) || !follows(2) || !follows(3))
      return 0;
    const uint8_t second = byte(1);
    // Likewise F4 90 80 80 would be U+110000, past the last code point.
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
      return 0;
    return 4;
  }
  return 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string encodedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(name.size());
  while (!name.empty()) {
    const std::size_t length = characterLength(name);
    if (length == 0) {
      const auto byte = static_cast<uint8_t>(name[0]);
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
      name.remove_prefix(1);
    } else {
      // Doubled, so that a backslash in the name cannot be read back as the start of an escape.
      if (name[0] == '\\')
        text += '\\';
      text.append(name.substr(0, length));
      name.remove_prefix(length);
    }
  }
  return text;
}

std::string nameAsText(std::string_view name) {
  // Encoding comes first: the second pass adds backslashes of its own, which the first would
  // double.
  return encodedNameAsText(encodedName(name));
}

std::string encodedNameAsText(std::string_view encoded) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(encoded.size());
  const auto hex = [&](uint8_t byte) {
    text += "\\x";
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  };
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto byte = static_cast<uint8_t>(encoded[i]);
    // U+0080 to U+009F are C2 followed by 80 to 9F in UTF-8; the pair is escaped together, and ++i
    // steps over its second byte.
    const bool c1 = byte == 0xC2 && i + 1 < encoded.size() &&
                    static_cast<uint8_t>(encoded[i + 1]) >= 0x80 &&
                    static_cast<uint8_t>(encoded[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F) {
      hex(byte);
    } else if (c1) {
      hex(byte);
      hex(static_cast<uint8_t>(encoded[++i]));
    } else {
      text += encoded[i];
    }
  }
  return text;
}

std::optional<std::string> decodedName(std::string_view text) {
  std::string name;
  while (!text.empty()) {
    const std::size_t length = characterLength(text);
    if (length == 0) {
      return std::nullopt;
    }
    if (text[0] != '\\') {
      name.append(text.substr(0, length));
      text.remove_prefix(length);
    } else if (text.size() >= 2 && text[1] == '\\') {
      name += '\\';
      text.remove_prefix(2);
    } else if (text.size() >= 4 && text[1] == 'x' && hexDigit(text[2]) >= 0 &&
               hexDigit(text[3]) >= 0) {
      const int byte = hexDigit(text[2]) << 4 | hexDigit(text[3]);
      if (byte < 0x80) {
        return std::nullopt;  // ASCII always stands as itself
      }
      name += static_cast<char>(byte);
      text.remove_prefix(4);
    } else {
      return std::nullopt;
    }
  }
  return name;
}
