// Any command line: never a crash; an accepted one has a port in 0-65535 and
// the echo line the rules give; a rejected one gets one printable line; only a
// lone -h or --help asks for the help.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

// The port rule written out independently: blanks, one sign, the longest run
// of digits, anything after ignored; nothing outside the signed 32-bit range.
std::optional<int64_t> referencePort(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{1} << 32) {
      return std::nullopt;
    }
  }
  value = negative ? -value : value;
  if (value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Up to four arguments after the program name, separated by NUL bytes.
  std::vector<std::string> args = {"server"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < 5; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (args.size() < 5) {
    args.push_back(current);
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  const commandLineResult result = parseCommandLine(static_cast<int>(argv.size()), argv.data());

  if (args.size() >= 3) {
    const std::optional<int32_t> port = parsePortNumber(args[2].c_str());
    const std::optional<int64_t> expected = referencePort(args[2]);
    if (port.has_value() != expected.has_value() || (port && *port != *expected)) {
      std::abort();
    }
  }
  if (result.versionAsked) {
    if (args.size() != 2 || args[1] != "--version" || result.helpAsked || result.arguments) {
      std::abort();
    }
    return 0;
  }
  if (result.helpAsked) {
    // Only -h or --help alone asks for the help.
    if (args.size() != 2 || (args[1] != "-h" && args[1] != "--help") || result.arguments ||
        !result.error.empty()) {
      std::abort();
    }
    return 0;
  }
  if (result.arguments) {
    const commandLine& accepted = *result.arguments;
    if (args.size() < 4 || accepted.port < 0 || accepted.port > 65535 ||
        accepted.runId != args[3] || accepted.addressText != args[1] ||
        echoLine(accepted) != "IP " + args[1] + " port " + std::to_string(accepted.port) + "\n") {
      std::abort();
    }
  } else {
    const std::string& error = result.error;
    static const std::string usage = usageLine(kBuildTreeName);
    if (error.empty() || error.size() < usage.size() ||
        error.compare(error.size() - usage.size(), usage.size(), usage) != 0) {
      std::abort();
    }
    for (const char c : error) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        std::abort();  // a control or non-ASCII byte would reach the terminal
      }
    }
  }
  return 0;
}
