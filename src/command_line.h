// The command line: three positional arguments, checked before anything is
// written, so that a mistyped invocation ends with a message instead of a
// socket bound somewhere unexpected.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The receiver's command: "server" in the build tree, kInstalledName where a
// package or `cmake --install` put it, so that a system's command path holds
// no name as generic as "server". The CSV file is named "server<run id>.csv"
// under either name.
constexpr std::string_view kBuildTreeName = "server";
constexpr std::string_view kInstalledName = "udp-capture";

// "usage: <name> <IPv4 address> <port> <run id>"
std::string usageLine(std::string_view name);

struct commandLine {
  std::string addressText;  // argument 1, echoed unchanged
  in_addr address{};        // argument 1 as inet_aton reads it, network order
  int32_t port = 0;         // argument 2's leading decimal number, 0-65535
  std::string runId;        // argument 3, verbatim
};

struct commandLineResult {
  std::optional<commandLine> arguments;  // set when the command line is usable
  bool helpAsked = false;                // -h or --help, alone
  bool versionAsked = false;             // --version, alone
  std::string error;                     // otherwise one line saying what is wrong
};

// What -h and --help print: the usage, the three arguments and which name is which.
std::string helpText(std::string_view name);

// Reads a port text as a signed 32-bit decimal number: leading white space and
// one sign skipped, the longest run of digits taken, anything after it ignored.
// Returns nothing when there are no digits there or the value does not fit.
std::optional<int32_t> parsePortNumber(const char* text);

// Checks and reads argv; further arguments after the third are ignored. A lone
// -h or --help asks for the help instead, a lone --version for the version.
// An error begins with the command's name.
commandLineResult parseCommandLine(int argc, const char* const* argv,
                                   std::string_view name = kBuildTreeName);

// The echo line written once the command line has been accepted.
std::string echoLine(const commandLine& arguments);
