// loadgen: sends datagrams in the receiver's layout on a schedule (evenly, or
// at Poisson gaps, single or in bursts), so that the CSV alone shows loss,
// reordering and one-way delay (the layout: loadgen_datagram.h; 34 bytes
// unless --size says otherwise).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loadgen_datagram.h"
#include "loadgen_options.h"
#include "loadgen_pacing.h"
#include "loadgen_summary.h"
#include "messages.h"
#include "version.h"
#include "wall_clock.h"

namespace {

constexpr const char* kUsage =
    "usage: loadgen [options] <address> <port>\n"
    "Sends datagrams numbered 0, 1, 2, ... (28 bits that wrap) to the address (IPv4,\n"
    "or a host name that resolves to one) and port, and stops after N datagrams or\n"
    "a time, whichever comes first (100000 datagrams when neither is given), or at\n"
    "Ctrl-C; then prints what it sent and the --sent option that tells\n"
    "capture-report so. Counts, rates and sizes take k or K (a thousand) and M (a\n"
    "million); times take us, ms, s, m (minutes) or h, and a bare number is seconds.\n"
    "A run of a second or more that ends over 1% behind its schedule says by how\n"
    "much on standard error; the status stays 0. A datagram refused (nothing\n"
    "listening on the port) makes it 1: after the last send, loadgen waits up to\n"
    "50 ms for the last one's refusal.\n"
    "  -c, --count N        datagrams to send (2M)\n"
    "  -r, --rate R         datagrams a second, the mean (default 20000; 0: as fast\n"
    "                       as possible; 50K)\n"
    "  -d, --duration T     how long to send for (500ms, 2s, 1m, 1h)\n"
    "  -s, --size BYTES     datagram length (default 34, at most 65507; fields past\n"
    "                       the end are left out)\n"
    "  --schedule KIND      constant (default): evenly spaced; poisson: gaps drawn\n"
    "                       from the exponential distribution with the rate's mean\n"
    "  --burst N            N datagrams back to back at each start, the starts\n"
    "                       spaced so that the mean rate is R (default 1)\n"
    "  --seed N             the seed of poisson's gaps, 0 to 2^53-1 (default: from\n"
    "                       the clock; the summary names it)\n"
    "  --stream K           0-15, put in the top four bits of the sequence numbers\n"
    "  --tos N              the type-of-service byte of the datagrams, 0-255 (0xb8)\n"
    "  --bind ADDR[:PORT]   the source address, and port (default: the system's)\n"
    "  --format FORMAT      the summary as text (default) or json\n"
    "  --progress           a line a second on standard error (the default when it\n"
    "                       is a terminal)\n"
    "  -h, --help           this text\n"
    "  --version            the version\n";

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
  interrupted = 1;
}

