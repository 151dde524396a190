#include "csv_export.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "csv_line.h"
#include "messages.h"
#include "record_store.h"
#include "wall_clock.h"
#include "write_all.h"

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

void ignoreOutputSignals() {
  // Ctrl-C reaches every process of a pipeline: with "server ... | tee log" the
  // reader is gone by the time the export writes its first message, and the
  // default action of SIGPIPE would end the process before the CSV exists.
  // Ignored, a console write fails instead and the capture is still exported.
  std::signal(SIGPIPE, SIG_IGN);
  // Under a file size limit the write that crosses it is cut short and the
  // next one raises SIGXFSZ, whose default action would end the process with a
  // torn line at the end of the file and no message. Ignored, that write fails
  // with EFBIG, which the export reports after trimming the file to whole lines.
  std::signal(SIGXFSZ, SIG_IGN);
}

int installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = signalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 ? 0 : errno;
}

int checkCsvFilePlace(const char* fileName) {
  struct stat info {};
  if (stat(fileName, &info) == 0) {
    if (S_ISFIFO(info.st_mode)) {
      return 0;
    }
    if (S_ISDIR(info.st_mode)) {
      return EISDIR;
    }
    // No O_TRUNC: the file keeps its content until the export replaces it.
    const int fd = open(fileName, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      return errno;
    }
    close(fd);
    return 0;
  }
  if (errno != ENOENT) {
    return errno;  // a name too long, a directory that is not searchable, ...
  }
  // No such file yet: its directory must take a new one. An unnamed file tries
  // exactly that and leaves no trace.
  const std::string path(fileName);
  const std::size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    return errno;  // a missing directory, no right to write in it, a read-only filesystem
  }
  // A filesystem without unnamed files: the kernel's own permission check.
  return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

std::string csvFileName(const std::string& runId) {
  return "server" + runId + ".csv";
}

exportProgress startExportProgress(int64_t startNs) {
  return exportProgress{startNs + kProgressFirstNs};
}

bool progressDue(exportProgress& progress, int64_t nowNs) {
  if (nowNs < progress.nextNs) {
    return false;
  }
  // From now rather than from when it was due: after a stall, one line, not a burst.
  progress.nextNs = nowNs + kProgressEveryNs;
  return true;
}

csvWriteResult writeCsvFile(const char* fileName, const recordStore& store,
                            exportProgress* progress) {
  csvWriteResult result;
  const int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  off_t wholeLines = 0;
  char line[kCsvLineMax];
  for (const capturedRecord& record : storedRecords(store)) {
    const std::size_t length = formatCsvLine(record, line);
    result.error = writeAll(fd, line, length);
    if (result.error != 0) {
      // Leave no torn line at the end of what did reach the file.
      // The write error is the one to report; should the trim fail as well,
      // the file ends in a torn line, which every reader refuses as malformed.
      [[maybe_unused]] const int trimmed = ftruncate(fd, wholeLines);
      break;
    }
    wholeLines += static_cast<off_t>(length);
    ++result.linesWritten;
    if (progress != nullptr && result.linesWritten % kProgressStrideLines == 0 &&
        progressDue(*progress, monotonicNanoseconds())) [[unlikely]] {
      const std::size_t total = storedRecords(store).size();
      printProgress("%zu of %zu lines written (%zu%%)", result.linesWritten, total,
                    result.linesWritten * 100 / total);
    }
  }
  // Linux releases the descriptor even when close is interrupted; only other
  // failures mean that the data may not have reached the file.
  if (close(fd) != 0 && errno != EINTR && result.error == 0) {
    result.error = errno;
  }
  return result;
}

bool exportCapture(const recordStore& store, const std::string& runId) {
  // Flushed, so the user sees that the export has begun while a long one runs.
  std::fputs("starting csv write", stdout);
  std::fflush(stdout);
  noteOpenLine();
  const std::string fileName = csvFileName(runId);
  exportProgress progress = startExportProgress(monotonicNanoseconds());
  const csvWriteResult written =
      writeCsvFile(fileName.c_str(), store, standardErrorIsTerminal() ? &progress : nullptr);
  if (written.error != 0) {
    printError("cannot write %s: %s (%zu of %zu lines written)", quoted(fileName).c_str(),
               std::strerror(written.error), written.linesWritten, storedRecords(store).size());
  }
  endProgressLine();
  std::fputs("end csv write", stdout);
  std::fflush(stdout);
  noteOpenLine();
  return written.error == 0;
}
