#include "memory_headroom.h"

#include <gtest/gtest.h>

namespace {

TEST(MemAvailable, ReadInKilobytesGivenInBytes) {
  const char* const meminfo =
      "MemTotal:       24576000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    2097152 kB\n"
      "Buffers:          100000 kB\n";
  EXPECT_EQ(parseMemAvailable(meminfo), uint64_t{2097152} * 1024);
  EXPECT_EQ(parseMemAvailable("MemAvailable: 0 kB"), 0u);              // no line end
  EXPECT_FALSE(parseMemAvailable("MemTotal: 1 kB\nMemFree: 1 kB\n"));  // an old kernel
  EXPECT_FALSE(parseMemAvailable("MemAvailable: x kB\n"));
  EXPECT_FALSE(parseMemAvailable(""));
}

TEST(MemoryCgroup, V1MemoryControllerFirstThenTheUnifiedLine) {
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
  EXPECT_FALSE(parseCgroupBytes("9223372036854771712\n"));  // v1's "no limit"
  EXPECT_FALSE(parseCgroupBytes(""));
}

}  // namespace
