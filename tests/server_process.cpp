/*
 * Launches a child process with its output piped back, drives it over loopback UDP and reads back
 * what it printed or wrote. startProgram forks and hands its caller a serverProcess, which
 * readOutputUntil, waitForExit and stopServer then update: pump moves pipe data into its strings,
 * and reap records its wait status. A pipe descriptor of -1 means closed, and a set waitStatus
 * means the pid must no longer be waited for or signalled. Sockets are watched from outside
 * through /proc, so the receiver needs no cooperation. The waiting functions poll against a
 * steady-clock deadline.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using clock = std::chrono::steady_clock;

// Reads errno, so call it directly after the failing system call, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads what is ready on both pipes, waiting at most timeout for something.
void pump(serverProcess& process, std::chrono::milliseconds timeout) {
  // poll skips an entry with a negative descriptor and leaves its revents at 0, so a closed pipe
  // can stay in the array.
  pollfd fds[2] = {{process.stdoutFd, POLLIN, 0}, {process.stderrFd, POLLIN, 0}};
  // A timeout and a poll error both just return; the callers loop and keep their own deadlines.
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  std::string* const sinks[2] = {&process.out, &process.err};
  for (int i = 0; i < 2; ++i) {
    // POLLHUP counts as readable because a pipe whose writer has gone may still hold data, and
    // only a read returning 0 shows its end.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      close(fds[i].fd);
      (i == 0 ? process.stdoutFd : process.stderrFd) = -1;
    }
  }
}

// Returns whether the process has ended, storing the status on the first success so that later
// calls skip waitpid. With WNOHANG a process still running gives 0 and so false; with flags 0 the
// call blocks until the process ends.
bool reap(serverProcess& process, int flags) {
  if (process.waitStatus) {
    return true;
  }
  int status = 0;
  const pid_t got = waitpid(process.pid, &status, flags);
  if (got == process.pid) {
    process.waitStatus = status;
    return true;
  }
  return false;
}

// The inodes of the sockets that a process holds.
std::vector<uint64_t> socketInodes(const std::string& process) {
  const std::string fdDirectory = "/proc/" + process + "/fd";
  std::vector<uint64_t> inodes;
  DIR* const directory = opendir(fdDirectory.c_str());
  if (directory == nullptr) {
    return inodes;
  }
  while (dirent* entry = readdir(directory)) {
    char target[256];
    const std::string link = fdDirectory + "/" + entry->d_name;
    // readlink adds no terminator, so one byte is kept free for it. The entries "." and ".." are
    // not links, fail here and are skipped.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
      continue;
    }
    target[length] = '\0';
    uint64_t number = 0;
    // A target such as "socket:[48213]" yields 48213; files and pipes do not match.
    if (std::sscanf(target, "socket:[%lu]", &number) == 1) {
      inodes.push_back(number);
    }
  }
  closedir(directory);
  return inodes;
}

// The receiver's own socket: until exec, the child also holds the test's sockets.
std::optional<uint64_t> socketInode(pid_t pid) {
  const std::vector<uint64_t> ours = socketInodes("self");
  for (const uint64_t inode : socketInodes(std::to_string(pid))) {
    if (std::find(ours.begin(), ours.end(), inode) == ours.end()) {
      return inode;
    }
  }
  return std::nullopt;
}

}  // namespace

serverProcess startServer(const std::vector<std::string>& args, const std::string& directory,
                          const launchLimits& limits) {
  return startProgram(SERVER_PATH, args, directory, limits);
}

serverProcess startProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::string& directory, const launchLimits& limits) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec drops the original pipe ends at exec. The copies that dup2 makes on descriptors
  // 1 and 2 lack the flag and survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  // Built before fork because allocating memory in the child is not async-signal-safe. The
  // pointers borrow from path and args, which outlive the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // A setup failure ends the child with exit code 126 and a failed exec with 127, so both reach
    // the caller as an ordinary wait status. Since the directory changes first, a relative program
    // path is resolved from the new directory.
    if (chdir(directory.c_str()) != 0) {
      _exit(126);
    }
    if (limits.addressSpace != 0) {
      const rlimit limit{limits.addressSpace, limits.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) {
        _exit(126);
      }
    }
    if (limits.fileSize != 0) {
      const rlimit limit{limits.fileSize, limits.fileSize};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(126);
      }
    }
    // An ignored signal stays ignored across exec.
    signal(SIGXFSZ, limits.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
    // Start from default signal dispositions whatever the test runner set.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The signal mask is inherited across exec, so a signal blocked in the test runner would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see end of file and the draining loop
  // in waitForExit would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  serverProcess process;
  process.pid = pid;
  process.stdoutFd = outPipe[0];
  process.stderrFd = errPipe[0];
  return process;
}

bool readOutputUntil(serverProcess& process, const std::function<bool(const serverProcess&)>& done,
                     std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout.
  while (!done(process)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      return false;
    }
    if (process.stdoutFd < 0 && process.stderrFd < 0) {
      // With both pipes closed there is nothing to poll, but done may depend on something other
      // than output, so it is still retried.
      std::this_thread::sleep_for(std::min(left, 10ms));
    } else {
      // Slices of at most 50 ms let done be tested again even when the process prints nothing.
      pump(process, std::min(left, 50ms));
    }
  }
  return true;
}

std::optional<int> waitForExit(serverProcess& process, std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  while (!reap(process, WNOHANG)) {
    if (clock::now() >= deadline) {
      // The caller gets nothing here, yet process.waitStatus is set by the kill, and output still
      // in the pipes is discarded.
      stopServer(process);
      return std::nullopt;
    }
    if (process.stdoutFd < 0 && process.stderrFd < 0) {
      std::this_thread::sleep_for(5ms);
    } else {
      // Reading while waiting keeps the process from blocking on a full pipe, which would stop it
      // from ever exiting.
      pump(process, 5ms);
    }
  }
  // The pipes hold the rest of the output; drain them to their end.
  while (process.stdoutFd >= 0 || process.stderrFd >= 0) {
    pump(process, 1000ms);
  }
  // This is the raw status for WIFEXITED and WEXITSTATUS: exit code 3 appears as 768, not 3.
  return process.waitStatus;
}

void stopServer(serverProcess& process) {
  // The pid check matters because kill with -1 would signal every process the test may signal.
  // Together with the waitStatus check it makes repeated calls harmless.
  if (process.pid > 0 && !process.waitStatus) {
    kill(process.pid, SIGKILL);
    reap(process, 0);
  }
  for (int* fd : {&process.stdoutFd, &process.stderrFd}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

std::optional<udpSocketLine> serverSocket(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  // This table lists the sockets of the process's whole network namespace, so the right line has
  // to be picked by inode.
  const std::string table = "/proc/" + std::to_string(pid) + "/net/udp";
  for (;;) {
    if (const std::optional<uint64_t> inode = socketInode(pid)) {
      // Port 0 is a socket not bound yet.
      const std::optional<udpSocketLine> line = findUdpSocket(readFile(table), *inode);
      if (line && line->localPort != 0) {
        return line;
      }
    }
    // Checked after the lookup, so a zero timeout still makes one attempt; waitForEmptyQueue
    // relies on that.
    if (clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

bool waitForEmptyQueue(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    const std::optional<udpSocketLine> line = serverSocket(pid, 0ms);
    // A socket that cannot be found does not count as empty. An empty queue means the receiver has
    // taken the datagrams, not that it has finished processing them.
    if (line && line->rxQueueBytes == 0) {
      return true;
    }
    if (clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Binding with port 0 lets the kernel choose a port, and getsockname writes it back into local.
// The port is kept so that deliver can send to this same socket.
udpSender::udpSender() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), ownPort_(0) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    fail("sender socket");
  }
  ownPort_ = ntohs(local.sin_port);
}

bool udpSender::deliver(uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams) const {
  // Loopback datagrams wait in the sending CPU's backlog, which the kernel
  // works off in order. Pinned to one CPU, a marker sent to our own socket
  // after the datagrams arrives only once they have all been handed on.
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(sched_getcpu(), &here);
  sched_setaffinity(0, sizeof here, &here);
  bool ok = true;
  for (const std::vector<uint8_t>& datagram : datagrams) {
    // send stands before ok so that the remaining datagrams still go out after one has failed.
    ok = send(port, datagram) && ok;
  }
  const std::vector<uint8_t> marker = {'m'};
  ok = send(ownPort_, marker) && ok;
  sched_setaffinity(0, sizeof saved, &saved);
  pollfd ready = {fd_, POLLIN, 0};
  char buffer[16];
  // Waits up to 5 seconds for the one-byte marker. Receiving it also empties the socket, so the
  // next delivery waits for its own marker.
  return ok && poll(&ready, 1, 5000) == 1 && recv(fd_, buffer, sizeof buffer, 0) == 1;
}

udpSender::~udpSender() {
  close(fd_);
}

bool udpSender::send(uint16_t port, const std::vector<uint8_t>& datagram) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const ssize_t sent = sendto(fd_, datagram.data(), datagram.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // An empty datagram is valid: 0 bytes sent equals its size of 0.
  return sent == static_cast<ssize_t>(datagram.size());
}

bool deliverInBatches(const udpSender& sender, pid_t pid, uint16_t port,
                      const std::vector<std::vector<uint8_t>>& datagrams, std::size_t batch) {
  // batch must be above 0, or from would never advance. Ten datagrams in batches of 4 go out as
  // 0-3, 4-7 and 8-9.
  for (std::size_t from = 0; from < datagrams.size(); from += batch) {
    const auto first = datagrams.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last =
        datagrams.begin() + static_cast<std::ptrdiff_t>(std::min(from + batch, datagrams.size()));
    // deliver must come first: the queue could otherwise look empty merely because the datagrams
    // had not arrived yet.
    if (!sender.deliver(port, std::vector<std::vector<uint8_t>>(first, last)) ||
        !waitForEmptyQueue(pid, 30s)) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> sequencedDatagram(uint32_t sequence, uint64_t value) {
  // Bytes 8-25 stay zero. On a little-endian machine, sequence 1 gives 00 00 00 01 in bytes 0-3
  // and 01 00 00 00 in bytes 4-7.
  std::vector<uint8_t> datagram(34, 0);
  const uint32_t network = htonl(sequence);
  std::memcpy(&datagram[0], &network, 4);
  std::memcpy(&datagram[4], &sequence, 4);
  std::memcpy(&datagram[26], &value, 8);
  return datagram;
}

uint16_t freeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    fail("free port");
  }
  // Closing releases the port for the caller to use; nothing reserves it from here on.
  close(fd);
  return ntohs(local.sin_port);
}

tempDirectory::tempDirectory() {
  // mkdtemp replaces the six X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/server_e2e.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    fail("mkdtemp");
  }
  path_ = pattern;
}

tempDirectory::~tempDirectory() {
  const std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) {
    // Nothing to be done in a destructor; a leftover directory under /tmp is harmless.
  }
}

bool fileExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link counts as existing, as does a
  // directory.
  return lstat(path.c_str(), &info) == 0;
}

// Reads to the end of the stream instead of asking for a size, which suits /proc files that report
// a size of 0. A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

namespace {

// Accepts just the plain decimal form: "0" passes, while "", "007", "+5", "-1", "12x" and numbers
// beyond 64 bits are refused.
bool parseField(std::string_view text, uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

}  // namespace

std::optional<std::vector<csvRow>> parseCsv(const std::string& text, std::string& error) {
  std::vector<csvRow> rows;
  std::string_view rest(text);
  std::size_t lineNumber = 0;
  while (!rest.empty()) {
    ++lineNumber;
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t first = line.find(',');
    // Without a first comma, second becomes npos too, so one test below covers both. In
    // "7,42,1000" first is 1 and second is 4, giving the fields "7", "42" and "1000".
    const std::size_t second = first == std::string_view::npos ? first : line.find(',', first + 1);
    csvRow row{};
    // A last line without a newline is refused even if its numbers parse, since it may have been
    // cut short. A third comma ends up in the last field, where parseField rejects it. The word
    // must also fit in 32 bits.
    if (end == std::string_view::npos || second == std::string_view::npos ||
        !parseField(line.substr(0, first), row.word) ||
        !parseField(line.substr(first + 1, second - first - 1), row.value) ||
        !parseField(line.substr(second + 1), row.time) || row.word > 0xffffffffu) {
      error = "line " + std::to_string(lineNumber) + ": \"" + std::string(line) + "\"";
      return std::nullopt;
    }
    rows.push_back(row);
    rest.remove_prefix(end + 1);
  }
  // Empty text gets here with no rows and counts as success.
  return rows;
}

std::vector<csvRow> readCsvRows(const std::string& path) {
  // Checked separately because readFile would turn a missing file into empty text, which parseCsv
  // accepts.
  if (!fileExists(path)) {
    // ADD_FAILURE marks the test as failed without ending it, so the caller carries on with an
    // empty vector.
    ADD_FAILURE() << "no file " << path;
    return {};
  }
  std::string error;
  std::optional<std::vector<csvRow>> rows = parseCsv(readFile(path), error);
  if (!rows) {
    ADD_FAILURE() << path << ": " << error;
    return {};
  }
  return std::move(*rows);
}
