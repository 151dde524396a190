#include "loadgen_options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "loadgen_datagram.h"
#include "messages.h"
#include "number_forms.h"
#include "option_table.h"
#include "text_fields.h"

namespace {

// ADDR or ADDR:PORT, for --bind.
bool parseBind(std::string_view text, loadgenOptions& parsed) {
  // Without a colon rfind gives npos, so substr takes the whole text as the host and the port
  // stays 0. An explicit port 0 means the same as none.
  const std::size_t colon = text.rfind(':');
  const std::string host(text.substr(0, colon));
  in_addr ignored{};
  if (inet_aton(host.c_str(), &ignored) == 0 && !isHostName(host)) {
    return false;
  }
  uint16_t port = 0;
  if (colon != std::string_view::npos && !parseNumber(text.substr(colon + 1), port)) {
    return false;
  }
  parsed.bindHost = host;
  parsed.bindPort = port;
  return true;
}

bool parseTos(std::string_view text, int& tos) {
  int value = 0;
  // More than two characters are required, so a bare 0x goes to the decimal parse rather than
  // being hex without digits. For 0xb8, b8 is parsed in base 16 and gives 184.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!(hex ? parseNumber(text.substr(2), value, 16) : parseNumber(text, value)) || value < 0 ||
      value > 255) {
    return false;
  }
  tos = value;
  return true;
}

// FROM:TO:STEPS, for --sweep.
bool parseSweep(std::string_view text, sweepPlan& plan) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) {
    return false;
  }
  return parseAmount(text.substr(0, first), plan.from) &&
         parseAmount(text.substr(first + 1, second - first - 1), plan.to) &&
         parseNumber(text.substr(second + 1), plan.steps) && plan.from > 0 && plan.to > plan.from &&
         plan.to <= 1e9 && plan.steps >= kMinSteps && plan.steps <= kMaxSteps;
}

// A rate as given: whole when it is, as in 1000000, else with its fraction.
std::string rateText(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, rate == std::floor(rate) ? "%.0f" : "%.9g", rate);
  return text;
}

// The refusals of a sweep that cannot be run as asked; empty when it can.
std::string sweepRefusal(const loadgenOptions& parsed) {
  const sweepPlan& plan = parsed.sweep;
  if (plan.steps == 0) {
    if (parsed.spacingGiven) {
      return "--spacing spaces the rates of a sweep's steps (--sweep)";
    }
    if (parsed.stepTimeGiven) {
      return "--step-time is the time of a sweep's steps (--sweep); a run's is --duration";
    }
    if (parsed.stepPauseGiven) {
      return "--step-pause is the pause between a sweep's steps (--sweep)";
    }
    return "";
  }
  if (parsed.rateGiven) {
    return "--sweep gives each step its rate, and --rate the run one rate: give one of them";
  }
  if (parsed.countGiven) {
    return "--sweep ends each step at its time, and --count would end the run at a count: "
           "give one of them";
  }
  if (parsed.stepTimeGiven && parsed.duration > 0) {
    return "--step-time and --duration both give a sweep's step time: give one (with --sweep, "
           "--duration is each step's time, not the run's)";
  }
  if (plan.stepSeconds == 0) {
    return "--sweep needs each step's time: --step-time T, or --duration T, which with --sweep "
           "is each step's time";
  }
  const uint64_t numbers = streamNumbersBound(plan, parsed.parallel, parsed.kind, parsed.burst);
  if (numbers > kSweepNumbersBound) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "--sweep from %s to %s a second in %" PRIu32
                  " steps of %.9g s sends up to %" PRIu64
                  " numbers in each stream, past the %" PRIu64
                  " (2^28 - 4128768) below which a stream's numbers neither wrap nor come near "
                  "enough to the top of their 28 bits for capture-report to read the stream "
                  "and the next as one counter: shorter steps, fewer or slower ones, or more "
                  "senders (--parallel)",
                  rateText(plan.from).c_str(), rateText(plan.to).c_str(), plan.steps,
                  plan.stepSeconds, numbers, kSweepNumbersBound);
    return text;
  }
  return "";
}

}  // namespace

bool isHostName(std::string_view text) {
  if (!text.empty() && text.back() == '.') {
    text.remove_suffix(1);  // the root, as in "localhost."
  }
  if (text.empty() || text.size() > 253) {
    return false;
  }
  bool lastAllDigits = true;
  // The bound is <= so that a dot at the end still yields an empty last label: "a.." loses one dot
  // above, and the "a." left fails at start 2. After a last label that passes, end is the size, so
  // start goes beyond it and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    lastAllDigits = true;
    for (const char c : label) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) == 0 && c != '-') {
        return false;
      }
      lastAllDigits = lastAllDigits && std::isdigit(u) != 0;
    }
    start = end + 1;
  }
  return !lastAllDigits;
}

