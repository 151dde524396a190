// A shim that the tests load into the receiver with LD_PRELOAD, so that a
// failure or a signal happens at the moment a test chooses, and so that a test
// sees the records as the receive loop built them. Set by the environment:
//
//   SHIM_RECVFROM_SIGNAL=N:SIGNAL  raises SIGNAL just before the Nth recvfrom
//   SHIM_RECVFROM_FAIL=N:ERRNO     makes the Nth recvfrom fail with ERRNO,
//                                  receiving nothing
//   SHIM_RECORDS=PATH              appends to PATH, for every receive that
//                                  gave a datagram, the 34 bytes its buffer
//                                  holds when the next recvfrom begins (the
//                                  record as the loop left it), in hex
//   SHIM_STDIN_READ_FAIL=N:ERRNO   makes the Nth read of standard input fail
//                                  with ERRNO (for capture-report)
//   SHIM_MONOTONIC_STEP_NS=STEP    makes the monotonic clock run fast: the Nth
//                                  reading is N * STEP nanoseconds ahead
//
// Calls are counted from 1. To reach another call the same way, define it
// below with the same signature, find the real one with dlsym(RTLD_NEXT), count
// its calls and consult a plan read from the environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t kImageSize = 34;

// What to do at one call: at call number `call` (0: never), use `value`.
struct faultPlan {
  long call = 0;
  int value = 0;
};

// Reads "N:VALUE" from the environment variable name.
faultPlan readPlan(const char* name) {
  faultPlan plan;
  const char* const text = std::getenv(name);
  if (text == nullptr) {
    return plan;
  }
  char* end = nullptr;
  plan.call = std::strtol(text, &end, 10);
  if (*end != ':') {
    std::abort();  // a test that sets a plan must get it right
  }
  plan.value = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  return plan;
}

// Appends one record image to the SHIM_RECORDS file as a hex line.
void writeImage(const void* buffer) {
  static const int fd = [] {
    const char* const path = std::getenv("SHIM_RECORDS");
    return path == nullptr ? -1 : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  if (fd < 0) {
    return;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  char line[2 * kImageSize + 1];
  const auto* const bytes = static_cast<const uint8_t*>(buffer);
  for (std::size_t i = 0; i < kImageSize; ++i) {
    line[2 * i] = kDigits[bytes[i] >> 4];
    line[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  line[sizeof line - 1] = '\n';
  if (write(fd, line, sizeof line) != static_cast<ssize_t>(sizeof line)) {
    std::abort();
  }
}

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* from,
                            socklen_t* fromLength) {
  using function = ssize_t (*)(int, void*, std::size_t, int, sockaddr*, socklen_t*);
  static const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "recvfrom"));
  static const faultPlan signalPlan = readPlan("SHIM_RECVFROM_SIGNAL");
  static const faultPlan failPlan = readPlan("SHIM_RECVFROM_FAIL");
  static long calls = 0;
  static const void* received = nullptr;  // the buffer of the last receive that gave a datagram

  ++calls;
  if (received != nullptr) {
    writeImage(received);
    received = nullptr;
  }
  if (calls == signalPlan.call) {
    raise(signalPlan.value);
  }
  if (calls == failPlan.call) {
    errno = failPlan.value;
    return -1;
  }
  const ssize_t got = real(fd, buffer, length, flags, from, fromLength);
  if (got >= 0 && length >= kImageSize) {
    received = buffer;  // 0 may be an empty datagram, stored as an all-zero record
  }
  return got;
}

extern "C" ssize_t read(int fd, void* buffer, std::size_t length) {
  using function = ssize_t (*)(int, void*, std::size_t);
  static const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "read"));
  static const faultPlan failPlan = readPlan("SHIM_STDIN_READ_FAIL");
  static long calls = 0;
  if (fd == STDIN_FILENO && ++calls == failPlan.call) {
    errno = failPlan.value;
    return -1;
  }
  return real(fd, buffer, length);
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  using function = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "clock_gettime"));
  static const long long step = [] {
    const char* const text = std::getenv("SHIM_MONOTONIC_STEP_NS");
    return text == nullptr ? 0LL : std::strtoll(text, nullptr, 10);
  }();
  static long long readings = 0;
  const int result = real(clock, now);
  if (result == 0 && clock == CLOCK_MONOTONIC && step != 0) {
    const long long ahead = ++readings * step;
    const long long ns = now->tv_nsec + ahead % 1'000'000'000;
    now->tv_sec += static_cast<time_t>(ahead / 1'000'000'000 + ns / 1'000'000'000);
    now->tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  return result;
}
