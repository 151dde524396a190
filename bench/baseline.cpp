// The floor the receiver is measured against: one recvfrom of 34 bytes and
// one clock read per datagram, storing nothing. Ends on SIGINT like the
// receiver and prints what it received and what the kernel dropped.
//
//   baseline <IPv4 address> <port> [--delays | --steps GAP_MS]
//
// --delays also keeps a histogram of one-way delays (receive time minus the
// send time loadgen puts in bytes 26-33), the statistics capture-report
// derives from the receiver's CSV, without storing any datagram.
//
// --steps GAP_MS counts the datagrams of each run of arrivals that an idle
// gap of GAP_MS or more separates from the next, and prints the counts at
// the end, "step K received N", one line a run: a loadgen --sweep pauses
// between its steps, so with a gap shorter than that pause (and longer than
// any stall of this loop) each run is one step, and the step's loss is what
// loadgen's summary says it sent less this count. The gap is taken from the
// clock read the loop makes anyway; nothing else is added to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capture_record.h"
#include "csv_export.h"
#include "socket_drops.h"
#include "step_runs.h"
#include "wall_clock.h"

namespace {

constexpr int64_t kHistogramUs = 1'000'000;  // 1 us buckets up to a second
// The most runs --steps counts apart: loadgen's sweeps have at most 1,000
// steps. Any later arrival counts in the last.
constexpr std::size_t kMostSteps = 1024;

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
  std::vector<uint64_t> stepRoom;  // with --steps: room for the runs' counts
  stepRuns steps;
  std::size_t stepCount = 0;
  uint64_t negative = 0;
  uint64_t overflow = 0;
  int64_t lastTime = 0;
  uint64_t received = 0;
};

template <bool kDelays, bool kSteps>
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
    if constexpr (kSteps) {
      arrive(state.steps, now);
    }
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
  if constexpr (kSteps) {
    state.stepCount = finishRuns(state.steps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view option = argc > 3 ? argv[3] : "";
  const bool delays = option == "--delays";
  const bool steps = option == "--steps";
  int64_t stepGapMs = 0;
  if (steps && argc > 4) {
    char* end = nullptr;
    stepGapMs = std::strtoll(argv[4], &end, 10);
    if (*end != '\0') {
      stepGapMs = 0;
    }
  }
  if (argc < 3 || argc != 3 + (option.empty() ? 0 : 1) + (steps ? 1 : 0) ||
      !(option.empty() || delays || steps) || (steps && stepGapMs <= 0)) {
    std::fputs("usage: baseline <IPv4 address> <port> [--delays | --steps GAP_MS]\n", stderr);
    return 1;
  }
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
  state.stepRoom.assign(steps ? kMostSteps : 0, 0);
  state.steps.gapUs = stepGapMs * 1000;
  state.steps.counts = state.stepRoom;
  if (delays) {
    receiveLoop<true, false>(fd, state);
  } else if (steps) {
    receiveLoop<false, true>(fd, state);
  } else {
    receiveLoop<false, false>(fd, state);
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
  for (std::size_t i = 0; i < state.stepCount; ++i) {
    std::printf("step %zu received %" PRIu64 "\n", i + 1, state.stepRoom[i]);
  }
  return 0;
}
