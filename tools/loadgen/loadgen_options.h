// loadgen's command line: what each option takes, read by one rule. Counts,
// rates and sizes take k or K (a thousand) and M (a million); times take ms,
// s, m (minutes) or h, and a bare number is seconds. Pure: no look-up of
// names, no socket.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "loadgen_schedule.h"
#include "loadgen_sweep.h"

template <typename Options>
struct optionRow;  // option_table.h

// What a default receive buffer (212,992 bytes: 256 small datagrams) absorbs
// on an ordinary machine without a loss: the benchmarks lose none at 25,000
// a second, and a first try should not meet the kernel's drops.
constexpr double kDefaultRate = 20000;
constexpr uint64_t kDefaultCount = 100000;
constexpr std::size_t kMaxSize = 65507;

enum class summaryFormat { text, json, ndjson };

// The most senders of one run: one a stream.
constexpr uint32_t kMaxParallel = 16;

// Seeds are below this, 2^53, so that the JSON summary's number is exact in
// every reader.
constexpr uint64_t kSeedBound = uint64_t{1} << 53;

struct loadgenOptions {
  std::string host;            // the destination as given: numbers and dots, or a name
  uint16_t port = 0;           // the destination port, 1-65535
  uint64_t count = 0;          // 0: no count limit
  bool countGiven = false;     // --count was given
  double rate = kDefaultRate;  // datagrams a second, 0: as fast as possible
  bool rateGiven = false;      // --rate was given
  double duration = 0;         // seconds, 0: no time limit
  std::size_t size = 34;       // datagram length in bytes
  uint32_t stream = 0;         // the top four bits of the sequence numbers
  bool streamGiven = false;    // --stream was given (progress lines name it)
  scheduleKind kind = scheduleKind::constant;
  uint64_t burst = 1;  // datagrams back to back at each start
  uint64_t seed = 0;   // the generator's seed, when seedGiven
  bool seedGiven = false;
  int tos = -1;           // the type-of-service byte, -1: the system's
  std::string bindHost;   // --bind's address, empty: the system's choice
  uint16_t bindPort = 0;  // --bind's port, 0: the system's choice
  summaryFormat format = summaryFormat::text;
  uint32_t parallel = 1;  // senders, each on a thread of its own and a stream of its own
  // --sweep's steps (sweep.steps 0: none); their time from --step-time, or
  // from --duration, which is then each step's and not the run's.
  sweepPlan sweep;
  bool spacingGiven = false;
  bool stepTimeGiven = false;
  bool stepPauseGiven = false;
  bool progress = false;
  bool help = false;
  bool version = false;
};

// Whether text is a host name by the rules of names (letters, digits and
// hyphens in labels of at most 63, 253 in all, a last label not all digits),
// which is what may be looked up; numbers and dots that are no IPv4 address
// are not one.
bool isHostName(std::string_view text);

// Reads argv into parsed. Returns an error text, empty when the arguments are
// usable (or --help or --version was asked for).
std::string parseLoadgenOptions(int argc, char** argv, loadgenOptions& parsed);

// The rows that parseLoadgenOptions reads by, in the order of --help.
std::span<const optionRow<loadgenOptions>> loadgenOptionRows();
