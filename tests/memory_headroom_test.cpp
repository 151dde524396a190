/*
 * Feeds literal text to the parsers of /proc/meminfo, /proc/self/cgroup and the cgroup limit
 * files, then runs the reader that combines them on a made-up file tree. That last test writes
 * each case's files under a fresh temporary directory and hands the directory over as the root, so
 * the limits of the machine running it play no part. It checks both the number of bytes left and
 * the name of the source that set it.
 */
#include "memory_headroom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

namespace {

TEST(MemAvailable, ReadInKilobytesGivenInBytes) {
  const char* const meminfo =
      "MemTotal:       24576000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    2097152 kB\n"
      "Buffers:          100000 kB\n";
  // 2097152 kB is 2^31 bytes, one more than a 32-bit int holds, so the factor is widened before it
  // is multiplied.
  EXPECT_EQ(parseMemAvailable(meminfo), uint64_t{2097152} * 1024);
  EXPECT_EQ(parseMemAvailable("MemAvailable: 0 kB"), 0u);              // no line end
  EXPECT_FALSE(parseMemAvailable("MemTotal: 1 kB\nMemFree: 1 kB\n"));  // an old kernel
  EXPECT_FALSE(parseMemAvailable("MemAvailable: x kB\n"));
  EXPECT_FALSE(parseMemAvailable(""));
}

TEST(MemoryCgroup, V1MemoryControllerFirstThenTheUnifiedLine) {
  // The texts cover a memory controller alone on its line, one inside a comma-separated list, and
  // one whose name merely begins with "memory". The second has both a v1 memory line and a "0::"
  // line, and v1 has to win.
  struct {
    const char* text;
    std::optional<memoryCgroup> cgroup;
  } const cases[] = {
      {"0::/user.slice/session-1.scope\n", memoryCgroup{false, "/user.slice/session-1.scope"}},
      {"9:name=systemd:/\n4:memory:/process_api/00872ad7\n0::/\n",
       memoryCgroup{true, "/process_api/00872ad7"}},
      {"3:cpu,memory,blkio:/jobs/7\n", memoryCgroup{true, "/jobs/7"}},
      {"3:memoryx:/no\n0::/\n", memoryCgroup{false, "/"}},  // another controller's name
      {"7:cpuset:/\n", std::nullopt},                       // v1 without a memory controller
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<memoryCgroup> found = findMemoryCgroup(c.text);
    // Stops the test on a mismatch, so that below, where found holds a value, c.cgroup holds one
    // too and may be dereferenced.
    ASSERT_EQ(found.has_value(), c.cgroup.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(found->v1, c.cgroup->v1) << c.text;
      EXPECT_EQ(found->path, c.cgroup->path) << c.text;
    }
  }
}

TEST(CgroupBytes, MaxAndAbsurdLimitsMeanNone) {
  EXPECT_EQ(parseCgroupBytes("536870912\n"), 536870912u);
  EXPECT_EQ(parseCgroupBytes("0\n"), 0u);
  EXPECT_FALSE(parseCgroupBytes("max\n"));
  // 2^63 - 4096 fits in 64 bits, so it has to be refused for its size; a failed conversion would
  // not catch it.
  EXPECT_FALSE(parseCgroupBytes("9223372036854771712\n"));  // v1's "no limit"
  EXPECT_FALSE(parseCgroupBytes(""));
}

// 64 bits wide, so that 32 * 1024 * kMiB, which is 2^35, does not overflow.
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string bytes(uint64_t n) {
  return std::to_string(n) + "\n";
}

// The files a process's limits are read from, under a directory of the test's
// own; the headroom is what the smallest of them leaves.
TEST(MemoryHeadroom, TheSmallestLeftByMemAvailableTheCgroupAndEachOfItsAncestors) {
  const std::string kMeminfo = "MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n";  // 32 GiB
  const std::string v2 = "/sys/fs/cgroup/";
  const std::string v1 = "/sys/fs/cgroup/memory/";
  // A cgroup leaves its limit less its usage: 512 - 100 = 412 MiB for the own limit. With a
  // parent, the smaller remainder counts, not the smaller limit: the child leaves 1024 - 10 = 1014
  // MiB, the parent 300 - 290 = 10. For 100 - 150 the answer is 0, where an unsigned subtraction
  // would wrap to a huge headroom.
  struct {
    const char* what;
    std::string cgroupLine;
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, text
    // nullopt stands for no limit found, which is not the same as 0, nothing left.
    std::optional<uint64_t> headroom;
    std::string source;
  } const cases[] = {
      {"no source sets a limit", "0::/test\n", {}, std::nullopt, ""},
      {"MemAvailable alone",
       "0::/\n",
       {{"/proc/meminfo", kMeminfo}},
       32 * 1024 * kMiB,
       "MemAvailable"},
      {"the cgroup's own limit",
       "0::/test\n",
       {{"/proc/meminfo", kMeminfo},
        {v2 + "test/memory.max", bytes(512 * kMiB)},
        {v2 + "test/memory.current", bytes(100 * kMiB)}},
       412 * kMiB,
       "memory.max"},
      {"a limit on the parent of a cgroup without one",
       "0::/test/child\n",
       {{v2 + "test/child/memory.max", "max\n"},
        {v2 + "test/child/memory.current", bytes(50 * kMiB)},
        {v2 + "test/memory.max", bytes(256 * kMiB)},
        {v2 + "test/memory.current", bytes(200 * kMiB)}},
       56 * kMiB,
       "memory.max"},
      {"the parent's limit nearer than the cgroup's own",
       "0::/test/child\n",
       {{v2 + "test/child/memory.max", bytes(1024 * kMiB)},
        {v2 + "test/child/memory.current", bytes(10 * kMiB)},
        {v2 + "test/memory.max", bytes(300 * kMiB)},
        {v2 + "test/memory.current", bytes(290 * kMiB)}},
       10 * kMiB,
       "memory.max"},
      {"a usage above a limit lowered below it leaves nothing",
       "0::/test\n",
       {{v2 + "test/memory.max", bytes(100 * kMiB)},
        {v2 + "test/memory.current", bytes(150 * kMiB)}},
       0,
       "memory.max"},
      {"v1: a limit on the parent of a cgroup without one",
       "4:memory:/jobs/test\n0::/\n",
       {{v1 + "jobs/test/memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "jobs/test/memory.usage_in_bytes", bytes(10 * kMiB)},
        {v1 + "jobs/memory.limit_in_bytes", bytes(128 * kMiB)},
        {v1 + "jobs/memory.usage_in_bytes", bytes(64 * kMiB)}},
       64 * kMiB,
       "memory.limit_in_bytes"},
      {"MemAvailable below every cgroup's headroom",
       "0::/test\n",
       {{"/proc/meminfo", "MemAvailable: 10240 kB\n"},
        {v2 + "test/memory.max", bytes(512 * kMiB)},
        {v2 + "test/memory.current", bytes(0)}},
       10 * kMiB,
       "MemAvailable"},
  };
  for (const auto& c : cases) {
    // A new root for each case, so that files of one case cannot limit the next.
    tempDirectory root;
    std::vector<std::pair<std::string, std::string>> files = c.files;
    files.emplace_back("/proc/self/cgroup", c.cgroupLine);
    for (const auto& [path, text] : files) {
      // Makes each parent directory in turn: for /proc/self/cgroup first /proc, then /proc/self.
      // The search starts at 1 to pass over the leading slash.
      for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        // The result is not looked at, because files of one case share directories and a later
        // mkdir finds them there already.
        mkdir((root.path() + path.substr(0, slash)).c_str(), 0755);
      }
      writeFile(root.path() + path, text);
    }
    const memoryHeadroom room = readMemoryHeadroom(root.path());
    EXPECT_EQ(room.bytes, c.headroom) << c.what;
    EXPECT_EQ(std::string(room.source), c.source) << c.what;
  }
}

}  // namespace
