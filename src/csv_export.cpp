#include "csv_export.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

volatile std::sig_atomic_t interruptSignal = 0;

namespace {

volatile std::sig_atomic_t interruptSocket = -1;

}  // namespace

void signalHandler(int signalNumber) {
  // Flag first: once the socket is shut down, a receive returns at once and the
  // loop must already see why.
  interruptSignal = signalNumber;
  const int socketFd = interruptSocket;
  if (socketFd >= 0) {
    const int savedErrno = errno;
    // On an unconnected UDP socket this reports ENOTCONN yet still marks the
    // socket shut for reading and wakes its waiters, which is all that is needed.
    shutdown(socketFd, SHUT_RD);
    errno = savedErrno;
  }
}

void setInterruptSocket(int socketFd) {
  interruptSocket = socketFd;
}

bool installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = signalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  return sigaction(SIGINT, &action, nullptr) == 0;
}

std::string csvFileName(const std::string& runId) {
  return "server" + runId + ".csv";
}

std::size_t formatCsvLine(const capturedRecord& record, char* out) {
  char* const end = out + kCsvLineMax;
  char* p = std::to_chars(out, end, record.payload.loggedWord).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, record.payload.loggedValue).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, record.receiveTimeUs).ptr;
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

namespace {

// Writes all of text, resuming after partial writes and interruptions.
int writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

int writeCsvFile(const char* fileName, const recordStore& store) {
  const int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  off_t wholeLines = 0;
  char line[kCsvLineMax];
  for (std::size_t i = 0; i < store.count; ++i) {
    const std::size_t length = formatCsvLine(store.records[i], line);
    error = writeAll(fd, line, length);
    if (error != 0) {
      // Leave no torn line at the end of what did reach the file.
      if (ftruncate(fd, wholeLines) != 0) {
        // The write error is the one to report.
      }
      break;
    }
    wholeLines += static_cast<off_t>(length);
  }
  // Linux releases the descriptor even when close is interrupted; only other
  // failures mean that the data may not have reached the file.
  if (close(fd) != 0 && errno != EINTR && error == 0) {
    error = errno;
  }
  return error;
}

bool exportCapture(const recordStore& store, const std::string& runId) {
  // Flushed, so the user sees that the export has begun while a long one runs.
  std::fputs("starting csv write", stdout);
  std::fflush(stdout);
  const std::string fileName = csvFileName(runId);
  const int error = writeCsvFile(fileName.c_str(), store);
  if (error != 0) {
    std::fprintf(stderr, "%s: %s\n", fileName.c_str(), std::strerror(error));
  }
  std::fputs("end csv write", stdout);
  std::fflush(stdout);
  return error == 0;
}
