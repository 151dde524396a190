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
#include "csv_export.h"
#include "messages.h"
#include "process_socket.h"
#include "test_files.h"
#include "udp_sender.h"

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

// The same for a receiver that is not the test's own child: the socket of
// pid, a receiver that `running` started.
std::optional<udpSocketLine> waitForBoundSocket(pid_t pid, const childProcess& running,
                                                std::chrono::milliseconds timeout = kPatience);

// Waits until the receiver's receive queue is empty. Returns false on timeout,
// and as soon as the process has ended.
bool waitForEmptyQueue(const childProcess& process, std::chrono::milliseconds timeout = kPatience);
// The same for the socket of pid, a receiver that `running` started.
bool waitForEmptyQueue(pid_t pid, const childProcess& running,
                       std::chrono::milliseconds timeout = kPatience);

// Waits until the receiver is blocked waiting for a datagram.
bool waitUntilWaitingForADatagram(const childProcess& process);

// Delivers the datagrams to the receiver's port and waits until its queue is
// empty, so that each one is in its store (or counted among the kernel's
// drops). False when a send failed, or the wait did: on timeout, or at once
// when the receiver has ended.
bool deliverAndWait(const udpSender& sender, const childProcess& receiver, uint16_t port,
                    const datagramList& datagrams);

// Delivers the datagrams in batches, waiting after each for the receiver's
// queue to empty, so that none is dropped for want of room. The receiver is
// the socket of pid, started by `running` (itself, or a shell that runs it),
// whose end stops the waiting at once.
bool deliverInBatches(const udpSender& sender, pid_t pid, const childProcess& running,
                      uint16_t port, const datagramList& datagrams, std::size_t batch);
inline bool deliverInBatches(const udpSender& sender, const childProcess& receiver, uint16_t port,
                             const datagramList& datagrams, std::size_t batch) {
  return deliverInBatches(sender, receiver.pid, receiver, port, datagrams, batch);
}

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
  // or nothing when it did not end.
  std::optional<int> interrupt(std::chrono::milliseconds timeout = kPatience);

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
