// loadgen: sends datagrams in the receiver's layout at a steady rate, so that
// the CSV alone shows loss, reordering and one-way delay (the layout:
// loadgen_datagram.h; 34 bytes unless --size says otherwise).
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "loadgen_datagram.h"
#include "loadgen_pacing.h"
#include "messages.h"
#include "text_fields.h"
#include "version.h"

namespace {

constexpr std::size_t kMaxSize = 65507;

// What a default receive buffer (212,992 bytes: 256 small datagrams) absorbs
// on an ordinary machine without a loss: the benchmarks lose none at 25,000
// a second, and a first try should not meet the kernel's drops.
constexpr double kDefaultRate = 20000;

constexpr const char* kUsage =
    "usage: loadgen [options] <IPv4 address> <port>\n"
    "Sends datagrams numbered 0, 1, 2, ... (28 bits that wrap) to the address and\n"
    "port and stops after N datagrams or S seconds, whichever comes first (100000\n"
    "datagrams when neither is given), or at Ctrl-C; then prints what it sent and\n"
    "the --sent option that tells capture-report so.\n"
    "  --count N          datagrams to send\n"
    "  --rate R           datagrams a second (default 20000; 0: as fast as possible;\n"
    "                     k and M for thousands and millions: 50k)\n"
    "  --duration S       seconds to send for\n"
    "  --size BYTES       datagram length (default 34, at most 65507; fields past\n"
    "                     the end are left out)\n"
    "  --stream K         0-15, put in the top four bits of the sequence numbers\n"
    "  --progress         a line a second on standard error (the default when it\n"
    "                     is a terminal)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";

struct options {
  in_addr address{};
  uint16_t port = 0;
  uint64_t count = 0;          // 0: no count limit
  double rate = kDefaultRate;  // datagrams a second, 0: as fast as possible
  double duration = 0;         // seconds, 0: no time limit
  std::size_t size = 34;
  uint32_t stream = 0;
  bool progress = false;
  bool help = false;
  bool version = false;
};

// A rate: a number, 0 or more, with k or M after it for thousands or millions.
bool parseRate(std::string_view text, double& rate) {
  double factor = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'M')) {
    factor = text.back() == 'k' ? 1e3 : 1e6;
    text.remove_suffix(1);
  }
  double value = 0;
  if (!parseWhole(text, value) || !(value >= 0) || !std::isfinite(value)) {
    return false;
  }
  rate = value * factor;
  return true;
}

// Returns an error text, empty when the arguments are usable.
std::string parseOptions(int argc, char** argv, options& parsed) {
  enum { count = 1, rate, duration, size, stream, progress, version };
  const option longOptions[] = {
      {"count", required_argument, nullptr, count},
      {"rate", required_argument, nullptr, rate},
      {"duration", required_argument, nullptr, duration},
      {"size", required_argument, nullptr, size},
      {"stream", required_argument, nullptr, stream},
      {"progress", no_argument, nullptr, progress},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, version},
      {nullptr, 0, nullptr, 0},
  };
  // What each option takes, for the message of a value it cannot.
  const char* const valid[] = {
      "",
      "a whole number of datagrams, 1 or more",
      "datagrams a second, 0 or more; k and M for thousands and millions, as in 50k",
      "seconds, more than 0",
      "bytes, from 0 to 65507",
      "a stream from 0 to 15",
  };
  bool countGiven = false;
  opterr = 0;  // the messages are ours, with the tool's prefix
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    const std::string name = argv[optind - 1];
    const std::string_view value = optarg != nullptr ? optarg : "";
    bool ok = true;
    switch (choice) {
      case 'h':
        parsed.help = true;
        return "";
      case version:
        parsed.version = true;
        return "";
      case count:
        ok = parseWhole(value, parsed.count) && parsed.count > 0;
        countGiven = true;
        break;
      case rate:
        ok = parseRate(value, parsed.rate);
        break;
      case duration:
        ok = parseWhole(value, parsed.duration) && parsed.duration > 0;
        break;
      case size:
        ok = parseWhole(value, parsed.size) && parsed.size <= kMaxSize;
        break;
      case stream:
        ok = parseWhole(value, parsed.stream) && parsed.stream < kStreams;
        break;
      case progress:
        parsed.progress = true;
        break;
      case ':':
        return name + " needs a value";  // a known option, so no byte to quote
      default:
        return "unknown option " + quoted(name.substr(0, name.find('=')));
    }
    if (!ok) {
      return "invalid value " + quoted(value) + " for --" + longOptions[choice - 1].name + " (" +
             valid[choice] + ")";
    }
  }
  if (optind + 2 < argc) {
    return "unexpected argument " + quoted(argv[optind + 2]);
  }
  if (optind + 2 > argc) {
    return "expected an address and a port";
  }
  if (inet_aton(argv[optind], &parsed.address) == 0) {
    return "invalid IPv4 address " + quoted(argv[optind]) + " (as in 127.0.0.1)";
  }
  if (!parseWhole(std::string_view(argv[optind + 1]), parsed.port) || parsed.port == 0) {
    return "invalid port " + quoted(argv[optind + 1]) + " (a number from 1 to 65535)";
  }
  if (!countGiven && parsed.duration == 0) {
    parsed.count = 100000;
  }
  return "";
}

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
  interrupted = 1;
}

