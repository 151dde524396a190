// loadgen: sends datagrams in the receiver's layout on a schedule (evenly, or
// at Poisson gaps, single or in bursts), so that the CSV alone shows loss,
// reordering and one-way delay (the layout: loadgen_datagram.h; 34 bytes
// unless --size says otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
    "  --parallel N         N senders (1-16), each on a thread and CPU of its own and\n"
    "                       its own stream, from --stream's on; the count, rate and\n"
    "                       duration are the whole run's\n"
    "  --sweep FROM:TO:STEPS\n"
    "                       rising rates, a step each, the run's totals (1k:10k:8);\n"
    "                       each step for --step-time (or --duration), its numbers\n"
    "                       going on from the last's, a line each in the summary\n"
    "  --spacing KIND       the steps' rates: geometric (default), each the same\n"
    "                       ratio above the last; linear, the same amount\n"
    "  --step-time T        each step's time (default: --duration)\n"
    "  --step-pause T       the idle time between steps (default 200ms)\n"
    "  --format FORMAT      the summary as text (default) or json; ndjson: a JSON\n"
    "                       line at the start, each second, each step and at the end\n"
    "  --progress           a line a second on standard error (the default when it\n"
    "                       is a terminal)\n"
    "  -h, --help           this text\n"
    "  --version            the version\n";

// Ctrl-C: a flag that every thread reads, and a pipe that the handler writes
// a byte to, so that every sender asleep before its next datagram, and the
// thread that reports, wakes at once. The pipe is never read: once Ctrl-C is
// pressed it stays readable, and every later wait ends at once too.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");
int wakePipe[2] = {-1, -1};

void onInterrupt(int) {
  interrupted.store(true);
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);  // full: already awake
  errno = saved;
}

// Waits until monotonicNs, or until Ctrl-C, or until `also` is readable (-1:
// nothing else). Returns whether `also` became readable.
bool waitUntil(int64_t monotonicNs, int also = -1) {
  while (!interrupted.load()) {
    const int64_t left = monotonicNs - monotonicNanoseconds();
    if (left <= 0) {
      return false;
    }
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd ready[2] = {{wakePipe[0], POLLIN, 0}, {also, POLLIN, 0}};
    if (ppoll(ready, also < 0 ? 1 : 2, &wait, nullptr) > 0 && (ready[1].revents & POLLIN) != 0) {
      return true;
    }
  }
  return false;
}

// A stretch of one sender's sending on one schedule: the whole run, or one
// step of a sweep. Its plan is set before the sender starts; its start, end
// and figures by the sender as it sends it.
struct stretch {
  schedule pace;
  uint64_t count = 0;    // the most to send, 0: no limit
  int64_t offsetNs = 0;  // when it is due to start, from the sender's start
  int64_t lengthNs = 0;  // how long it lasts, 0: no time limit
  uint64_t first = 0;    // the stream's datagrams before it: the number of its first
  int64_t startNs = 0;   // CLOCK_MONOTONIC: its schedule's start
  int64_t endNs = 0;     // when it ends; 0: no time limit
  uint64_t sent = 0;
  uint64_t firstSendUs = 0;  // the first datagram's send time, wall clock
  int64_t firstSendNs = 0;   // since its start, when the first batch went out
  int64_t lastSendNs = 0;    // since its start, when the last batch had gone out
  bool waited = false;       // whether its schedule ever made it wait
  bool cutShort = false;     // Ctrl-C ended it before its time or count
};

