// The Debian package: built by CPack from this build, listed, unpacked into
// a temporary root, and each program run from there, a short loopback
// capture and its report among them; lintian finds no error in it. And the
// version that it and every --version carry, against NEWS and the changelog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "receiver.h"
#include "test_files.h"
#include "version.h"

namespace {

bool onPath(const std::string& program) {
  return runProgram("/bin/sh", {"-c", "command -v " + program}).status == 0;
}

// A field of dpkg-deb -I's control listing, whose lines are indented.
std::string controlField(const std::string& text, const std::string& name) {
  for (const std::string& line : splitLines(text)) {
    const std::size_t at = line.find(name + ": ");
    if (at != std::string::npos && line.find_first_not_of(' ') == at) {
      return line.substr(at + name.size() + 2);
    }
  }
  return "<no " + name + ">";
}

// "1.2.0" as its three numbers; nothing for any other text.
std::optional<std::array<unsigned, 3>> threeNumbers(const std::string& text) {
  std::array<unsigned, 3> numbers{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', at) : text.size();
    const std::string part = text.substr(at, end == std::string::npos ? end : end - at);
    if (end == std::string::npos || part.empty() ||
        part.find_first_not_of("0123456789") != std::string::npos || part.size() > 4) {
      return std::nullopt;
    }
    numbers[i] = static_cast<unsigned>(std::stoul(part));
    at = end + 1;
  }
  return numbers;
}

// Between releases the version is the next one's three numbers marked
// "~dev" (which Debian orders before the release itself); NEWS heads that
// work "Unreleased (X.Y.Z)", every release below it has a lower number, and
// the package's changelog begins with the same version. A release is X.Y.Z
// everywhere.
TEST(Version, AboveEveryReleaseAndMarkedUnreleasedUntilItIsOne) {
  const std::string version(kVersion);
  const bool unreleased = version.ends_with("~dev");
  const std::string numbers = unreleased ? version.substr(0, version.size() - 4) : version;
  const std::optional<std::array<unsigned, 3>> ours = threeNumbers(numbers);
  ASSERT_TRUE(ours) << version << " is not X.Y.Z or X.Y.Z~dev";

  std::vector<std::string> headings;
  for (const std::string& line : splitLines(readFile(SOURCE_DIR "/NEWS.md"))) {
    if (line.starts_with("## ")) {
      headings.push_back(line.substr(3));
    }
  }
  ASSERT_FALSE(headings.empty());
  EXPECT_EQ(headings[0], unreleased ? "Unreleased (" + numbers + ")" : numbers);
  for (std::size_t i = 1; i < headings.size(); ++i) {
    const std::optional<std::array<unsigned, 3>> release = threeNumbers(headings[i]);
    ASSERT_TRUE(release) << "NEWS.md: a release heading that is not X.Y.Z: " << headings[i];
    EXPECT_LT(*release, *ours) << headings[i] << " is not below " << version;
  }
  EXPECT_GT(headings.size(), 1u) << "NEWS.md names no release before " << version;

  const std::string changelog = readFile(SOURCE_DIR "/packaging/changelog");
  EXPECT_EQ(changelog.substr(0, changelog.find(')') + 1), "udp-capture (" + version + ")");

  for (const char* program : {SERVER_PATH, LOADGEN_PATH, CAPTURE_REPORT_PATH}) {
    const programRun run = runProgram(program, {"--version"});
    EXPECT_EQ(run.status, 0) << program;
    EXPECT_TRUE(run.out.ends_with(" " + version + "\n")) << run.out;
  }
}

TEST(DebianPackage, BuildsUnpacksAndRuns) {
#ifdef SERVER_SANITIZED
  GTEST_SKIP() << "the package is made from a Release build, not a sanitized one";
#endif
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "man"}) {
    if (!onPath(tool)) {
      GTEST_SKIP() << tool << " is not installed (tools/install-deps package installs it)";
    }
  }
  tempDirectory dir;
  const programRun cpack =
      runProgram("/bin/sh", {"-c", "cpack -G DEB --config '" + std::string(BINARY_DIR) +
                                       "/CPackConfig.cmake' -B '" + dir.path() + "/out'"});
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  const std::string deb = dir.file("out/udp-capture_" + std::string(kVersion) + "_amd64.deb");
  ASSERT_TRUE(fileExists(deb)) << cpack.out;

  const programRun info = runProgram("/bin/sh", {"-c", "dpkg-deb -I '" + deb + "'"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(controlField(info.out, "Package"), "udp-capture");
  EXPECT_EQ(controlField(info.out, "Version"), std::string(kVersion));
  EXPECT_NE(controlField(info.out, "Depends").find("libc6"), std::string::npos) << info.out;
  EXPECT_NE(controlField(info.out, "Recommends").find("gnuplot"), std::string::npos) << info.out;

  const programRun contents = runProgram("/bin/sh", {"-c", "dpkg-deb -c '" + deb + "'"});
  ASSERT_EQ(contents.status, 0) << contents.err;
  for (const char* path :
       {"./usr/bin/udp-capture", "./usr/bin/loadgen", "./usr/bin/capture-report",
        "./usr/share/man/man1/udp-capture.1.gz", "./usr/share/man/man1/loadgen.1.gz",
        "./usr/share/man/man1/capture-report.1.gz", "./usr/share/doc/udp-capture/copyright",
        "./usr/share/doc/udp-capture/changelog.gz", "./usr/share/doc/udp-capture/alert-rules.yml",
        "./usr/share/doc/udp-capture/alert-rules-test.yml"}) {
    EXPECT_NE(contents.out.find(std::string(path) + "\n"), std::string::npos)
        << path << " missing from\n"
        << contents.out;
  }

  const std::string root = dir.file("root");
  ASSERT_EQ(runProgram("/bin/sh", {"-c", "dpkg-deb -x '" + deb + "' '" + root + "'"}).status, 0);
  const std::string bin = root + "/usr/bin/";
  // The receiver is installed under a name of its own, not as "server".
  EXPECT_EQ(contents.out.find("./usr/bin/server\n"), std::string::npos) << contents.out;
  EXPECT_EQ(contents.out.find("/man1/server.1.gz\n"), std::string::npos) << contents.out;
  for (const char* program : {"udp-capture", "loadgen", "capture-report"}) {
    const programRun version = runProgram(bin + program, {"--version"});
    EXPECT_EQ(version.out, std::string(program) + " " + std::string(kVersion) + "\n");
    const programRun help = runProgram(bin + program, {"--help"});
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_EQ(help.out.rfind("usage: " + std::string(program), 0), 0u) << help.out;
  }

  // Its messages and help say the name it was installed under, and which is which.
  const programRun refused = runProgram(bin + "udp-capture", {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "udp-capture: expected 3 arguments, got 0; usage: udp-capture <IPv4 address> <port> "
            "<run id>\n");
  EXPECT_NE(runProgram(bin + "udp-capture", {"--help"})
                .out.find("The command is udp-capture where it is installed and server in the "
                          "build tree;\nthe file is named server<run id>.csv under either name.\n"),
            std::string::npos);

  // A short capture on loopback with the unpacked programs, and its report.
  childProcess server = startProgram(bin + "udp-capture", {"127.0.0.1", "0", "pkg"}, dir.path());
  const std::optional<udpSocketLine> socket = waitForBoundSocket(server);
  ASSERT_TRUE(socket) << server.err;
  const programRun sent = runProgram(
      bin + "loadgen", {"127.0.0.1", std::to_string(socket->localPort), "--count", "1000"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(waitForEmptyQueue(server));
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  const std::optional<int> status = waitForExit(server);
  EXPECT_EQ(howEnded(status), "exit 2") << server.err;
  // The file keeps its name under the installed command's.
  const programRun report =
      runProgram(bin + "capture-report", {"--sent", "1000", dir.file("serverpkg.csv")});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(field(report.out, "records"), "1000");
  EXPECT_EQ(field(report.out, "lost"), "0 (0.000%)");

  // Each page's SEE ALSO names the kit's programs as they are installed:
  // every entry naming one of them is a page that man finds in the package.
  const std::string manDir = root + "/usr/share/man";
  for (const char* page : {"udp-capture", "loadgen", "capture-report"}) {
    const programRun text =
        runProgram("/bin/sh", {"-c", "zcat '" + manDir + "/man1/" + std::string(page) + ".1.gz'"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::size_t seeAlso = text.out.find(".SH SEE ALSO\n");
    ASSERT_NE(seeAlso, std::string::npos) << page;
    int named = 0;
    for (const std::string& line : splitLines(text.out.substr(seeAlso))) {
      for (const char* program : {"udp-capture", "loadgen", "capture-report", "server"}) {
        if (line.rfind(".BR " + std::string(program) + " (1)", 0) == 0) {
          ++named;
          const std::string where = "man -w -M '" + manDir + "' 1 " + program;
          EXPECT_EQ(runProgram("/bin/sh", {"-c", where}).status, 0)
              << page << "(1) names " << program << "(1), which the package has no page for";
        }
      }
    }
    EXPECT_EQ(named, 2) << page << "(1) names the other two programs";
  }

  const std::string copyright = readFile(root + "/usr/share/doc/udp-capture/copyright");
  EXPECT_NE(copyright.find("License: MIT"), std::string::npos) << copyright;

  // The alerting rules pass their unit test where they are installed: the
  // test names them by a path relative to itself.
  if (onPath("promtool")) {
    const programRun rules =
        runProgram("/bin/sh", {"-c", "cd / && promtool test rules '" + root +
                                         "/usr/share/doc/udp-capture/alert-rules-test.yml'"});
    EXPECT_EQ(rules.status, 0) << rules.out << rules.err;
  }

  if (!onPath("lintian")) {
    std::printf("lintian is not installed: the package was not checked with it\n");
    return;
  }
  // lintian says it would rather not run as root; that line is not a finding.
  const programRun lint = runProgram("/bin/sh", {"-c", "lintian '" + deb + "' 2>&1"});
  std::printf("lintian: %s\n", lint.out.empty() ? "no findings" : lint.out.c_str());
  for (const std::string& line : splitLines(lint.out)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
}

}  // namespace
