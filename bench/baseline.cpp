// The floor the receiver is measured against: one recvfrom of 34 bytes and
// one clock read per datagram, storing nothing. Ends on SIGINT like the
// receiver and prints what it received and what the kernel dropped.
//
//   baseline <IPv4 address> <port> [--delays]
//
// --delays also keeps a histogram of one-way delays (receive time minus the
// send time loadgen puts in bytes 26-33), the statistics capture-report
// derives from the receiver's CSV, without storing any datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capture_record.h"
#include "csv_export.h"
#include "socket_drops.h"
#include "wall_clock.h"

namespace {

constexpr int64_t kHistogramUs = 1'000'000;  // 1 us buckets up to a second

int64_t percentile(const std::vector<uint64_t>& histogram, uint64_t below, uint64_t total,
                   double p) {
  const auto rank =
      std::max<uint64_t>(static_cast<uint64_t>(p * static_cast<double>(total) + 0.999999), 1);
  uint64_t seen = below;
  if (seen >= rank) {
    return -1;  // below zero
  }
  for (std::size_t us = 0; us < histogram.size(); ++us) {
    seen += histogram[us];
    if (seen >= rank) {
      return static_cast<int64_t>(us);
    }
  }
  return kHistogramUs;  // a second or more
}

struct loopState {
  std::vector<uint64_t> histogram;
  uint64_t negative = 0;
  uint64_t overflow = 0;
  int64_t lastTime = 0;
  uint64_t received = 0;
};

template <bool kDelays>
void receiveLoop(int fd, loopState& state) {
  payloadStruct buffer{};
  uint64_t received = 0;
  int64_t lastTime = 0;
  while (interruptSignal == 0) {
    const ssize_t got = recvfrom(fd, &buffer, sizeof buffer, 0, nullptr, nullptr);
    if (got <= 0) {
      continue;
    }
    const int64_t now = wallClockMicroseconds();
    lastTime = now;
    ++received;
    if constexpr (kDelays) {
      const int64_t delay = now - static_cast<int64_t>(buffer.loggedValue);
      if (delay < 0) {
        ++state.negative;
      } else if (delay >= kHistogramUs) {
        ++state.overflow;
      } else {
        ++state.histogram[static_cast<std::size_t>(delay)];
      }
    }
  }
  state.received = received;
  state.lastTime = lastTime;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: baseline <IPv4 address> <port> [--delays]\n", stderr);
    return 1;
  }
  const bool delays = argc > 3 && std::string_view(argv[3]) == "--delays";
  in_addr address{};
  if (inet_aton(argv[1], &address) == 0) {
    std::fprintf(stderr, "baseline: invalid address %s\n", argv[1]);
    return 1;
  }
  ignoreOutputSignals();
  installInterruptHandler();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  setInterruptSocket(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(static_cast<uint16_t>(std::stoi(argv[2])));
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("baseline: bind");
    return 1;
  }
  loopState state;
  state.histogram.assign(delays ? kHistogramUs : 0, 0);
  if (delays) {
    receiveLoop<true>(fd, state);
  } else {
    receiveLoop<false>(fd, state);
  }
  const std::vector<uint64_t>& histogram = state.histogram;
  const uint64_t negative = state.negative;
  const uint64_t overflow = state.overflow;
  const int64_t lastTime = state.lastTime;
  const uint64_t received = state.received;
  std::string error;
  const std::optional<uint64_t> drops = readSocketDrops(fd, error);
  std::printf("received %" PRIu64 "\n", received);
  std::printf("kernel drops %" PRIu64 "\n", drops.value_or(0));
  std::printf("last receive %" PRId64 " us\n", lastTime);
  if (delays && received > 0) {
    std::printf("one-way delay us: p50 %" PRId64 " p90 %" PRId64 " p99 %" PRId64 " (%" PRIu64
                " over a second)\n",
                percentile(histogram, negative, received, 0.50),
                percentile(histogram, negative, received, 0.90),
                percentile(histogram, negative, received, 0.99), overflow);
  }
  return 0;
}