// One sender: its share of the run, its socket and what it counts. The
// messages point into the record's own buffers, so it stays where it was
// made. The thread that reports reads `sent`, `behindNs` and `stepsDone`
// while the sender runs, and the stretches that stepsDone counts; everything
// else is read after the sender's thread is joined.
struct sender {
  loadgenOptions opts;  // the run's, with this sender's count, rate, stream, seed and port
  int fd = -1;
  int cpu = -1;  // the CPU it is pinned to, -1: none
  // The run's one stretch, or the sweep's steps, one each; made before the
  // thread starts and never resized, so that the reporting thread may read
  // the finished ones.
  std::vector<stretch> stretches;
  std::size_t started = 0;  // the stretches it began
  // Every datagram of a batch has a buffer of its own, since sendmmsg sends
  // them all in one call.
  std::size_t slot = 0;
  std::vector<uint8_t> buffers;
  iovec iov[kMaxBatch] = {};
  mmsghdr messages[kMaxBatch] = {};
  int64_t startNs = 0;   // CLOCK_MONOTONIC, when its thread began: its first stretch's due start
  sockaddr_in source{};  // as bound, when --bind gave one
  int tos = 0;           // the type-of-service byte the socket sends with
  std::atomic<uint64_t> sent{0};  // in all its stretches
  // How long the next datagram has been due, when it is behind; 0 on time.
  std::atomic<int64_t> behindNs{0};
  std::atomic<std::size_t> stepsDone{0};  // the stretches it has finished
  uint64_t refused = 0;
  std::string error;  // why a send failed for good; empty: none did
  int donePipe = -1;  // written to when it has finished a step ('s') and when done ('d')
};

