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

// Says that the screen's line has text without a line end: standard output's
// "starting csv write" and "end csv write", which end no line. When standard
// error is a terminal, the next message then starts with a line feed, so that
// it stands on a line of its own; standard output's bytes stay as they are,
// and with standard error not a terminal nothing changes.
void noteOpenLine();

// Ends the screen's open line with a line feed on standard error, when
// standard output and standard error are both terminals and the line is
// still open: so that the shell's prompt after the last export message
// stands on a line of its own. Standard output's bytes stay as they are.
void endOpenLineOnTerminals();

// Whether standard error is a terminal, as noteOpenLine and the export's
// progress see it.
bool standardErrorIsTerminal();

// Writes "server: <formatted text>" to standard error on a line of its own
// and leaves the line open: a progress line, for a terminal only, which the
// next progress line or message follows on a line of its own. Never a
// carriage return, which would wipe what the line held before.
[[gnu::format(printf, 1, 2)]] void printProgress(const char* format, ...);

// Ends a progress line that is still open, with a line feed, so that what
// standard output writes next stands on a line of its own.
void endProgressLine();

// Writes "server: <formatted text>\n" to standard error.
[[gnu::format(printf, 1, 2)]] void printError(const char* format, ...);

// Writes "server: warning: <formatted text>\n" to standard error.
[[gnu::format(printf, 1, 2)]] void printWarning(const char* format, ...);

// What the warning of a non-zero drop count says (printWarning prints it).
std::string dropWarning(uint64_t drops);
