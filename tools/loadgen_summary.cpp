#include "loadgen_summary.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

[[gnu::format(printf, 2, 3)]] void append(std::string& text, const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (n > 0) {
    text.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
  }
}

double achievedRate(const runFigures& run) {
  return run.seconds > 0 ? static_cast<double>(run.sent) / run.seconds : 0.0;
}

// The bit rate of the UDP payloads, as network tools quote it.
double payloadMegabits(const runFigures& run) {
  return achievedRate(run) * static_cast<double>(run.size) * 8 / 1e6;
}

const char* scheduleName(scheduleKind kind) {
  return kind == scheduleKind::poisson ? "poisson" : "constant";
}

}  // namespace

std::string sentOption(const runFigures& run) {
  std::string option = "--sent ";
  if (run.stream != 0) {
    option += std::to_string(run.stream) + "=";
  }
  return option + std::to_string(run.sent);
}

double behindSchedule(const runFigures& run) {
  if (run.rate <= 0 || run.sendingSeconds <= 0 || run.scheduledSeconds >= run.sendingSeconds) {
    return 0;
  }
  return 1 - run.scheduledSeconds / run.sendingSeconds;
}

std::string summaryLine(const runFigures& run) {
  std::string line;
  append(line, "sent %" PRIu64 " datagrams in %.3f s: %.0f datagrams/s, %.3f Mbit/s of payload",
         run.sent, run.seconds, achievedRate(run), payloadMegabits(run));
  if (run.rate > 0) {
    append(line, " (requested %.0f", run.rate);
    if (run.kind == scheduleKind::poisson) {
      append(line, "; poisson, seed %" PRIu64, run.seed);
    }
    if (run.burst > 1) {
      append(line, "; bursts of %" PRIu64, run.burst);
    }
    line += ")";
  }
  if (run.refused != 0) {
    // Each refusal is the kernel's report that an earlier datagram found no
    // socket on the port: a lower bound of what was lost.
    append(line, "; refused %" PRIu64 " times: nothing listening on the port", run.refused);
  }
  // What capture-report needs to count the losses after the last arrival.
  return line + "; capture-report " + sentOption(run) + "\n";
}

std::string summaryJson(const runFigures& run) {
  // Every value is a number, a fixed word or null: nothing to escape.
  std::string json;
  append(json, "{\"sent\": %" PRIu64 ", \"duration_s\": %.6f, \"rate_per_s\": %.3f, ", run.sent,
         run.seconds, achievedRate(run));
  if (run.rate > 0) {
    append(json, "\"requested_rate_per_s\": %.3f, \"behind_schedule_ratio\": %.6f, ", run.rate,
           behindSchedule(run));
  } else {
    json += "\"requested_rate_per_s\": null, \"behind_schedule_ratio\": null, ";
  }
  append(json,
         "\"as_fast_as_it_could\": %s, \"schedule\": \"%s\", \"burst\": %" PRIu64
         ", \"seed\": %" PRIu64 ", \"stream\": %" PRIu32 ", \"size_bytes\": %zu, ",
         run.waited ? "false" : "true", scheduleName(run.kind), run.burst, run.seed, run.stream,
         run.size);
  append(json, "\"payload_mbit_per_s\": %.3f, \"refused\": %" PRIu64 ", ", payloadMegabits(run),
         run.refused);
  return json + "\"capture_report_sent\": \"" + sentOption(run) + "\"}\n";
}

std::string shortfallWarning(const runFigures& run) {
  // Compared as the schedule's share of the run, so that exactly 1 % behind
  // is not more than 1 %.
  if (run.rate <= 0 || run.seconds < 1 || run.scheduledSeconds >= 0.99 * run.sendingSeconds) {
    return "";
  }
  const double behind = behindSchedule(run);
  std::string warning;
  append(warning, "sent %.1f%% below the requested rate: %.0f datagrams/s of %.0f", behind * 100,
         run.rate * (1 - behind), run.rate);
  if (!run.waited) {
    warning +=
        "; it never had to wait for its schedule, so that is as fast as it sends on one core "
        "(several loadgens with --stream go further)";
  }
  return warning;
}
