#include "command_line.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

std::optional<int32_t> parsePortNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text) {
    return std::nullopt;  // no digits after the blanks and the sign
  }
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::string quoteArgument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

commandLineResult parseCommandLine(int argc, const char* const* argv) {
  const std::string usage(kUsage);
  if (argc < 4) {
    const int given = argc > 0 ? argc - 1 : 0;
    return {std::nullopt,
            "server: expected 3 arguments, got " + std::to_string(given) + "; " + usage};
  }
  commandLine arguments;
  arguments.addressText = argv[1];
  // inet_aton takes the same forms as inet_addr but, unlike it, tells the
  // valid 255.255.255.255 apart from a failure.
  if (inet_aton(argv[1], &arguments.address) == 0) {
    return {std::nullopt, "server: invalid IPv4 address " + quoteArgument(argv[1]) + "; " + usage};
  }
  const std::optional<int32_t> port = parsePortNumber(argv[2]);
  if (!port || *port < 0 || *port > 65535) {
    return {std::nullopt, "server: invalid port " + quoteArgument(argv[2]) +
                              ": expected a number from 0 to 65535; " + usage};
  }
  arguments.port = *port;
  arguments.runId = argv[3];
  return {std::move(arguments), ""};
}

std::string echoLine(const commandLine& arguments) {
  return "IP " + arguments.addressText + " port " + std::to_string(arguments.port) + "\n";
}
