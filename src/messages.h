// The voice of the receiver and its tools on standard error: "server: <what>"
// for a failure, "server: warning: <what>" for a warning (loadgen and
// capture-report in their own names), arguments, file names and bytes from
// input quoted so that a message never carries control bytes to the
// terminal. (The receiver's two perror lines of start-up, "socket creation
// failed" and "bind failed", keep the form they have always had.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Quotes a text, with bytes that are not printable ASCII, the quote and the
// backslash shown as \xNN.
std::string quoted(std::string_view text);

// The name messages begin with: "server" unless a tool says otherwise.
void setProgramName(const char* name);

// Writes "server: <formatted text>\n" to standard error.
[[gnu::format(printf, 1, 2)]] void printError(const char* format, ...);

// Writes "server: warning: <formatted text>\n" to standard error.
[[gnu::format(printf, 1, 2)]] void printWarning(const char* format, ...);

// What the warning of a non-zero drop count says (printWarning prints it).
std::string dropWarning(uint64_t drops);
