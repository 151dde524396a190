// Each program's --help against the rows its command line is read by: every
// row's option is in --help, with its letter where it has one, and every
// option --help names is a row, so that neither can gain an option alone.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "child_process.h"
#include "loadgen_options.h"
#include "report_options.h"

namespace {

// The options that --help's lines start with, as "--name" or "-x, --name".
std::set<std::string> helpOptions(const char* program) {
  const programRun help = runProgram(program, {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::set<std::string> options;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == 0 || start == std::string::npos || line[start] != '-') {
      continue;
    }
    const std::size_t end = line.find(' ', line.find("--", start));
    options.insert(line.substr(start, end - start));
  }
  return options;
}

// The rows' options as --help writes them.
template <typename Options>
std::set<std::string> rowOptions(std::span<const optionRow<Options>> rows) {
  std::set<std::string> options;
  for (const optionRow<Options>& row : rows) {
    options.insert((row.shortName != 0 ? std::string{'-', row.shortName} + ", " : "") + "--" +
                   row.name);
  }
  return options;
}

TEST(OptionRows, AreTheOptionsOfCaptureReportsHelp) {
  EXPECT_EQ(helpOptions(CAPTURE_REPORT_PATH), rowOptions(reportOptionRows()));
}

TEST(OptionRows, AreTheOptionsOfLoadgensHelp) {
  EXPECT_EQ(helpOptions(LOADGEN_PATH), rowOptions(loadgenOptionRows()));
}

}  // namespace
