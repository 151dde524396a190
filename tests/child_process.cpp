/*
 * Runs a program as a child process, collects its output and tells how it ended. startProgram
 * forks and returns the read ends of the output channels with a pidfd; pump moves what has arrived
 * into process.out and process.err, and readOutputUntil and waitForExit call it in a loop. A
 * descriptor of -1 is closed, and waitStatus, once set, means the pid has been reaped and must not
 * be used again. The waits that read /proc do not pump, so a child blocked on a full pipe stays
 * blocked during them.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "test_files.h"

namespace {

using steadyClock = std::chrono::steady_clock;

// Reads errno, so it has to be called right after the call that failed, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off:
// 0.7 ms left gives 0, and the caller's loop goes round once more.
std::chrono::milliseconds leftUntil(steadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
  return std::max(left, 0ms);
}

// Collects the exit status once. After that the kernel may give the pid to another process, so a
// stored waitStatus ends the matter without another waitpid. With flags 0 it blocks until the
// child ends.
bool reap(childProcess& process, int flags) {
  if (process.waitStatus) {
    return true;
  }
  int status = 0;
  if (waitpid(process.pid, &status, flags) == process.pid) {
    process.waitStatus = status;
    return true;
  }
  return false;
}

}  // namespace

// One step of a caller's loop: waits for output or the end of the process, then reads each ready
// pipe at most once. It may return with nothing read.
void pump(childProcess& process, std::chrono::milliseconds timeout) {
  // poll skips negative descriptors. An ended process's pidfd stays readable, so leaving it in
  // would make each poll return at once and the caller spin while a pipe is still open.
  pollfd fds[3] = {{process.stdoutFd, POLLIN, 0},
                   {process.stderrFd, POLLIN, 0},
                   {hasEnded(process) ? -1 : process.pidFd, POLLIN, 0}};
  // The process may end between the caller's look and this one, after its
  // pipes closed: then there is nothing left to wait for, and a poll of no
  // descriptors would sleep the whole timeout (up to kPatience) for nothing.
  if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0) {
    return;
  }
  // A timeout and an error such as an interrupted poll are treated alike: the caller checks its
  // deadline and comes back.
  if (poll(fds, 3, static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  std::string* const sinks[2] = {&process.out, &process.err};
  int* const pipes[2] = {&process.stdoutFd, &process.stderrFd};
  for (int i = 0; i < 2; ++i) {
    // POLLHUP can come without POLLIN when the writers are gone; the read is still needed to see
    // the end of file and close the descriptor.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (got < 0 && errno == EIO)) {
      // A pseudo-terminal's master says EIO where a pipe says end of file.
      close(*pipes[i]);
      *pipes[i] = -1;
    }
  }
}

// The condition is tested before the clock, so even a zero timeout gives it one chance. A given
// process that has ended stops the wait early.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               const childProcess* process, std::chrono::milliseconds interval) {
  const auto deadline = steadyClock::now() + timeout;
  while (!condition()) {
    if (steadyClock::now() >= deadline || (process != nullptr && hasEnded(*process))) {
      return false;
    }
    if (interval == 0ms) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
  return true;
}

// For messages: an exit with 127 gives "exit 127", a SIGKILL "signal 9", and the empty result of a
// timed-out waitForExit "no end".
std::string howEnded(std::optional<int> waitStatus) {
  if (!waitStatus) {
    return "no end";
  }
  if (WIFEXITED(*waitStatus)) {
    return "exit " + std::to_string(WEXITSTATUS(*waitStatus));
  }
  if (WIFSIGNALED(*waitStatus)) {
    return "signal " + std::to_string(WTERMSIG(*waitStatus));
  }
  return "wait status " + std::to_string(*waitStatus);
}

// GoogleTest finds this overload through the argument's type and prints the options with it
// instead of their raw bytes.
void PrintTo(const launchOptions& options, std::ostream* out) {
  *out << "{as " << options.addressSpace << ", data " << options.dataSize << ", fsize "
       << options.fileSize << (options.ignoreFileSizeSignal ? ", SIGXFSZ ignored" : "");
  for (const std::string& variable : options.environment) {
    *out << ", " << variable;
  }
  *out << "}";
}

// Throws when the parent's own steps fail. Failures in the child show only as its exit status: 126
// for the setup before exec, 127 for execve itself. A relative path is looked up from directory,
// since chdir comes first.
childProcess startProgram(const std::string& path, const std::vector<std::string>& args,
                          const std::string& directory, const launchOptions& options) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would hold back the end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  // The arrays decay to pointers inside the pairs, so assigning to ends[0] and ends[1] changes
  // outPipe and errPipe themselves.
  for (const auto& [terminal, ends] :
       {std::pair{options.stdoutTerminal, outPipe}, std::pair{options.stderrTerminal, errPipe}}) {
    if (!terminal) {
      continue;
    }
    // The master side takes the pipe's read end, the terminal its write end.
    close(ends[0]);
    close(ends[1]);
    ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0) {
      fail("posix_openpt");
    }
    ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (ends[1] < 0 || tcgetattr(ends[1], &raw) != 0) {
      fail("pseudo-terminal");
    }
    // Without raw mode the terminal would turn each "\n" the program writes into "\r\n".
    cfmakeraw(&raw);
    if (tcsetattr(ends[1], TCSANOW, &raw) != 0) {
      fail("tcsetattr");
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // The environment is made before fork: the child may only call what is
  // async-signal-safe until exec.
  std::vector<std::string> environment = options.environment;
  // The caller's variables win: with "TZ=UTC" in the options, an inherited TZ is dropped rather
  // than passed a second time.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const auto& own) {
      return std::string_view(own).substr(0, own.find('=')) == name;
    });
    if (!replaced) {
      environment.emplace_back(text);
    }
  }
  // Pointers are taken only now that the vector has stopped growing, since a reallocation would
  // leave them dangling.
  std::vector<char*> envp;
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  // Closed before the child exists, so that even its first write finds no reader.
  for (const auto& [gone, readEnd] : {std::pair{options.stdoutReaderGone, &outPipe[0]},
                                      std::pair{options.stderrReaderGone, &errPipe[0]}}) {
    if (gone) {
      close(*readEnd);
      *readEnd = -1;
    }
  }
  // Opened before the child's chdir, so a relative name counts from the parent's directory. With
  // no name given, the child inherits the parent's standard input.
  const int inFd = options.standardInput.empty()
                       ? -1
                       : open(options.standardInput.c_str(), O_RDONLY | O_CLOEXEC);
  if (!options.standardInput.empty() && inFd < 0) {
    fail(options.standardInput.c_str());
  }
  const pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (inFd >= 0) {
      dup2(inFd, STDIN_FILENO);
    }
    // The copies made by dup2 lack the close-on-exec flag, so they survive execve while the
    // originals close.
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (chdir(directory.c_str()) != 0) {
      // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
      // stdio buffers.
      _exit(126);
    }
    const std::pair<int, rlim_t> wanted[] = {{RLIMIT_AS, options.addressSpace},
                                             {RLIMIT_DATA, options.dataSize},
                                             {RLIMIT_FSIZE, options.fileSize}};
    // Sets the soft and the hard limit together; 0 leaves the inherited limit alone. This precedes
    // the change of user because raising a hard limit needs privilege.
    for (const auto& [resource, value] : wanted) {
      const rlimit limit{value, value};
      if (value != 0 && setrlimit(resource, &limit) != 0) {
        _exit(126);
      }
    }
    // The user comes last: after setuid the process may no longer change its groups. The same
    // number serves as group id.
    if (options.user != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0)) {
      _exit(126);
    }
    // An ignored signal stays ignored across exec.
    signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
    for (const int number : {SIGINT, SIGTERM, SIGPIPE}) {
      signal(number, SIG_DFL);
    }
    // The signal mask survives exec too, so a signal blocked in the parent would otherwise never
    // reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (inFd >= 0) {
    close(inFd);
  }
  // While the parent held the write ends, its reads would never see the end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  childProcess process;
  process.pid = pid;
  // The descriptor becomes readable when the child ends. Even a child that has already ended keeps
  // its pid until it is reaped, so this cannot name another process.
  process.pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process.pidFd < 0) {
    fail("pidfd_open");
  }
  process.stdoutFd = outPipe[0];
  process.stderrFd = errPipe[0];
  return process;
}

// Only looks, without reaping: a zombie counts as ended, and its status is still there for reap to
// collect.
bool hasEnded(const childProcess& process) {
  if (process.waitStatus) {
    return true;
  }
  pollfd ended = {process.pidFd, POLLIN, 0};
  return poll(&ended, 1, 0) == 1;
}

bool readOutputUntil(childProcess& process, const std::function<bool(const childProcess&)>& done,
                     std::chrono::milliseconds timeout) {
  const auto deadline = steadyClock::now() + timeout;
  while (!done(process)) {
    const bool pipesOpen = process.stdoutFd >= 0 || process.stderrFd >= 0;
    // The end of the process alone is not enough to give up, as its last output may still be
    // waiting in the pipes.
    if ((hasEnded(process) && !pipesOpen) || steadyClock::now() >= deadline) {
      return false;
    }
    pump(process, leftUntil(deadline));
  }
  return true;
}

// On a timeout the process is killed and the result is empty, but the output gathered so far stays
// in process.
std::optional<int> waitForExit(childProcess& process, std::chrono::milliseconds timeout) {
  const auto deadline = steadyClock::now() + timeout;
  // Until the pipes close and the process has ended: the pipes may outlive it
  // (a grandchild holding them), and it may close them long before it ends.
  while (process.stdoutFd >= 0 || process.stderrFd >= 0 || !hasEnded(process)) {
    if (steadyClock::now() >= deadline) {
      stopProcess(process);
      return std::nullopt;
    }
    if (hasEnded(process) && reap(process, 0)) {
      // Its output is all in the pipes now, or held by another process.
      pump(process, std::min(leftUntil(deadline), 1000ms));
      continue;
    }
    pump(process, leftUntil(deadline));
  }
  // Needed when the pipes closed before the process ended, so the loop finished without reaping.
  // Otherwise it does nothing.
  reap(process, 0);
  return process.waitStatus;
}

// SIGKILL cannot be caught or ignored, so the blocking reap that follows has an end to wait for.
// Output still in the pipes is dropped. A second call finds the status set and the descriptors at
// -1, and does nothing.
void stopProcess(childProcess& process) {
  if (process.pid > 0 && !process.waitStatus) {
    kill(process.pid, SIGKILL);
    reap(process, 0);
  }
  for (int* fd : {&process.stdoutFd, &process.stderrFd, &process.pidFd}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

char processState(pid_t pid) {
  // "pid (comm) S ...": the command may hold blanks and parentheses, so the
  // state follows the last ')'.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  // In "7 (a) b) S 1" the last ')' is at index 7 and the state at index 9. Text too short for that
  // gives '?'.
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

bool waitUntilSleepingIn(const childProcess& process, long syscallNumber,
                         std::chrono::milliseconds timeout) {
  const pid_t pid = process.pid;
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  return waitUntil(
      [&] {
        // The state is checked first because the syscall file of a running process says "running",
        // which strtol reads as 0, itself a system call number on x86-64.
        if (processState(pid) != 'S') {
          return false;
        }
        const std::string text = readFile(path);
        if (text.empty()) {
          return true;  // not readable here: sleeping is the best sign there is
        }
        return std::strtol(text.c_str(), nullptr, 10) == syscallNumber;
      },
      timeout, &process);
}

// Holds once the signal is pending in neither mask, which is also so before it is sent: send it
// first, then wait.
bool waitUntilSignalTaken(const childProcess& process, int signalNumber,
                          std::chrono::milliseconds timeout) {
  const std::string path = "/proc/" + std::to_string(process.pid) + "/status";
  // Signal n is bit n - 1: SIGTERM, 15, is 0x4000.
  const uint64_t bit = uint64_t{1} << (signalNumber - 1);
  return waitUntil(
      [&] {
        // SigPnd: pending for the thread, ShdPnd: for the whole process; hex masks.
        const std::string status = readFile(path);
        for (const std::string& line : {std::string("SigPnd:"), std::string("ShdPnd:")}) {
          const std::size_t at = status.find(line);
          // A missing line counts as not yet taken, so an empty read cannot pass for success.
          if (at == std::string::npos ||
              (std::strtoull(status.c_str() + at + line.size(), nullptr, 16) & bit) != 0) {
            return false;
          }
        }
        return true;
      },
      timeout, &process);
}

// 'T' is a stop by a signal; a stop under a tracer shows as 't' and does not count.
bool waitUntilStopped(const childProcess& process, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return processState(process.pid) == 'T'; }, timeout, &process);
}

programRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::string& directory, const launchOptions& options) {
  childProcess process = startProgram(path, args, directory, options);
  const std::optional<int> status = waitForExit(process);
  programRun result;
  // After a death by signal or a timeout, status keeps the value programRun starts with; the
  // output is handed over in either case.
  if (status && WIFEXITED(*status)) {
    result.status = WEXITSTATUS(*status);
  }
  result.out = process.out;
  result.err = process.err;
  return result;
}