int64_t nanoseconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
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
  options opts;
  bool progress = false;
  int fd = -1;
  // Every datagram of a batch has a buffer of its own, since sendmmsg sends
  // them all in one call.
  std::size_t slot = 0;
  std::vector<uint8_t> buffers;
  iovec iov[kMaxBatch] = {};
  mmsghdr messages[kMaxBatch] = {};
  int64_t startNs = 0;  // CLOCK_MONOTONIC
  int64_t endNs = 0;    // 0: no duration
  uint64_t sent = 0;
  uint64_t refused = 0;
  int64_t nextProgressNs = 0;
  uint64_t sentAtProgress = 0;
};

// The signal handler, the connected socket and the buffers. Returns false
// after saying why there is no socket.
bool setUp(sender& s) {
  s.progress = s.opts.progress || isatty(STDERR_FILENO) == 1;
  // Ctrl-C stops the sending and still prints the summary. No automatic
  // restart: a sleep between batches ends at once.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  s.fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (s.fd < 0) {
    printError("cannot make a UDP socket: %s", std::strerror(errno));
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = s.opts.address;
  to.sin_port = htons(s.opts.port);
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    printError("cannot send to %s port %u: %s", inet_ntoa(s.opts.address),
               static_cast<unsigned>(s.opts.port), std::strerror(errno));
    return false;
  }
  s.slot = std::max<std::size_t>(s.opts.size, 1);
  s.buffers.assign(s.slot * kMaxBatch, 0);
  for (std::size_t i = 0; i < kMaxBatch; ++i) {
    s.iov[i] = {s.buffers.data() + i * s.slot, s.opts.size};
    s.messages[i].msg_hdr.msg_iov = &s.iov[i];
    s.messages[i].msg_hdr.msg_iovlen = 1;
  }
  s.startNs = nanoseconds(CLOCK_MONOTONIC);
  s.endNs = s.opts.duration > 0 ? s.startNs + static_cast<int64_t>(s.opts.duration * 1e9) : 0;
  s.nextProgressNs = s.startNs + 1'000'000'000;
  return true;
}

// Sends until the count, the duration or Ctrl-C, paced by paceSending.
// Returns false after saying why a send failed for good.
bool sendLoop(sender& s) {
  const options& opts = s.opts;
  while (interrupted == 0) {
    const int64_t now = nanoseconds(CLOCK_MONOTONIC);
    if ((opts.count != 0 && s.sent >= opts.count) || (s.endNs != 0 && now >= s.endNs)) {
      break;
    }
    if (s.progress && now >= s.nextProgressNs) {
      std::fprintf(stderr, "loadgen: %" PRIu64 " sent, %" PRIu64 " in the last second\n", s.sent,
                   s.sent - s.sentAtProgress);  // numbers only: nothing to quote
      s.sentAtProgress = s.sent;
      s.nextProgressNs += 1'000'000'000;
    }
    const pacingStep step = paceSending(now - s.startNs, s.sent, opts.rate, opts.count);
    if (step.send == 0) {
      if (step.sleepUntilNs != 0) {
        sleepUntil(s.startNs + step.sleepUntilNs);
      }
      continue;
    }
    for (uint64_t i = 0; i < step.send; ++i) {
      const auto sendTimeUs = static_cast<uint64_t>(nanoseconds(CLOCK_REALTIME) / 1000);
      fillLoadgenDatagram(s.buffers.data() + i * s.slot, opts.size,
                          loadgenSequence(opts.stream, s.sent + i), sendTimeUs);
    }
    const int done = sendmmsg(s.fd, s.messages, static_cast<unsigned>(step.send), 0);
    if (done < 0) {
      if (errno == ECONNREFUSED) {
        // An earlier datagram found nothing listening; this batch was not sent.
        ++s.refused;
        continue;
      }
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) {
        continue;
      }
      printError("cannot send: %s", std::strerror(errno));
      return false;
    }
    s.sent += static_cast<uint64_t>(done);
  }
  return true;
}

// The summary line, and the refusals as an error. Returns the exit status.
int summarize(const sender& s) {
  const options& opts = s.opts;
  const double seconds = static_cast<double>(nanoseconds(CLOCK_MONOTONIC) - s.startNs) / 1e9;
  const double perSecond = seconds > 0 ? static_cast<double>(s.sent) / seconds : 0.0;
  // The bit rate of the UDP payloads, as network tools quote it.
  const double megabits = perSecond * static_cast<double>(opts.size) * 8 / 1e6;
  std::printf("sent %" PRIu64 " datagrams in %.3f s: %.0f datagrams/s, %.3f Mbit/s of payload",
              s.sent, seconds, perSecond, megabits);
  if (opts.rate > 0) {
    std::printf(" (requested %.0f)", opts.rate);
  }
  if (s.refused != 0) {
    // Each refusal is the kernel's report that an earlier datagram found no
    // socket on the port: a lower bound of what was lost.
    std::printf("; refused %" PRIu64 " times: nothing listening on the port", s.refused);
  }
  // What capture-report needs to count the losses after the last arrival.
  std::printf("; capture-report --sent %s%" PRIu64 "\n",
              opts.stream == 0 ? "" : (std::to_string(opts.stream) + "=").c_str(), s.sent);
  if (s.refused != 0) {
    printError("%" PRIu64 " times the port was found closed (datagrams lost)", s.refused);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setProgramName("loadgen");
  sender s;
  const std::string error = parseOptions(argc, argv, s.opts);
  if (s.opts.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (s.opts.version) {
    std::printf("loadgen %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!error.empty()) {
    printError("%s (try 'loadgen --help')", error.c_str());
    return 1;
  }
  if (!setUp(s) || !sendLoop(s)) {
    return 1;
  }
  return summarize(s);
}
