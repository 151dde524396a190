// Names (file paths, labels) as the documents and metrics carry them: text
// that is UTF-8 as it is, every byte that is not part of a UTF-8 character as
// \xNN (two lowercase hexadecimal digits), and a backslash as \\. Distinct
// names so stay distinct, where replacing stray bytes with U+FFFD would make
// them one, and the name can be read back exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string encodedName(std::string_view name);
// The name back; none when text is no encoded name (a stray backslash, bytes
// that are not UTF-8).
std::optional<std::string> decodedName(std::string_view text);
