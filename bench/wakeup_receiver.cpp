// How much of a one-way delay is the receiver's own: a receiver that, unlike
// the real one, asks the kernel for each datagram's receive stamp
// (SO_TIMESTAMPNS) and also reads the wall clock right after its receive call,
// as the real one does. The clock after the call minus the kernel's stamp is
// the wake-up (the kernel took the datagram, then the receiver woke and got
// it); the kernel's stamp minus loadgen's send time is the path.
//
//   wakeup-receiver <IPv4 address> <port> <count> <seconds>
//
// Keeps the times of up to count loadgen datagrams in memory taken before the
// first one arrives, and stops after count of them, after the given seconds or
// on SIGINT, whichever comes first; then prints the p50 and p99 of the
// wake-up, the path and the delay as the receiver would record it, in us.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_record.h"
#include "csv_export.h"
#include "socket_drops.h"
#include "text_fields.h"
#include "wakeup_stats.h"
#include "wall_clock.h"

namespace {

// How often a wait with nothing to receive looks at the clock, for the time limit.
constexpr long kWaitCheckNs = 100'000'000;

struct captured {
  std::vector<datagramTimes> times;  // one a loadgen datagram, in arrival order
  std::size_t kept = 0;              // how many of times are filled
  uint64_t unstamped = 0;            // datagrams the kernel gave no stamp for
  uint64_t foreign = 0;              // datagrams without loadgen's layout
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wakeup-receiver: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int openSocket(const in_addr& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    fail("socket");
  }
  setInterruptSocket(fd);
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    fail("SO_TIMESTAMPNS");
  }
  const timeval wait{0, kWaitCheckNs / 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    fail("SO_RCVTIMEO");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    fail("bind");
  }
  return fd;
}

// Per datagram: one receive, the clock right after it, then what the kernel
// and loadgen wrote, into memory taken before.
void receiveLoop(int fd, int64_t deadlineNs, captured& c) {
  payloadStruct datagram{};
  iovec data{&datagram, sizeof datagram};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  uint64_t seen = 0;  // datagrams of any kind, for the look at the clock below
  while (interruptSignal == 0 && c.kept < c.times.size()) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &message, 0);
    const int64_t afterNs = wallClockNanoseconds();
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        fail("recvmsg");
      }
      if (monotonicNanoseconds() >= deadlineNs) {
        return;
      }
      continue;
    }
    if (receiveEndedByInterrupt(got)) {
      return;
    }
    const std::optional<int64_t> sendUs = loadgenSendUs(datagram, static_cast<std::size_t>(got));
    const std::optional<int64_t> kernelNs = kernelStampNs(message);
    if (!sendUs) {
      ++c.foreign;
    } else if (!kernelNs) {
      ++c.unstamped;
    } else {
      c.times[c.kept++] = {*kernelNs, afterNs, *sendUs};
    }
    // A steady stream never times out: the limit is checked now and then.
    if ((++seen & 1023) == 0 && monotonicNanoseconds() >= deadlineNs) {
      return;
    }
  }
}

std::string microseconds(std::optional<int64_t> ns) {
  if (!ns) {
    return "n/a";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(*ns) / 1000);
  return text;
}
std::string whole(std::optional<int64_t> us) {
  return us ? std::to_string(*us) : "n/a";
}

void printFigures(int fd, captured& c) {
  std::string error;
  const std::optional<uint64_t> drops = readSocketDrops(fd, error);
  std::printf("received %zu (%" PRIu64 " without a kernel stamp, %" PRIu64
              " not from loadgen), kernel drops %s\n",
              c.kept, c.unstamped, c.foreign,
              drops ? std::to_string(*drops).c_str() : ("unknown: " + error).c_str());
  std::vector<int64_t> values(c.kept);
  const std::span<const datagramTimes> times(c.times.data(), c.kept);
  std::transform(times.begin(), times.end(), values.begin(), wakeupNs);
  const spread wakeup = spreadOf(values);
  std::printf("wake-up us: p50 %s p99 %s\n", microseconds(wakeup.p50).c_str(),
              microseconds(wakeup.p99).c_str());
  std::transform(times.begin(), times.end(), values.begin(), pathNs);
  const spread path = spreadOf(values);
  std::printf("path us: p50 %s p99 %s\n", microseconds(path.p50).c_str(),
              microseconds(path.p99).c_str());
  std::transform(times.begin(), times.end(), values.begin(), delayUs);
  const spread delay = spreadOf(values);
  std::printf("delay us: p50 %s p99 %s\n", whole(delay.p50).c_str(), whole(delay.p99).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::size_t count = 0;
  unsigned seconds = 0;
  in_addr address{};
  if (argc != 5 || inet_aton(argv[1], &address) == 0 || !parseNumber(argv[2], port) ||
      !parseNumber(argv[3], count) || count == 0 || !parseNumber(argv[4], seconds)) {
    std::fputs("usage: wakeup-receiver <IPv4 address> <port> <count> <seconds>\n", stderr);
    return 1;
  }
  ignoreOutputSignals();
  if (installInterruptHandler() != 0) {
    fail("sigaction");
  }
  captured c;
  c.times.assign(count, datagramTimes{});  // every page touched before the first datagram
  const int fd = openSocket(address, port);
  receiveLoop(fd, monotonicNanoseconds() + int64_t{seconds} * 1'000'000'000, c);
  printFigures(fd, c);
  return 0;
}