namespace {

// loadgen's options, a row each.
const optionRow<loadgenOptions> kOptions[] = {
    {"count", 'c', true,
     "a whole number of datagrams, 1 or more; k or K a thousand, M a million, as in 2M",
     [](std::string_view value, loadgenOptions& o) {
       o.countGiven = true;
       // 0 is refused because in count it stands for no limit; duration refuses 0 for the same
       // reason.
       return parseWholeAmount(value, o.count) && o.count > 0;
     }},
    {"rate", 'r', true,
     "datagrams a second, from 0 (as fast as possible) to 1000M; k or K a thousand, M a "
     "million, as in 50K",
     [](std::string_view value, loadgenOptions& o) {
       o.rateGiven = true;
       return parseAmount(value, o.rate) && o.rate <= 1e9;
     }},
    {"duration", 'd', true,
     "a time above 0 and at most 1000h: a number with ms, s, m (minutes) or h, seconds when "
     "bare, as in 500ms, 2s or 1m",
     [](std::string_view value, loadgenOptions& o) {
       return parseTime(value, o.duration) && o.duration > 0 && o.duration <= 1000 * 3600;
     }},
    {"size", 's', true, "bytes, from 0 to 65507; k or K a thousand, as in 1k",
     [](std::string_view value, loadgenOptions& o) {
       uint64_t bytes = 0;
       // Compared as 64 bits before the cast, so that a large value cannot wrap into the range
       // where size_t is narrower.
       const bool ok = parseWholeAmount(value, bytes) && bytes <= kMaxSize;
       o.size = static_cast<std::size_t>(bytes);
       return ok;
     }},
    {"stream", 0, true, "a stream from 0 to 15",
     [](std::string_view value, loadgenOptions& o) {
       o.streamGiven = true;
       return parseNumber(value, o.stream) && o.stream < kStreams;
     }},
    {"schedule", 0, true, "constant or poisson",
     [](std::string_view value, loadgenOptions& o) {
       return choose(value,
                     {{"constant", scheduleKind::constant}, {"poisson", scheduleKind::poisson}},
                     o.kind);
     }},
    {"burst", 0, true, "datagrams back to back, from 1 to 1M; k or K a thousand, M a million",
     [](std::string_view value, loadgenOptions& o) {
       return parseWholeAmount(value, o.burst) && o.burst >= 1 && o.burst <= 1'000'000;
     }},
    // Up to 2^53 - 1, which every JSON reader holds exactly.
    {"seed", 0, true, "a whole number from 0 to 9007199254740991",
     [](std::string_view value, loadgenOptions& o) {
       o.seedGiven = true;
       return parseNumber(value, o.seed) && o.seed < kSeedBound;
     }},
    {"tos", 0, true,
     "the type-of-service byte, from 0 to 255, decimal or 0x hex, as in 184 or 0xb8",
     [](std::string_view value, loadgenOptions& o) { return parseTos(value, o.tos); }},
    {"bind", 0, true,
     "an IPv4 address or a host name, and a port after a colon if wanted, as in 127.0.0.1:5000",
     [](std::string_view value, loadgenOptions& o) { return parseBind(value, o); }},
    {"format", 0, true, "text, json or ndjson",
     [](std::string_view value, loadgenOptions& o) {
       return choose(value,
                     {{"text", summaryFormat::text},
                      {"json", summaryFormat::json},
                      {"ndjson", summaryFormat::ndjson}},
                     o.format);
     }},
    {"parallel", 0, true, "a number of senders from 1 to 16",
     [](std::string_view value, loadgenOptions& o) {
       return parseNumber(value, o.parallel) && o.parallel >= 1 && o.parallel <= kMaxParallel;
     }},
    {"sweep", 0, true,
     "FROM:TO:STEPS, the rates of the first and the last step in datagrams a second (k or K a "
     "thousand, M a million), FROM above 0, TO above FROM and at most 1000M, and from 2 to "
     "1000 steps, as in 1k:10k:8",
     [](std::string_view value, loadgenOptions& o) { return parseSweep(value, o.sweep); }},
    {"spacing", 0, true, "geometric or linear",
     [](std::string_view value, loadgenOptions& o) {
       o.spacingGiven = true;
       return choose(value,
                     {{"geometric", sweepSpacing::geometric}, {"linear", sweepSpacing::linear}},
                     o.sweep.spacing);
     }},
    {"step-time", 0, true,
     "a time above 0 and at most 1000h: a number with ms, s, m (minutes) or h, seconds when "
     "bare, as in 500ms, 2s or 1m",
     [](std::string_view value, loadgenOptions& o) {
       o.stepTimeGiven = true;
       return parseTime(value, o.sweep.stepSeconds) && o.sweep.stepSeconds > 0 &&
              o.sweep.stepSeconds <= 1000 * 3600;
     }},
    {"step-pause", 0, true,
     "a time from 0 to 1000h: a number with ms, s, m (minutes) or h, seconds when bare, as in "
     "200ms",
     [](std::string_view value, loadgenOptions& o) {
       o.stepPauseGiven = true;
       return parseTime(value, o.sweep.pauseSeconds) && o.sweep.pauseSeconds <= 1000 * 3600;
     }},
    {"progress", 0, false, nullptr,
     [](std::string_view, loadgenOptions& o) { return o.progress = true; }},
    {"help", 'h', false, nullptr, [](std::string_view, loadgenOptions& o) { return o.help = true; },
     true},
    {"version", 0, false, nullptr,
     [](std::string_view, loadgenOptions& o) { return o.version = true; }, true},
};

}  // namespace

