// The receiver binary under test (SERVER_PATH) seen from outside: started on
// 127.0.0.1 with a port the system chooses, its socket read from /proc, its
// capture read back from the CSV file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_record.h"
#include "child_process.h"
#include "process_socket.h"
#include "test_files.h"

// Starts the receiver with args in directory.
childProcess startServer(const std::vector<std::string>& args, const std::string& directory,
                         const launchOptions& options = {});

// Options that load the fault shim (fault_shim.cpp) into the receiver, with
// its settings ("SHIM_RECVFROM_FAIL=2:105", ...).
launchOptions withFaultShim(const std::vector<std::string>& settings);

// The record images that the shim's SHIM_RECORDS file at path holds.
std::vector<payloadStruct> readRecordImages(const std::string& path);

// The receiver's socket once it is bound; nothing if the process ends first
// or timeout passes.
std::optional<udpSocketLine> waitForBoundSocket(const childProcess& process,
                                                std::chrono::milliseconds timeout = kPatience);

// The same for a receiver that is not the test's own child.
std::optional<udpSocketLine> waitForBoundSocket(pid_t pid,
                                                std::chrono::milliseconds timeout = kPatience);

// Waits until the receiver's receive queue is empty. Returns false on timeout,
// and, given the process, as soon as it has ended.
bool waitForEmptyQueue(pid_t pid, std::chrono::milliseconds timeout = kPatience);
bool waitForEmptyQueue(const childProcess& process, std::chrono::milliseconds timeout = kPatience);

// Waits until the receiver is blocked waiting for a datagram.
bool waitUntilWaitingForADatagram(pid_t pid);

// The two export messages as they appear on standard output.
inline const std::string kExportMessages = "starting csv writeend csv write";

// Standard output without its rate lines: whether one appears depends on where
// in a second the receiver started, which a test does not control.
std::string withoutRateLines(const std::string& out);

// A receiver started for one test, stopped when the test ends.
class ReceiverTest : public ::testing::Test {
 protected:
  void TearDown() override { stopProcess(server); }

  // Starts the receiver on 127.0.0.1 with port 0 and waits until it is bound;
  // port is then the port the system chose.
  void start(const std::string& runId, const launchOptions& options = {});

  // Sends SIGINT and waits for the process to end. Returns the wait status,
  // or -1 when it did not end.
  int interrupt(std::chrono::milliseconds timeout = kPatience);

  // Sends SIGINT and expects the export to end the process with this status.
  void interruptAndExpectExport(int expectedStatus = 2);

  // The rows of server<runId>.csv in the test's directory.
  std::vector<csvFields> csv(const std::string& runId) const;

  // Stops the receiver, for a test that starts another.
  void stop() { stopProcess(server); }

  tempDirectory dir;
  childProcess server;
  uint16_t port = 0;
};
