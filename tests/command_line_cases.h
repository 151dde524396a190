// Every command line the receiver must refuse, with the message it must give
// (the usage follows it). The unit tests feed them to parseCommandLine, the
// end-to-end tests to the binary.
#pragma once

#include <string>
#include <vector>

struct rejectedCommandLine {
  std::vector<std::string> args;  // after the program name
  std::string error;              // standard error up to the usage
};

inline std::vector<rejectedCommandLine> rejectedCommandLines() {
  const std::string longText(100000, '1');
  const std::string portRange = ": expected a number from 0 to 65535; ";
  return {
      {{}, "server: expected 3 arguments, got 0; "},
      {{"127.0.0.1", "9000"}, "server: expected 3 arguments, got 2; "},
      {{"-h", "x"}, "server: expected 3 arguments, got 2; "},  // help only alone
      {{"--help", "0", "x"}, "server: invalid IPv4 address \"--help\"; "},
      {{"1.2.3.4.5", "9000", "x"}, "server: invalid IPv4 address \"1.2.3.4.5\"; "},
      {{"", "9000", "x"}, "server: invalid IPv4 address \"\"; "},
      {{"", "0", "x"}, "server: invalid IPv4 address \"\"; "},
      {{"", "", ""}, "server: invalid IPv4 address \"\"; "},
      {{"localhost", "9000", "x"}, "server: invalid IPv4 address \"localhost\"; "},
      {{"1.2.3.\xff\n", "9000", "x"}, "server: invalid IPv4 address \"1.2.3.\\xff\\x0a\"; "},
      {{"\xc3\xa9\xff", "0", "x"}, "server: invalid IPv4 address \"\\xc3\\xa9\\xff\"; "},
      {{longText, "0", "x"}, "server: invalid IPv4 address \"" + longText + "\"; "},
      {{"127.0.0.1", "abc", "x"}, "server: invalid port \"abc\"" + portRange},
      {{"127.0.0.1", "", "x"}, "server: invalid port \"\"" + portRange},
      {{"127.0.0.1", "65536", "x"}, "server: invalid port \"65536\"" + portRange},
      {{"127.0.0.1", "70000", "x"}, "server: invalid port \"70000\"" + portRange},
      {{"127.0.0.1", "-1", "x"}, "server: invalid port \"-1\"" + portRange},
      {{"127.0.0.1", "2147483648", "x"}, "server: invalid port \"2147483648\"" + portRange},
      {{"127.0.0.1", longText, "x"}, "server: invalid port \"" + longText + "\"" + portRange},
  };
}

// The arguments as a test message shows them: quoted, each cut to 20 bytes.
inline std::string shownArguments(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& arg : args) {
    shown += " '" + arg.substr(0, 20) + "'";
  }
  return shown;
}