// Everything the run shares: the options as given, the destination, the
// senders, and the pipe they say they are done on.
struct run {
  loadgenOptions opts;
  sockaddr_in destination{};
  sockaddr_in source{};  // --bind's address; its port is the first sender's
  std::vector<std::unique_ptr<sender>> senders;
  int donePipe[2] = {-1, -1};
  bool progress = false;
  int64_t startNs = 0;            // CLOCK_MONOTONIC, before the senders' threads began
  std::size_t stepsReported = 0;  // a sweep's steps whose events are out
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

// The CPUs of the process's CPU set, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return cpus;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

// Sender i's share of the options: count / N, the first count % N one more;
// rate / N; the stream and seed i past the run's, and the port i past
// --bind's when it names one.
loadgenOptions share(const loadgenOptions& opts, uint32_t i) {
  loadgenOptions mine = opts;
  const uint64_t n = opts.parallel;
  if (opts.count != 0) {
    mine.count = opts.count / n + (i < opts.count % n ? 1 : 0);
  }
  mine.rate = opts.rate / static_cast<double>(n);
  mine.stream = opts.stream + i;
  mine.seed = (opts.seed + i) % kSeedBound;
  if (opts.bindPort != 0) {
    mine.bindPort = static_cast<uint16_t>(opts.bindPort + i);
  }
  return mine;
}

// The sender's stretches: the run as one, with its count and duration; or a
// sweep's steps, each at the sender's share of its rate for the step's time,
// the next due a pause after its end, stopped at the most numbers that the
// options were checked by (loadgen_sweep.h), which a constant schedule's time
// never passes.
void planStretches(sender& sending, const loadgenOptions& whole) {
  const loadgenOptions& opts = sending.opts;
  if (whole.sweep.steps == 0) {
    stretch only;
    only.pace = makeSchedule(opts.kind, opts.rate, opts.burst, opts.seed);
    only.count = opts.count;
    only.lengthNs = opts.duration > 0 ? static_cast<int64_t>(opts.duration * 1e9) : 0;
    sending.stretches = {only};
    return;
  }
  const sweepPlan& plan = whole.sweep;
  const auto stepNs = static_cast<int64_t>(plan.stepSeconds * 1e9);
  const auto pauseNs = static_cast<int64_t>(plan.pauseSeconds * 1e9);
  int64_t offsetNs = 0;
  for (const double rate : sweepRates(plan)) {
    stretch step;
    const double share = rate / static_cast<double>(whole.parallel);
    step.pace = makeSchedule(opts.kind, share, opts.burst, opts.seed);
    step.count = stepCountBound(share, plan.stepSeconds, opts.kind, opts.burst);
    step.offsetNs = offsetNs;
    step.lengthNs = stepNs;
    sending.stretches.push_back(step);
    offsetNs += stepNs + pauseNs;
  }
}

// A sender's socket (its type of service, its source, its destination) and
// buffers. Returns false after saying why there is no socket.
bool setUpSender(sender& sending, const run& all) {
  const loadgenOptions& opts = sending.opts;
  planStretches(sending, all.opts);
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
  sockaddr_in from = all.source;
  from.sin_port = htons(opts.bindPort);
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
  if (connect(sending.fd, reinterpret_cast<const sockaddr*>(&all.destination),
              sizeof all.destination) != 0) {
    printError("cannot send to %s port %u: %s", inet_ntoa(all.destination.sin_addr),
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
  sending.donePipe = all.donePipe[1];
  return true;
}

// The signal handler, the seed, the addresses, the senders and their CPUs.
// Returns false after saying why the run cannot start.
bool setUp(run& all) {
  loadgenOptions& opts = all.opts;
  all.progress = opts.progress || isatty(STDERR_FILENO) == 1;
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      pipe2(all.donePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    printError("cannot make a pipe: %s", std::strerror(errno));
    return false;
  }
  // Ctrl-C stops the sending and still prints the summary. No automatic
  // restart: a send under way when it comes ends at once.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  if (!opts.seedGiven) {
    opts.seed = clockSeed();
  }
  all.destination.sin_family = AF_INET;
  all.destination.sin_port = htons(opts.port);
  all.source.sin_family = AF_INET;
  for (const auto& [host, address] : {std::pair{&opts.host, &all.destination.sin_addr},
                                      std::pair{&opts.bindHost, &all.source.sin_addr}}) {
    if (const std::string error = host->empty() ? "" : resolve(*host, *address); !error.empty()) {
      printError("%s", error.c_str());
      return false;
    }
  }
  // Several senders take a CPU each while there are enough; one is left
  // where the system puts it.
  const std::vector<int> cpus = opts.parallel > 1 ? allowedCpus() : std::vector<int>{};
  if (opts.parallel > 1 && cpus.size() < opts.parallel) {
    std::fprintf(stderr, "loadgen: %" PRIu32 " senders share the %zu %s of its CPU set\n",
                 opts.parallel, cpus.size(), cpus.size() == 1 ? "CPU" : "CPUs");
  }
  for (uint32_t i = 0; i < opts.parallel; ++i) {
    auto sending = std::make_unique<sender>();
    sending->opts = share(opts, i);
    sending->cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
    if (!setUpSender(*sending, all)) {
      return false;
    }
    all.senders.push_back(std::move(sending));
  }
  return true;
}

// How long the datagram numbered `index` (counted from 0) of the schedule has
// been due at elapsedNs; 0 when it is not due yet.
int64_t behindBy(const schedule& plan, uint64_t index, int64_t elapsedNs) {
  const double due = dueNs(plan, index);
  return due < static_cast<double>(elapsedNs) ? elapsedNs - static_cast<int64_t>(due) : 0;
}

// Sends the stretch until its count, its end or Ctrl-C, paced by
// paceSending, its numbers going on from those the stream sent before it.
// Leaves the reason in `error` when a send failed for good.
void sendLoop(sender& sending, stretch& part) {
  const loadgenOptions& opts = sending.opts;
  uint64_t sent = 0;  // the stretch's, kept here and copied out
  bool ended = false;
  while (!interrupted.load(std::memory_order_relaxed)) {
    const int64_t now = monotonicNanoseconds();
    if ((part.count != 0 && sent >= part.count) || (part.endNs != 0 && now >= part.endNs)) {
      ended = true;
      break;
    }
    const pacingStep step = paceSending(now - part.startNs, sent, part.pace, part.count);
    if (step.send == 0) {
      part.waited = true;
      sending.behindNs.store(0, std::memory_order_relaxed);
      if (step.sleepUntilNs != 0) {
        waitUntil(
            std::min(part.startNs + step.sleepUntilNs, part.endNs != 0 ? part.endNs : INT64_MAX));
      }
      continue;
    }
    if (part.pace.rate > 0) {
      sending.behindNs.store(behindBy(part.pace, sent, now - part.startNs),
                             std::memory_order_relaxed);
    }
    uint64_t batchStartUs = 0;  // the batch's first send time
    for (uint64_t i = 0; i < step.send; ++i) {
      const auto sendTimeUs = static_cast<uint64_t>(wallClockMicroseconds());
      batchStartUs = i == 0 ? sendTimeUs : batchStartUs;
      fillLoadgenDatagram(sending.buffers.data() + i * sending.slot, opts.size,
                          loadgenSequence(opts.stream, part.first + sent + i), sendTimeUs);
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
      sending.error = std::string("cannot send: ") + std::strerror(errno);
      break;
    }
    if (sent == 0) {
      part.firstSendNs = now - part.startNs;
      part.firstSendUs = batchStartUs;
    }
    sent += static_cast<uint64_t>(done);
    part.sent = sent;
    sending.sent.store(part.first + sent, std::memory_order_relaxed);
    part.lastSendNs = monotonicNanoseconds() - part.startNs;
  }
  part.cutShort = !ended && sending.error.empty();
  sending.behindNs.store(0, std::memory_order_relaxed);  // a pause is not behind
}

// Sends the sender's stretches in turn, each from when it is due (or from
// now, when it is late, so that a late one never sends what it missed at
// once) for its whole time, a sweep's pauses idle; stops at Ctrl-C or a
// failed send.
void sendStretches(sender& sending) {
  const bool sweep = sending.stretches.size() > 1;
  uint64_t before = 0;  // the stream's datagrams so far
  splitmix64 generator = sending.stretches.front().pace.generator;
  for (std::size_t k = 0; k < sending.stretches.size(); ++k) {
    stretch& part = sending.stretches[k];
    const int64_t dueNs = sending.startNs + part.offsetNs;
    waitUntil(dueNs);
    if (interrupted.load()) {
      break;
    }
    // A stretch begun late (a busy machine's stall) still lasts its whole
    // time: the pause after it is the shorter.
    part.startNs = std::max(dueNs, monotonicNanoseconds());
    part.endNs = part.lengthNs != 0 ? part.startNs + part.lengthNs : 0;
    part.first = before;
    part.pace.generator = generator;  // poisson's gaps go on, not over again
    sending.started = k + 1;
    sendLoop(sending, part);
    before += part.sent;
    generator = part.pace.generator;
    sending.stepsDone.store(k + 1, std::memory_order_release);
    if (sweep) {
      const char byte = 's';
      [[maybe_unused]] const ssize_t ignored = write(sending.donePipe, &byte, 1);
    }
    if (!sending.error.empty()) {
      break;
    }
  }
}

// A refusal comes back after the datagram it refuses: after the last send,
// up to kRefusalWaitNs for the last datagrams' refusal. Every run pays the
// wait, but one whose refusal comes sooner; the socket keeps only one error.
constexpr int64_t kRefusalWaitNs = 50'000'000;
void awaitLastRefusal(sender& sending) {
  if (sending.sent.load() == 0) {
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

// A sender's thread: pinned to its CPU, then sending, then the last refusal.
// A sender that fails stops the others: the run has failed.
void senderThread(sender& sending) {
  if (sending.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sending.cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  // Its schedule and duration start when the thread does: a thread that a
  // busy machine starts late would otherwise send the datagrams it missed at
  // once, and send for less than the duration.
  sending.startNs = monotonicNanoseconds();
  sendStretches(sending);
  if (sending.error.empty()) {
    awaitLastRefusal(sending);
  } else {
    onInterrupt(0);
  }
  const char byte = 'd';
  [[maybe_unused]] const ssize_t ignored = write(sending.donePipe, &byte, 1);
}

// A stretch's figures as a run's: its rate, its schedule and its sends timed
// from its start; the sender's socket and options for the rest, but its
// refusals, which it counts while it sends (a step's are not told apart).
runFigures stretchFigures(const sender& sending, const stretch& part, const run& all) {
  const loadgenOptions& opts = sending.opts;
  runFigures figures;
  figures.sent = part.sent;
  figures.rate = part.pace.rate;
  figures.scheduleSeconds =
      part.pace.rate > 0 ? scheduleLengthNs(part.pace, figures.sent) / 1e9 : 0;
  figures.firstSendSeconds = static_cast<double>(part.firstSendNs) / 1e9;
  figures.lastSendSeconds = static_cast<double>(part.lastSendNs) / 1e9;
  figures.waited = part.waited;
  figures.size = opts.size;
  figures.stream = opts.stream;
  figures.kind = opts.kind;
  figures.burst = opts.burst;
  figures.seed = opts.seed;
  figures.destination = inet_ntoa(all.destination.sin_addr);
  figures.destinationPort = ntohs(all.destination.sin_port);
  if (!opts.bindHost.empty()) {
    figures.source = inet_ntoa(sending.source.sin_addr);
    figures.sourcePort = ntohs(sending.source.sin_port);
  }
  figures.tos = sending.tos;
  figures.startUs = part.firstSendUs;
  figures.cpu = sending.cpu;
  return figures;
}

// A sender's figures for the whole run. A sweep has no one rate: its figures
// are those of a run without one (rate 0), from its first send to the end of
// its last, the pauses included.
runFigures figuresOf(const sender& sending, const run& all) {
  runFigures figures = stretchFigures(sending, sending.stretches.front(), all);
  figures.refused = sending.refused;
  if (sending.stretches.size() == 1) {
    return figures;
  }
  figures.rate = 0;
  figures.scheduleSeconds = 0;
  figures.sent = 0;
  figures.waited = false;
  bool any = false;
  for (std::size_t k = 0; k < sending.started; ++k) {
    const stretch& part = sending.stretches[k];
    figures.waited = figures.waited || part.waited;
    if (part.sent == 0) {
      continue;
    }
    const auto sinceStart = [&](int64_t ns) {
      return static_cast<double>(part.startNs - sending.startNs + ns) / 1e9;
    };
    if (!any) {
      figures.firstSendSeconds = sinceStart(part.firstSendNs);
      figures.startUs = part.firstSendUs;
      any = true;
    }
    figures.lastSendSeconds = sinceStart(part.lastSendNs);
    figures.sent += part.sent;
  }
  return figures;
}

// Step k of the sweep (from 0) as far as it was sent: each sender's part,
// empty for a sender that never began it (its first the stream's count).
sweepStep stepOf(const run& all, std::size_t k) {
  sweepStep step;
  step.number = static_cast<uint32_t>(k + 1);
  step.rate = sweepRates(all.opts.sweep)[k];
  for (const auto& sending : all.senders) {
    const stretch& part = sending->stretches[k];
    stepPart one;
    one.figures = stretchFigures(*sending, part, all);
    if (k < sending->stepsDone.load(std::memory_order_acquire)) {
      one.first = part.first;
      step.cutShort = step.cutShort || part.cutShort;
    } else {
      one.figures.sent = 0;
      one.figures.startUs = 0;
      one.figures.scheduleSeconds = 0;
      one.first = sending->sent.load();
      step.cutShort = true;
    }
    step.parts.push_back(one);
  }
  return step;
}

// The sweep's steps that were begun (those a sender began) and sent
// something, in order.
std::vector<sweepStep> stepsOf(const run& all) {
  std::size_t begun = 0;
  for (const auto& sending : all.senders) {
    begun = std::max(begun, sending->stepsDone.load(std::memory_order_acquire));
  }
  std::vector<sweepStep> steps;
  for (std::size_t k = 0; k < begun; ++k) {
    // A step that Ctrl-C ended before its first send sent nothing to list.
    if (sweepStep step = stepOf(all, k); stepTotal(step).sent != 0) {
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

void writeOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// What the sending has reached, a second since the last: the progress lines
// on standard error, the interval events on standard output.
struct progressMark {
  int64_t atNs = 0;
  std::vector<uint64_t> sent;  // each sender's count then
};

// Whether the run follows a schedule: a rate, or a sweep's.
bool paced(const loadgenOptions& opts) {
  return opts.sweep.steps != 0 || opts.rate > 0;
}

void reportInterval(const run& all, progressMark& mark, int64_t nowNs) {
  const bool several = all.senders.size() > 1;
  const double seconds = static_cast<double>(nowNs - mark.atNs) / 1e9;
  intervalFigures total;
  total.elapsedSeconds = static_cast<double>(nowNs - all.startNs) / 1e9;
  total.intervalSeconds = seconds;
  total.behindNs = paced(all.opts) ? 0 : -1;
  std::string events;
  for (std::size_t i = 0; i < all.senders.size(); ++i) {
    const sender& sending = *all.senders[i];
    intervalFigures one = total;
    one.sent = sending.sent.load(std::memory_order_relaxed);
    one.intervalSent = one.sent - mark.sent[i];
    if (paced(all.opts)) {
      one.behindNs = sending.behindNs.load(std::memory_order_relaxed);
      total.behindNs = std::max(total.behindNs, one.behindNs);
    }
    total.sent += one.sent;
    total.intervalSent += one.intervalSent;
    mark.sent[i] = one.sent;
    events += intervalEvent(one, true, sending.opts.stream);
    if (all.progress && (several || all.opts.streamGiven)) {
      std::fprintf(
          stderr, "loadgen: stream %" PRIu32 ": %" PRIu64 " sent, %" PRIu64 " in the last second\n",
          sending.opts.stream, one.sent, one.intervalSent);
    }
  }
  if (all.progress && (several || !all.opts.streamGiven)) {
    std::fprintf(stderr, "loadgen: %" PRIu64 " sent, %" PRIu64 " in the last second\n", total.sent,
                 total.intervalSent);  // numbers only: nothing to quote
  }
  if (all.opts.format == summaryFormat::ndjson) {
    writeOut(events + intervalEvent(total, false, 0));
  }
  mark.atNs = nowNs;
}

// A sweep's step events, as the steps end: each step that every sender has
// finished, or, once they are joined (`joined`), that any of them began.
void reportSteps(run& all, bool joined) {
  if (all.opts.sweep.steps == 0) {
    return;
  }
  std::size_t finished = all.opts.sweep.steps;
  std::size_t begun = 0;
  for (const auto& sending : all.senders) {
    const std::size_t done = sending->stepsDone.load(std::memory_order_acquire);
    finished = std::min(finished, done);
    begun = std::max(begun, done);
  }
  const std::size_t upTo = joined ? begun : finished;
  std::string events;
  for (; all.stepsReported < upTo; ++all.stepsReported) {
    const sweepStep step = stepOf(all, all.stepsReported);
    if (stepTotal(step).sent == 0) {
      continue;  // Ctrl-C came before its first send: not listed
    }
    if (all.opts.format == summaryFormat::ndjson) {
      events += stepEvent(step);
    }
    if (all.progress) {
      std::fprintf(stderr, "loadgen: %s", stepLine(step, all.opts.sweep.steps).c_str());
    }
  }
  if (!events.empty()) {
    writeOut(events);
  }
}

// Starts the senders, reports each second while they send, and joins them.
// Returns false after saying why a sender failed.
bool sendAll(run& all) {
  all.startNs = monotonicNanoseconds();
  std::vector<std::thread> threads;
  for (auto& sending : all.senders) {
    threads.emplace_back(senderThread, std::ref(*sending));
  }
  progressMark mark{all.startNs, std::vector<uint64_t>(all.senders.size(), 0)};
  const bool reporting = all.progress || all.opts.format == summaryFormat::ndjson;
  for (std::size_t done = 0; done < all.senders.size() && !interrupted.load();) {
    const int64_t next = reporting ? mark.atNs + 1'000'000'000 : INT64_MAX;
    if (waitUntil(next, all.donePipe[0])) {
      char bytes[64];
      const ssize_t n = read(all.donePipe[0], bytes, sizeof bytes);
      done += static_cast<std::size_t>(std::count(bytes, bytes + std::max<ssize_t>(n, 0), 'd'));
      reportSteps(all, false);
    }
    // A second that ended while the senders finished is still reported.
    if (const int64_t now = monotonicNanoseconds(); now >= next && !interrupted.load()) {
      reportInterval(all, mark, now);
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  bool ok = true;
  if (std::all_of(all.senders.begin(), all.senders.end(),
                  [](const auto& sending) { return sending->error.empty(); })) {
    reportSteps(all, true);  // the last step, and the one Ctrl-C cut short
  }
  for (const auto& sending : all.senders) {
    if (!sending->error.empty()) {
      printError("%s", sending->error.c_str());
      ok = false;
    }
  }
  return ok;
}

// The summary, the shortfall as a warning and the refusals as an error.
// Returns the exit status.
int summarize(const run& all) {
  std::vector<runFigures> senders;
  for (const auto& sending : all.senders) {
    senders.push_back(figuresOf(*sending, all));
  }
  const runFigures total = wholeRun(senders);
  // One of several senders names its stream in the option it gives, stream
  // 0's too: a bare --sent N would count every stream that arrived.
  for (runFigures& one : senders) {
    if (senders.size() > 1) {
      one.streamsSent = {{one.stream, one.sent}};
    }
  }
  const bool sweep = all.opts.sweep.steps != 0;
  const std::vector<sweepStep> steps = sweep ? stepsOf(all) : std::vector<sweepStep>{};
  const std::string sweepTail = sweep ? sweepMembers(all.opts.sweep, steps) : "";
  std::string summary;
  if (all.opts.format == summaryFormat::json) {
    summary = summaryJson(total, senders, sweepTail);
  } else if (all.opts.format == summaryFormat::ndjson) {
    for (const runFigures& one : senders) {
      summary += endEvent(one, true);
    }
    summary += endEvent(total, false, sweepTail);
  } else {
    if (senders.size() > 1) {
      for (const runFigures& one : senders) {
        summary += "stream " + std::to_string(one.stream) + ": " + summaryLine(one);
      }
    }
    summary += summaryLine(total);
    for (const sweepStep& step : steps) {
      summary += stepLine(step, all.opts.sweep.steps);
    }
  }
  writeOut(summary);
  // A sweep's warning is of its steps; the whole run has no one rate.
  const std::string warning =
      sweep ? sweepShortfallWarning(steps, all.opts.parallel) : shortfallWarning(total);
  if (!warning.empty()) {
    printWarning("%s", warning.c_str());
  }
  if (total.refused != 0) {
    printError("%" PRIu64 " %s the port was found closed (datagrams lost)", total.refused,
               total.refused == 1 ? "time" : "times");
    return 1;
  }
  return 0;
}

// The start events: each sender's, then the whole run's.
void announce(const run& all) {
  std::vector<runFigures> senders;
  for (const auto& sending : all.senders) {
    senders.push_back(figuresOf(*sending, all));
  }
  // A sweep's --duration is its steps' time, which its "sweep" member gives.
  const bool sweep = all.opts.sweep.steps != 0;
  const double duration = sweep ? 0 : all.opts.duration;
  std::string events;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    events += startEvent(senders[i], true, all.senders[i]->opts.count, duration, 1);
  }
  writeOut(events + startEvent(wholeRun(senders), false, all.opts.count, duration,
                               all.opts.parallel, sweep ? &all.opts.sweep : nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  setProgramName("loadgen");
  run all;
  const std::string error = parseLoadgenOptions(argc, argv, all.opts);
  if (all.opts.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (all.opts.version) {
    std::printf("loadgen %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!error.empty()) {
    printError("%s (try 'loadgen --help')", error.c_str());
    return 1;
  }
  if (!setUp(all)) {
    return 1;
  }
  if (all.opts.format == summaryFormat::ndjson) {
    announce(all);
  }
  if (!sendAll(all)) {
    return 1;
  }
  return summarize(all);
}
