#include "csv_export.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "messages.h"
#include "record_store.h"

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

bool installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = signalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0;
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

// Whether the 8 bytes of x, in memory order, are all ASCII digits.
bool eightDigits(uint64_t x) {
  return ((x & 0xF0F0F0F0F0F0F0F0) | (((x + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
         0x3333333333333333;
}

// The number that 8 digits (loaded little-endian, the first digit lowest)
// spell: pairs, then fours, then all eight, each step one multiplication.
uint64_t eightDigitsValue(uint64_t x) {
  x -= 0x3030303030303030;
  x = x * 10 + (x >> 8);
  return (((x & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
          (((x >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
         32;
}

// One field at p: digits only, no leading zero but in "0" itself, within 64
// bits. Leaves p at the byte after the digits. Eight digits at a time where
// they are, for capture-report, which reads millions of lines with it.
[[gnu::always_inline]] inline bool parseCsvField(const char*& p, const char* end, uint64_t& value) {
  const char* const start = p;
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t x; end - p >= 8 && (std::memcpy(&x, p, 8), eightDigits(x)); p += 8) {
      v = v * 100'000'000 + eightDigitsValue(x);  // wraps only past 19 digits, checked below
    }
  }
  for (; p < end; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (digit > 9) {
      break;
    }
    v = v * 10 + digit;
  }
  const auto digits = static_cast<std::size_t>(p - start);
  constexpr std::string_view kLargest = "18446744073709551615";
  if (digits == 0 || (digits > 1 && *start == '0') || digits > kLargest.size() ||
      (digits == kLargest.size() && std::string_view(start, digits) > kLargest)) {
    return false;
  }
  value = v;
  return true;
}

}  // namespace

// In one pass, as capture-report reads millions of lines with it.
std::optional<csvFields> parseCsvLine(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  uint64_t word = 0;
  csvFields fields;
  if (!parseCsvField(p, end, word) || p == end || *p++ != ',' || word > UINT32_MAX ||
      !parseCsvField(p, end, fields.loggedValue) || p == end || *p++ != ',' ||
      !parseCsvField(p, end, fields.receiveTimeUs) || p != end) {
    return std::nullopt;
  }
  fields.loggedWord = static_cast<uint32_t>(word);
  return fields;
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

csvWriteResult writeCsvFile(const char* fileName, const recordStore& store) {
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
      if (ftruncate(fd, wholeLines) != 0) {
        // The write error is the one to report.
      }
      break;
    }
    wholeLines += static_cast<off_t>(length);
    ++result.linesWritten;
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
  const std::string fileName = csvFileName(runId);
  const csvWriteResult written = writeCsvFile(fileName.c_str(), store);
  if (written.error != 0) {
    printError("cannot write %s: %s (%zu of %zu lines written)", quoted(fileName).c_str(),
               std::strerror(written.error), written.linesWritten, storedRecords(store).size());
  }
  std::fputs("end csv write", stdout);
  std::fflush(stdout);
  return written.error == 0;
}