std::string parseLoadgenOptions(int argc, char** argv, loadgenOptions& parsed) {
  if (std::string error = readOptions<loadgenOptions>(argc, argv, kOptions, parsed);
      !error.empty() || parsed.help || parsed.version) {
    return error;
  }
  if (optind + 2 < argc) {
    return "unexpected argument " + quoted(argv[optind + 2]);
  }
  if (optind + 2 > argc) {
    return "expected an address and a port";
  }
  parsed.host = argv[optind];
  in_addr ignored{};
  if (inet_aton(parsed.host.c_str(), &ignored) == 0 && !isHostName(parsed.host)) {
    return "invalid address " + quoted(parsed.host) +
           " (an IPv4 address as in 127.0.0.1, or a host name as in localhost)";
  }
  if (!parseNumber(std::string_view(argv[optind + 1]), parsed.port) || parsed.port == 0) {
    return "invalid port " + quoted(argv[optind + 1]) + " (a number from 1 to 65535)";
  }
  if (parsed.rate == 0 && parsed.kind == scheduleKind::poisson) {
    return "--schedule poisson needs a rate above 0 (--rate)";
  }
  if (parsed.seedGiven && parsed.kind != scheduleKind::poisson) {
    return "--seed shapes poisson's gaps, and a constant schedule draws none (--schedule "
           "poisson)";
  }
  if (parsed.rate == 0 && parsed.burst > 1) {
    return "--burst needs a rate above 0 (--rate), which sets the bursts' mean period";
  }
  if (parsed.stream + parsed.parallel > kStreams) {
    return "--stream " + std::to_string(parsed.stream) + " --parallel " +
           std::to_string(parsed.parallel) + " needs streams " + std::to_string(parsed.stream) +
           " to " + std::to_string(parsed.stream + parsed.parallel - 1) +
           ", and the streams are 0 to 15 (each sender numbers a stream of its own)";
  }
  if (parsed.bindPort != 0 && parsed.bindPort + uint64_t{parsed.parallel} - 1 > 65535) {
    return "--bind port " + std::to_string(parsed.bindPort) + " --parallel " +
           std::to_string(parsed.parallel) + " needs ports " + std::to_string(parsed.bindPort) +
           " to " + std::to_string(parsed.bindPort + uint64_t{parsed.parallel} - 1) +
           ", past 65535 (each sender binds the next port)";
  }
  if (parsed.countGiven && parsed.count < parsed.parallel) {
    return "--count " + std::to_string(parsed.count) + " is fewer datagrams than the " +
           std::to_string(parsed.parallel) + " senders of --parallel (each sends at least one)";
  }
  if (parsed.sweep.steps != 0 && parsed.sweep.stepSeconds == 0) {
    parsed.sweep.stepSeconds = parsed.duration;  // with --sweep, --duration is each step's
  }
  if (std::string refusal = sweepRefusal(parsed); !refusal.empty()) {
    return refusal;
  }
  if (!parsed.countGiven && parsed.duration == 0 && parsed.sweep.steps == 0) {
    parsed.count = kDefaultCount;
  }
  return "";
}

std::span<const optionRow<loadgenOptions>> loadgenOptionRows() {
  return kOptions;
}
