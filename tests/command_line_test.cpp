/*
 * Calls the command line parser in process and compares its results with tables of accepted and
 * refused input. Most tests go through one helper that puts a program name in front, as main would
 * receive it; the port text table calls the number parser directly. Refused command lines come
 * from a shared list, so a changed message has to be changed there.
 */
#include "command_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line_cases.h"

namespace {

// The pointers are borrowed, so the strings must outlive the call. No null pointer follows the
// last argument, unlike in main's argv: the parser has to go by the count.
commandLineResult parse(std::vector<const char*> args) {
  args.insert(args.begin(), "server");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

// Only the signed 32-bit range matters at this level: "-1" yields -1 here, though as a command
// line argument it is refused as a port.
TEST(PortText, LeadingDecimalNumberIsThePort) {
  struct {
    const char* text;
    std::optional<int32_t> port;
  } const cases[] = {
      {"9000", 9000},
      {"099x", 99},  // leading zeros and trailing text
      {"  80", 80},  // leading blanks
      {"\t80", 80},
      {"80 ", 80},
      {"+0", 0},
      {"-0", 0},
      {"-1", -1},
      {"0x10", 0},  // decimal only: "x10" is trailing text
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      // no digits in the leading position, or outside the signed 32-bit range
      {"", std::nullopt},
      {"x99", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePortNumber(c.text), c.port) << '"' << c.text << '"';
  }
}

TEST(CommandLine, AcceptsThreeArgumentsAndEchoesThem) {
  // A fourth argument does not cause a refusal, and the echo shows the parsed 99 rather than the
  // typed "099x".
  const commandLineResult result = parse({"0.0.0.0", "099x", "run1", "ignored"});
  ASSERT_TRUE(result.arguments) << result.error;
  EXPECT_EQ(result.arguments->port, 99);
  EXPECT_EQ(result.arguments->runId, "run1");
  EXPECT_EQ(result.arguments->address.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(echoLine(*result.arguments), "IP 0.0.0.0 port 99\n");
}

TEST(CommandLine, AddressFormsAreThoseOfInetAddr) {
  struct {
    const char* text;
    uint32_t address;  // host order
  } const cases[] = {
      {"127.0.0.1", 0x7f000001},
      {"127.1", 0x7f000001},
      {"0x7f.1", 0x7f000001},
      {"255.255.255.255", 0xffffffff},  // valid, not the error value of inet_addr
  };
  for (const auto& c : cases) {
    const commandLineResult result = parse({c.text, "1", "x"});
    ASSERT_TRUE(result.arguments) << c.text << ": " << result.error;
    EXPECT_EQ(ntohl(result.arguments->address.s_addr), c.address) << c.text;
    // The address, unlike the port, is echoed as typed: "127.1" stays "127.1".
    EXPECT_EQ(echoLine(*result.arguments), std::string("IP ") + c.text + " port 1\n");
  }
}

TEST(CommandLine, EmptyRunIdIsKept) {
  const commandLineResult result = parse({"127.0.0.1", "0", ""});
  ASSERT_TRUE(result.arguments);
  EXPECT_EQ(result.arguments->runId, "");
}

TEST(CommandLine, RejectsWithOneLineAndTheUsage) {
  for (const rejectedCommandLine& c : rejectedCommandLines()) {
    std::vector<const char*> args;
    for (const std::string& arg : c.args) {
      args.push_back(arg.c_str());
    }
    const commandLineResult result = parse(args);
    EXPECT_FALSE(result.arguments) << shownArguments(c.args);
    EXPECT_EQ(result.error, c.error + usageLine("server")) << shownArguments(c.args);
    // Holds even for the argument containing a line feed, which the message shows as \x0a.
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
  }
}

TEST(CommandLine, HelpAloneAsksForHelp) {
  for (const char* option : {"-h", "--help"}) {
    const commandLineResult result = parse({option});
    EXPECT_TRUE(result.helpAsked) << option;
    EXPECT_FALSE(result.arguments);
    EXPECT_EQ(result.error, "");
  }
  // Searching backwards from position 0 can match only there, so this checks a prefix.
  EXPECT_EQ(helpText("server").rfind(usageLine("server") + "\n", 0), 0u);
  EXPECT_TRUE(parse({"--version"}).versionAsked);
  EXPECT_FALSE(parse({"--version"}).helpAsked);
  EXPECT_FALSE(parse({"--version", "x"}).versionAsked);  // not alone: too few arguments
}

TEST(CommandLine, PortRangeEndsAreAccepted) {
  for (const char* port : {"0", "65535"}) {
    EXPECT_TRUE(parse({"127.0.0.1", port, "x"}).arguments) << port;
  }
}

}  // namespace