void sleepUntil(int64_t monotonicNs) {
  timespec until{static_cast<time_t>(monotonicNs / 1'000'000'000),
                 static_cast<long>(monotonicNs % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR &&
         interrupted == 0) {
  }
}

// Everything the sending needs and counts, made by setUp. The messages point
// into the record's own buffers, so it stays where setUp made it.
struct sender {
  loadgenOptions opts;
  bool progress = false;
  int fd = -1;
  schedule pace;
  // Every datagram of a batch has a buffer of its own, since sendmmsg sends
  // them all in one call.
  std::size_t slot = 0;
  std::vector<uint8_t> buffers;
  iovec iov[kMaxBatch] = {};
  mmsghdr messages[kMaxBatch] = {};
  int64_t startNs = 0;  // CLOCK_MONOTONIC
  int64_t endNs = 0;    // 0: no duration
  sockaddr_in destination{};
  sockaddr_in source{};      // as bound, when --bind gave one
  int tos = 0;               // the type-of-service byte the socket sends with
  uint64_t firstSendUs = 0;  // the first datagram's send time, wall clock
  int64_t firstSendNs = 0;   // since the start, when the first batch went out
  int64_t lastSendNs = 0;    // since the start, when the last batch had gone out
  bool waited = false;       // whether the schedule ever made it wait
  uint64_t sent = 0;
  uint64_t refused = 0;
  int64_t nextProgressNs = 0;
  uint64_t sentAtProgress = 0;
};

// The IPv4 address of host: numbers and dots as inet_aton reads them, or a
// name looked up by getaddrinfo. Returns an error text, empty on success.
std::string resolve(const std::string& host, in_addr& address) {
  if (inet_aton(host.c_str(), &address) != 0) {
    return "";
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0) {
    return "cannot find the IPv4 address of " + quoted(host) + ": " + gai_strerror(error);
  }
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return "";
}

// A seed from the clock when none is given: 53 bits, so that any JSON reader
// holds it exactly.
uint64_t clockSeed() {
  splitmix64 mix{static_cast<uint64_t>(wallClockNanoseconds()) ^
                 (static_cast<uint64_t>(getpid()) << 32)};
  return nextRandom(mix) >> 11;
}

// The signal handler, the schedule, the socket (its type of service, its
// source, its destination) and the buffers. Returns false after saying why
// there is no socket.
bool setUp(sender& sending) {
  const loadgenOptions& opts = sending.opts;
  sending.progress = opts.progress || isatty(STDERR_FILENO) == 1;
  // Ctrl-C stops the sending and still prints the summary. No automatic
  // restart: a sleep between batches ends at once.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  if (!opts.seedGiven) {
    sending.opts.seed = clockSeed();
  }
  sending.pace = makeSchedule(opts.kind, opts.rate, opts.burst, opts.seed);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(opts.port);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(opts.bindPort);
  for (const auto& [host, address] :
       {std::pair{&opts.host, &to.sin_addr}, std::pair{&opts.bindHost, &from.sin_addr}}) {
    if (const std::string error = host->empty() ? "" : resolve(*host, *address); !error.empty()) {
      printError("%s", error.c_str());
      return false;
    }
  }
  sending.fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (sending.fd < 0) {
    printError("cannot make a UDP socket: %s", std::strerror(errno));
    return false;
  }
  if (opts.tos >= 0 &&
      setsockopt(sending.fd, IPPROTO_IP, IP_TOS, &opts.tos, sizeof opts.tos) != 0) {
    printError("cannot set the type of service %d: %s", opts.tos, std::strerror(errno));
    return false;
  }
  if (!opts.bindHost.empty() &&
      bind(sending.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    printError("cannot send from %s port %u: %s", inet_ntoa(from.sin_addr),
               static_cast<unsigned>(opts.bindPort), std::strerror(errno));
    return false;
  }
  socklen_t length = sizeof sending.source;
  if (!opts.bindHost.empty()) {
    getsockname(sending.fd, reinterpret_cast<sockaddr*>(&sending.source), &length);
  }
  length = sizeof sending.tos;
  getsockopt(sending.fd, IPPROTO_IP, IP_TOS, &sending.tos, &length);
  sending.destination = to;
  if (connect(sending.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    printError("cannot send to %s port %u: %s", inet_ntoa(to.sin_addr),
               static_cast<unsigned>(opts.port), std::strerror(errno));
    return false;
  }
  sending.slot = std::max<std::size_t>(opts.size, 1);
  sending.buffers.assign(sending.slot * kMaxBatch, 0);
  for (std::size_t i = 0; i < kMaxBatch; ++i) {
    sending.iov[i] = {sending.buffers.data() + i * sending.slot, opts.size};
    sending.messages[i].msg_hdr.msg_iov = &sending.iov[i];
    sending.messages[i].msg_hdr.msg_iovlen = 1;
  }
  sending.startNs = monotonicNanoseconds();
  sending.endNs =
      opts.duration > 0 ? sending.startNs + static_cast<int64_t>(opts.duration * 1e9) : 0;
  sending.nextProgressNs = sending.startNs + 1'000'000'000;
  return true;
}

// The line a second on standard error, with the stream when one was named.
void printProgress(sender& sending) {
  char stream[16] = "";
  if (sending.opts.streamGiven) {
    std::snprintf(stream, sizeof stream, "stream %" PRIu32 ": ", sending.opts.stream);
  }
  std::fprintf(stderr, "loadgen: %s%" PRIu64 " sent, %" PRIu64 " in the last second\n", stream,
               sending.sent,
               sending.sent - sending.sentAtProgress);  // numbers only: nothing to quote
  sending.sentAtProgress = sending.sent;
  sending.nextProgressNs += 1'000'000'000;
}

// Sends until the count, the duration or Ctrl-C, paced by paceSending.
// Returns false after saying why a send failed for good.
bool sendLoop(sender& sending) {
  const loadgenOptions& opts = sending.opts;
  while (interrupted == 0) {
    const int64_t now = monotonicNanoseconds();
    if ((opts.count != 0 && sending.sent >= opts.count) ||
        (sending.endNs != 0 && now >= sending.endNs)) {
      break;
    }
    if (sending.progress && now >= sending.nextProgressNs) {
      printProgress(sending);
    }
    const pacingStep step =
        paceSending(now - sending.startNs, sending.sent, sending.pace, opts.count);
    if (step.send == 0) {
      sending.waited = true;
      if (step.sleepUntilNs != 0) {
        sleepUntil(sending.startNs + step.sleepUntilNs);
      }
      continue;
    }
    uint64_t batchStartUs = 0;  // the batch's first send time
    for (uint64_t i = 0; i < step.send; ++i) {
      const auto sendTimeUs = static_cast<uint64_t>(wallClockMicroseconds());
      batchStartUs = i == 0 ? sendTimeUs : batchStartUs;
      fillLoadgenDatagram(sending.buffers.data() + i * sending.slot, opts.size,
                          loadgenSequence(opts.stream, sending.sent + i), sendTimeUs);
    }
    const int done = sendmmsg(sending.fd, sending.messages, static_cast<unsigned>(step.send), 0);
    if (done < 0) {
      if (errno == ECONNREFUSED) {
        // An earlier datagram found nothing listening; this batch was not sent.
        ++sending.refused;
        continue;
      }
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) {
        continue;
      }
      printError("cannot send: %s", std::strerror(errno));
      return false;
    }
    if (sending.sent == 0) {
      sending.firstSendNs = now - sending.startNs;
      sending.firstSendUs = batchStartUs;
    }
    sending.sent += static_cast<uint64_t>(done);
    sending.lastSendNs = monotonicNanoseconds() - sending.startNs;
  }
  return true;
}

// A refusal comes back after the datagram it refuses: after the last send,
// up to kRefusalWaitNs for the last datagrams' refusal. Every run pays the
// wait, but one whose refusal comes sooner; the socket keeps only one error.
constexpr int64_t kRefusalWaitNs = 50'000'000;
void awaitLastRefusal(sender& sending) {
  if (sending.sent == 0) {
    return;
  }
  const int64_t untilNs = monotonicNanoseconds() + kRefusalWaitNs;
  for (int64_t left; (left = untilNs - monotonicNanoseconds()) > 0;) {
    pollfd errors{sending.fd, 0, 0};  // POLLERR is reported whatever is asked for
    const int ready = poll(&errors, 1, static_cast<int>((left + 999'999) / 1'000'000));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready > 0 && (errors.revents & POLLERR) != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(sending.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
          error == ECONNREFUSED) {
        ++sending.refused;
      }
    }
    return;
  }
}

// The summary, the shortfall as a warning and the refusals as an error.
// Returns the exit status.
int summarize(const sender& sending) {
  const loadgenOptions& opts = sending.opts;
  runFigures run;
  run.sent = sending.sent;
  run.rate = opts.rate;
  run.scheduleSeconds = opts.rate > 0 ? scheduleLengthNs(sending.pace, sending.sent) / 1e9 : 0;
  run.firstSendSeconds = static_cast<double>(sending.firstSendNs) / 1e9;
  run.lastSendSeconds = static_cast<double>(sending.lastSendNs) / 1e9;
  run.waited = sending.waited;
  run.size = opts.size;
  run.stream = opts.stream;
  run.kind = opts.kind;
  run.burst = opts.burst;
  run.seed = opts.seed;
  run.refused = sending.refused;
  run.destination = inet_ntoa(sending.destination.sin_addr);
  run.destinationPort = ntohs(sending.destination.sin_port);
  if (!opts.bindHost.empty()) {
    run.source = inet_ntoa(sending.source.sin_addr);
    run.sourcePort = ntohs(sending.source.sin_port);
  }
  run.tos = sending.tos;
  run.startUs = sending.firstSendUs;
  const std::string summary =
      opts.format == summaryFormat::json ? summaryJson(run) : summaryLine(run);
  std::fputs(summary.c_str(), stdout);
  std::fflush(stdout);
  if (const std::string warning = shortfallWarning(run); !warning.empty()) {
    printWarning("%s", warning.c_str());
  }
  if (sending.refused != 0) {
    printError("%" PRIu64 " %s the port was found closed (datagrams lost)", sending.refused,
               sending.refused == 1 ? "time" : "times");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setProgramName("loadgen");
  sender sending;
  const std::string error = parseLoadgenOptions(argc, argv, sending.opts);
  if (sending.opts.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (sending.opts.version) {
    std::printf("loadgen %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!error.empty()) {
    printError("%s (try 'loadgen --help')", error.c_str());
    return 1;
  }
  if (!setUp(sending) || !sendLoop(sending)) {
    return 1;
  }
  awaitLastRefusal(sending);
  return summarize(sending);
}
