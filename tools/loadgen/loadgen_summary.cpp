#include "loadgen_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "iso_time.h"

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

// The bit rate of the UDP payloads, as network tools quote it.
double payloadMegabits(double rate, const runFigures& run) {
  return rate * static_cast<double>(run.size) * 8 / 1e6;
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

double runSeconds(const runFigures& run) {
  if (run.rate <= 0) {
    return std::max(0.0, run.lastSendSeconds - run.firstSendSeconds);
  }
  return std::max(run.scheduleSeconds, run.lastSendSeconds);
}

std::optional<double> ratePerSecond(const runFigures& run) {
  const double seconds = runSeconds(run);
  if (run.sent == 0 || (run.rate <= 0 && run.sent == 1) || seconds <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(run.sent) / seconds;
}

std::optional<double> behindSchedule(const runFigures& run) {
  if (run.rate <= 0) {
    return std::nullopt;
  }
  const double seconds = runSeconds(run);
  return seconds > 0 ? 1 - run.scheduleSeconds / seconds : 0;
}

std::string summaryLine(const runFigures& run) {
  std::string line;
  append(line, "sent %" PRIu64 " %s in %.3f s", run.sent, run.sent == 1 ? "datagram" : "datagrams",
         runSeconds(run));
  if (const std::optional<double> rate = ratePerSecond(run)) {
    append(line, ": %.0f datagrams/s, %.3f Mbit/s of payload", *rate, payloadMegabits(*rate, run));
  }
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
    append(line, "; refused %" PRIu64 " %s: nothing listening on the port", run.refused,
           run.refused == 1 ? "time" : "times");
  }
  // What capture-report needs to count the losses after the last arrival.
  return line + "; capture-report " + sentOption(run) + "\n";
}

std::string summaryJson(const runFigures& run) {
  // Every value is a number, a fixed word or null: nothing to escape.
  std::string json;
  const std::optional<double> rate = ratePerSecond(run);
  append(json, "{\"sent\": %" PRIu64 ", \"duration_s\": %.6f, ", run.sent, runSeconds(run));
  if (rate) {
    append(json, "\"rate_per_s\": %.3f, ", *rate);
  } else {
    json += "\"rate_per_s\": null, ";
  }
  if (run.rate > 0) {
    append(json, "\"requested_rate_per_s\": %.3f, \"behind_schedule_ratio\": %.6f, ", run.rate,
           *behindSchedule(run));
  } else {
    json += "\"requested_rate_per_s\": null, \"behind_schedule_ratio\": null, ";
  }
  append(json, "\"as_fast_as_it_could\": %s, \"schedule\": \"%s\", \"burst\": %" PRIu64 ", ",
         run.waited ? "false" : "true", scheduleName(run.kind), run.burst);
  // Only poisson draws from the seed.
  if (run.kind == scheduleKind::poisson) {
    append(json, "\"seed\": %" PRIu64 ", ", run.seed);
  } else {
    json += "\"seed\": null, ";
  }
  append(json, "\"stream\": %" PRIu32 ", \"size_bytes\": %zu, ", run.stream, run.size);
  // Addresses are numbers and dots (inet_ntoa's), nothing to escape.
  append(json, "\"destination\": \"%s\", \"destination_port\": %u, ", run.destination.c_str(),
         static_cast<unsigned>(run.destinationPort));
  if (!run.source.empty()) {
    append(json, "\"source\": \"%s\", \"source_port\": %u, ", run.source.c_str(),
           static_cast<unsigned>(run.sourcePort));
  } else {
    json += "\"source\": null, \"source_port\": null, ";
  }
  append(json, "\"tos\": %d, ", run.tos);
  if (run.startUs != 0) {
    append(json, "\"start_us\": %" PRIu64 ", \"start_utc\": \"%s\", ", run.startUs,
           isoTime(run.startUs).c_str());
  } else {
    json += "\"start_us\": null, \"start_utc\": null, ";
  }
  if (rate) {
    append(json, "\"payload_mbit_per_s\": %.3f, ", payloadMegabits(*rate, run));
  } else {
    json += "\"payload_mbit_per_s\": null, ";
  }
  append(json, "\"refused\": %" PRIu64 ", ", run.refused);
  return json + "\"capture_report_sent\": \"" + sentOption(run) + "\"}\n";
}

std::string shortfallWarning(const runFigures& run) {
  // Compared as the schedule's share of the run, so that exactly 1 % behind
  // is not more than 1 %.
  const double seconds = runSeconds(run);
  if (run.rate <= 0 || seconds < 1 || run.scheduleSeconds >= 0.99 * seconds) {
    return "";
  }
  std::string warning;
  append(warning, "ended %.1f%% behind its schedule: %.0f datagrams/s, %.0f requested",
         *behindSchedule(run) * 100, ratePerSecond(run).value_or(0), run.rate);
  if (!run.waited) {
    warning +=
        "; it never had to wait for its schedule, so that is as fast as it sends on one core "
        "(several loadgens with --stream go further)";
  }
  return warning;
}
