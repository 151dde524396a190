/*
 * Turns argv into a checked commandLine, a help or version request, or a one-line error, and
 * builds the texts that go with them. parseCommandLine returns at the first case that applies, so
 * a result carries one outcome. Nothing here prints or exits; the caller acts on what it gets
 * back. The usage line opens the help and ends each error.
 */
#include "command_line.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "messages.h"

// strtol leaves end at text when it finds no digits, so "-" gives nothing while "80x" gives 80.
// errno is cleared first because strtol does not reset it, and a stale ERANGE would refuse a good
// number.
std::optional<int32_t> parsePortNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text) {
    return std::nullopt;  // no digits after the blanks and the sign
  }
  // Where long has 64 bits, 4294967376 raises no ERANGE, and the cast below would turn it into 80;
  // the limits refuse it first.
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::string usageLine(std::string_view name) {
  return "usage: " + std::string(name) + " <IPv4 address> <port> <run id>";
}

std::string helpText(std::string_view name) {
  const std::string n(name);
  return usageLine(name) +
         "\n"
         "Receives the UDP datagrams sent to the address and port, prints about once a\n"
         "second how many arrived, and on Ctrl-C writes them to server<run id>.csv.\n"
         "  <IPv4 address>  local address to bind: 127.0.0.1, or 0.0.0.0 for every one\n"
         "  <port>          local UDP port, 0 to 65535 (0: one that the system chooses)\n"
         "  <run id>        names the file server<run id>.csv, taken verbatim\n" +
         n +
         " --version prints the version. Ctrl-C ends the capture and writes the\n"
         "file (exit status 2); kill without -INT ends it with no file.\n"
         "The command is " +
         std::string(kInstalledName) + " where it is installed and " + std::string(kBuildTreeName) +
         " in the build tree;\n"
         "the file is named server<run id>.csv under either name.\n";
}

commandLineResult parseCommandLine(int argc, const char* const* argv, std::string_view name) {
  const std::string usage = usageLine(name);
  const std::string prefix = std::string(name) + ": ";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    return {std::nullopt, true, false, ""};
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    return {std::nullopt, false, true, ""};
  }
  // An option in company is counted as an argument: "--help x" ends here with "got 2".
  if (argc < 4) {
    // argc may be 0, which must not be reported as -1 arguments.
    const int given = argc > 0 ? argc - 1 : 0;
    return {std::nullopt, false, false,
            prefix + "expected 3 arguments, got " + std::to_string(given) + "; " + usage};
  }
  commandLine arguments;
  arguments.addressText = argv[1];
  // inet_aton takes the same forms as inet_addr but, unlike it, tells the
  // valid 255.255.255.255 apart from a failure.
  if (inet_aton(argv[1], &arguments.address) == 0) {
    return {std::nullopt, false, false,
            prefix + "invalid IPv4 address " + quoted(argv[1]) + "; " + usage};
  }
  // "-1" and "70000" both parse as 32-bit numbers; the range test refuses them.
  const std::optional<int32_t> port = parsePortNumber(argv[2]);
  if (!port || *port < 0 || *port > 65535) {
    return {std::nullopt, false, false,
            prefix + "invalid port " + quoted(argv[2]) + ": expected a number from 0 to 65535; " +
                usage};
  }
  arguments.port = *port;
  arguments.runId = argv[3];
  return {std::move(arguments), false, false, ""};
}

std::string echoLine(const commandLine& arguments) {
  return "IP " + arguments.addressText + " port " + std::to_string(arguments.port) + "\n";
}
