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
// A name as text for people to read among lines (the text report's "== NAME"
// headers, ...): as encodedName gives it, with the control characters too
// as \xNN, byte by byte (00 to 1f, 7f, and the C1 controls U+0080 to U+009F
// as \xc2\xNN), so that no name can end a line, forge one or reach a
// terminal as an escape sequence. An ordinary or UTF-8 name stays as it is.
std::string nameAsText(std::string_view name);
// The same for a name that encodedName has made already (a document's
// "file").
std::string encodedNameAsText(std::string_view encoded);
// The name back; none when text is no encoded name (a stray backslash, bytes
// that are not UTF-8).
std::optional<std::string> decodedName(std::string_view text);
