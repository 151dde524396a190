// A program run by a test: started with pipes on its standard output and
// error, read while it runs, waited for with a bound, killed if it overstays.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// The bound of every wait for something that a healthy program does at once:
// far beyond what a loaded two-core machine needs, so that only a fault reaches it.
constexpr std::chrono::milliseconds kPatience = 60s;

struct childProcess {
  pid_t pid = -1;
  int pidFd = -1;  // readable once the process has ended
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string out;                // standard output so far
  std::string err;                // standard error so far
  std::optional<int> waitStatus;  // set once the process has been reaped
};

// What the child is given beyond its arguments. A limit of 0 is left as it is.
struct launchOptions {
  rlim_t addressSpace = 0;            // RLIMIT_AS
  rlim_t dataSize = 0;                // RLIMIT_DATA
  rlim_t fileSize = 0;                // RLIMIT_FSIZE
  bool ignoreFileSizeSignal = false;  // start the program with SIGXFSZ already ignored
  bool stdoutReaderGone = false;      // standard output a pipe that nobody reads any more
  bool stderrReaderGone = false;      // the same for standard error
  bool stderrTerminal = false;        // standard error a terminal (a pseudo-terminal in raw mode,
                                      // so its bytes arrive as written), read like the pipe
  bool stdoutTerminal = false;        // the same for standard output, a terminal of its own
  uid_t user = 0;                     // run as this user (and the group of that number) when not 0
  std::vector<std::string> environment = {};  // NAME=value, added to (or replacing) the test's
  std::string standardInput = {};  // a file to read as standard input; empty: the test's own
};

// Shows the options in a test's name and messages.
void PrintTo(const launchOptions& options, std::ostream* out);

// Starts the program at path with args in directory, with default signal
// dispositions and an empty signal mask whatever the test runner has.
childProcess startProgram(const std::string& path, const std::vector<std::string>& args,
                          const std::string& directory, const launchOptions& options = {});

// How a program that was run to its end ended, and what it wrote.
struct programRun {
  int status = -1;  // exit status, -1 if the program did not exit by itself in time
  std::string out;
  std::string err;
};

// Runs the program to its end (killed after kPatience), in directory.
programRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::string& directory = "/tmp", const launchOptions& options = {});

// Waits at most timeout for output or the end of the process, and reads what
// output is ready; returns at once when neither can come any more (the
// process has ended and its pipes are at their end).
void pump(childProcess& process, std::chrono::milliseconds timeout);

// Reads the output as it comes until done(process) holds, the process has
// ended without it holding, or timeout has passed. Returns whether it holds.
bool readOutputUntil(childProcess& process, const std::function<bool(const childProcess&)>& done,
                     std::chrono::milliseconds timeout = kPatience);

// Waits for the process to end, reading its output meanwhile. Returns the wait
// status, or nothing after killing it with SIGKILL when timeout passed first.
std::optional<int> waitForExit(childProcess& process,
                               std::chrono::milliseconds timeout = kPatience);

// Whether the process has ended (it is not reaped here).
bool hasEnded(const childProcess& process);

// How a process ended, from its wait status: "exit 2", "signal 15", or "no
// end" when there is none (it did not end in time). For assertions, which then
// show what happened instead of a false.
std::string howEnded(std::optional<int> waitStatus);

// Polls condition every interval (0: as often as the scheduler allows) until
// it holds: for states that the kernel shows in /proc but announces to no one.
// Returns false when timeout passes first and, given the process that should
// bring it about, as soon as that process has ended, so that a program that
// failed at once fails its test at once rather than after kPatience.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kPatience, const childProcess* process = nullptr,
               std::chrono::milliseconds interval = 1ms);

// Kills the process with SIGKILL if it is still running, reaps it and closes
// its pipes; the record is then empty again.
void stopProcess(childProcess& process);

// The state letter of /proc/<pid>/stat (R running, S sleeping, T stopped, ...).
char processState(pid_t pid);

// Waits until the process sleeps in the system call numbered syscallNumber
// (as /proc/<pid>/syscall shows it), or, where that file cannot be read, until
// it merely sleeps. Returns false on timeout or once the process has ended.
bool waitUntilSleepingIn(const childProcess& process, long syscallNumber,
                         std::chrono::milliseconds timeout = kPatience);

// Waits until the process has taken the signal: it is pending no longer (the
// handler has been entered). Returns false on timeout or once the process has
// ended.
bool waitUntilSignalTaken(const childProcess& process, int signalNumber,
                          std::chrono::milliseconds timeout = kPatience);

// Waits until the process is stopped (SIGSTOP). Returns false on timeout or
// once the process has ended.
bool waitUntilStopped(const childProcess& process, std::chrono::milliseconds timeout = kPatience);
