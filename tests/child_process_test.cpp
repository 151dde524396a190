// The test harness's own waits: each waits for its condition, and none sleeps
// out its bound once nothing more can come.
#include "child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace {

// pump on a child that has ended, its pipes at their end, is given a bound
// far past this test's patience, in a process of its own. It returns at once;
// if it slept out its bound instead, the wait below would reach its own bound
// (kPatience), and the test fails there.
TEST(ChildProcess, PumpReturnsAtOnceWhenTheChildHasEndedAndItsPipesAreAtTheirEnd) {
  childProcess done = startProgram("/bin/true", {}, "/tmp");
  ASSERT_TRUE(waitForExit(done).has_value());
  ASSERT_LT(done.stdoutFd, 0);
  ASSERT_LT(done.stderrFd, 0);
  const pid_t pumping = fork();
  ASSERT_GE(pumping, 0);
  if (pumping == 0) {
    pump(done, std::chrono::hours(1));
    _exit(0);
  }
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pumping, 0));
  ASSERT_GE(pidFd, 0);
  pollfd ended{pidFd, POLLIN, 0};
  const bool returned = poll(&ended, 1, static_cast<int>(kPatience.count())) == 1;
  if (!returned) {
    kill(pumping, SIGKILL);
  }
  waitpid(pumping, nullptr, 0);
  close(pidFd);
  EXPECT_TRUE(returned) << "pump slept on a child that had ended, its pipes at their end";
}

}  // namespace
