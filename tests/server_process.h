// Runs the real receiver binary for end-to-end tests: starts it with pipes on
// its standard output and error, finds the UDP port it bound, sends it
// datagrams over 127.0.0.1 and collects what it leaves behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "socket_drops.h"

using namespace std::chrono_literals;

struct serverProcess {
  pid_t pid = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string out;                // standard output so far
  std::string err;                // standard error so far
  std::optional<int> waitStatus;  // set once the process has been reaped
};

// Limits set in the child before exec; 0 leaves a limit as it is.
struct launchLimits {
  rlim_t addressSpace = 0;            // RLIMIT_AS
  rlim_t fileSize = 0;                // RLIMIT_FSIZE
  bool ignoreFileSizeSignal = false;  // start the program with SIGXFSZ already ignored
};

// Starts the program at path with args in directory.
serverProcess startProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::string& directory, const launchLimits& limits = {});

// Starts the receiver (SERVER_PATH).
serverProcess startServer(const std::vector<std::string>& args, const std::string& directory,
                          const launchLimits& limits = {});

// Reads whatever output is available for up to timeout, returning early once
// done(process) holds. Returns whether it holds.
bool readOutputUntil(serverProcess& process, const std::function<bool(const serverProcess&)>& done,
                     std::chrono::milliseconds timeout);

// Waits for the process to end, reading its output meanwhile. Returns the wait
// status, or nothing after killing it with SIGKILL when timeout passed first.
std::optional<int> waitForExit(serverProcess& process, std::chrono::milliseconds timeout);

// Kills the process with SIGKILL if it is still running, and reaps it.
void stopServer(serverProcess& process);

// The receiver's socket as the kernel lists it (port, queue, drops), once it
// is bound; nothing if that does not happen within timeout.
std::optional<udpSocketLine> serverSocket(pid_t pid, std::chrono::milliseconds timeout = 5s);

// Waits until the receiver's receive queue is empty. Returns false on timeout.
bool waitForEmptyQueue(pid_t pid, std::chrono::milliseconds timeout = 5s);

// A UDP socket on 127.0.0.1 for sending to the receiver.
class udpSender {
 public:
  udpSender();
  ~udpSender();
  udpSender(const udpSender&) = delete;
  udpSender& operator=(const udpSender&) = delete;
  // Returns false when the kernel refused the datagram.
  bool send(uint16_t port, const std::vector<uint8_t>& datagram) const;
  // Sends the datagrams and returns once the kernel has put each one in the
  // receiver's queue (or dropped it), which a busy machine may do only later
  // than sendto returns. Returns false if a send failed or that took too long.
  bool deliver(uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams) const;

 private:
  int fd_;
  uint16_t ownPort_;
};

// Delivers the datagrams in batches, waiting after each for the receiver (pid)
// to empty its queue, so that none is dropped for want of room.
bool deliverInBatches(const udpSender& sender, pid_t pid, uint16_t port,
                      const std::vector<std::vector<uint8_t>>& datagrams, std::size_t batch);

// A 34-byte datagram carrying sequence in bytes 0-3 (network order) and 4-7
// (host order) and value in bytes 26-33 (host order).
std::vector<uint8_t> sequencedDatagram(uint32_t sequence, uint64_t value);

// A port that nothing is bound to at the moment of asking.
uint16_t freeUdpPort();

// A fresh directory under /tmp, removed with its files when it goes.
class tempDirectory {
 public:
  tempDirectory();
  ~tempDirectory();
  tempDirectory(const tempDirectory&) = delete;
  tempDirectory& operator=(const tempDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool fileExists(const std::string& path);
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

struct csvRow {
  uint64_t word;
  uint64_t value;
  uint64_t time;
};

// Parses a CSV file of the receiver. A line that is not three plain decimal
// numbers makes the result empty and sets error to the line's number and text.
std::optional<std::vector<csvRow>> parseCsv(const std::string& text, std::string& error);

// The rows of the receiver's CSV file at path. A missing file or a malformed
// line fails the running test and gives no rows.
std::vector<csvRow> readCsvRows(const std::string& path);
