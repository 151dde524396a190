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

// The seed's member: only poisson draws from it.
void appendSeed(std::string& json, const runFigures& run) {
  if (run.kind == scheduleKind::poisson) {
    append(json, "\"seed\": %" PRIu64 ", ", run.seed);
  } else {
    json += "\"seed\": null, ";
  }
}

// The members of what the datagrams were and the way they went: their size,
// the destination, the source (null without --bind) and the type of service.
// Addresses are numbers and dots (inet_ntoa's), nothing to escape.
void appendDatagramsWay(std::string& json, const runFigures& run) {
  append(json, "\"size_bytes\": %zu, ", run.size);
  append(json, "\"destination\": \"%s\", \"destination_port\": %u, ", run.destination.c_str(),
         static_cast<unsigned>(run.destinationPort));
  if (!run.source.empty()) {
    append(json, "\"source\": \"%s\", \"source_port\": %u, ", run.source.c_str(),
           static_cast<unsigned>(run.sourcePort));
  } else {
    json += "\"source\": null, \"source_port\": null, ";
  }
  append(json, "\"tos\": %d, ", run.tos);
}

}  // namespace

std::string sentOption(const runFigures& run) {
  if (!run.streamsSent.empty()) {
    std::string options;
    for (const auto& [stream, sent] : run.streamsSent) {
      options += options.empty() ? "--sent " : " --sent ";
      options += std::to_string(stream);
      options += '=';
      options += std::to_string(sent);
    }
    return options;
  }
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

runFigures wholeRun(const std::vector<runFigures>& senders) {
  runFigures total = senders.front();
  total.sent = 0;
  total.rate = 0;
  total.refused = 0;
  total.waited = false;
  total.cpu = -1;
  total.streamsSent.clear();
  for (const runFigures& one : senders) {
    total.sent += one.sent;
    total.rate += one.rate;
    total.refused += one.refused;
    total.waited = total.waited || one.waited;
    total.scheduleSeconds = std::max(total.scheduleSeconds, one.scheduleSeconds);
    total.lastSendSeconds = std::max(total.lastSendSeconds, one.lastSendSeconds);
    if (one.sent != 0 && (total.startUs == 0 || one.startUs < total.startUs)) {
      total.startUs = one.startUs;
    }
    if (one.sent != 0) {
      total.firstSendSeconds = std::min(total.firstSendSeconds, one.firstSendSeconds);
    }
    if (senders.size() > 1) {
      total.streamsSent.emplace_back(one.stream, one.sent);
    }
  }
  return total;
}

namespace {

// The summary's members without the braces; "stream" left out of the whole
// run's event lines.
std::string summaryMembers(const runFigures& run, bool withStream) {
  // Every value is a number, a fixed word or null: nothing to escape.
  std::string json;
  const std::optional<double> rate = ratePerSecond(run);
  append(json, "\"sent\": %" PRIu64 ", \"duration_s\": %.6f, ", run.sent, runSeconds(run));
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
  appendSeed(json, run);
  if (withStream) {
    append(json, "\"stream\": %" PRIu32 ", ", run.stream);
  }
  appendDatagramsWay(json, run);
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
  return json + "\"capture_report_sent\": \"" + sentOption(run) + "\"";
}

// A sender's members that the whole run lacks.
std::string cpuMember(const runFigures& run) {
  if (run.cpu < 0) {
    return "\"cpu\": null";
  }
  return "\"cpu\": " + std::to_string(run.cpu);
}

}  // namespace

std::string summaryJson(const runFigures& run) {
  std::string json = "{";
  json += summaryMembers(run, true);
  return json + "}\n";
}

std::string summaryJson(const runFigures& total, const std::vector<runFigures>& senders) {
  std::string json = "{";
  json += summaryMembers(total, true);
  json += ", \"parallel\": ";
  json += std::to_string(senders.size());
  json += ", \"streams\": [";
  for (std::size_t i = 0; i < senders.size(); ++i) {
    json += i == 0 ? "{" : ", {";
    json += summaryMembers(senders[i], true);
    json += ", ";
    json += cpuMember(senders[i]);
    json += '}';
  }
  return json + "]}\n";
}

std::string startEvent(const runFigures& run, bool withStream, uint64_t count, double duration,
                       uint32_t parallel) {
  std::string json = "{\"event\": \"start\", ";
  if (withStream) {
    append(json, "\"stream\": %" PRIu32 ", ", run.stream);
  }
  if (count != 0) {
    append(json, "\"count\": %" PRIu64 ", ", count);
  } else {
    json += "\"count\": null, ";
  }
  if (duration > 0) {
    append(json, "\"requested_duration_s\": %.6f, ", duration);
  } else {
    json += "\"requested_duration_s\": null, ";
  }
  if (run.rate > 0) {
    append(json, "\"requested_rate_per_s\": %.3f, ", run.rate);
  } else {
    json += "\"requested_rate_per_s\": null, ";
  }
  append(json, "\"schedule\": \"%s\", \"burst\": %" PRIu64 ", ", scheduleName(run.kind), run.burst);
  appendSeed(json, run);
  appendDatagramsWay(json, run);
  if (withStream) {
    return json + cpuMember(run) + "}\n";
  }
  return json + "\"parallel\": " + std::to_string(parallel) + "}\n";
}

std::string intervalEvent(const intervalFigures& figures, bool withStream, uint32_t stream) {
  std::string json = "{\"event\": \"interval\", ";
  if (withStream) {
    append(json, "\"stream\": %" PRIu32 ", ", stream);
  }
  append(json, "\"elapsed_s\": %.6f, \"sent\": %" PRIu64 ", \"interval_sent\": %" PRIu64 ", ",
         figures.elapsedSeconds, figures.sent, figures.intervalSent);
  if (figures.intervalSeconds > 0) {
    append(json, "\"rate_per_s\": %.3f, ",
           static_cast<double>(figures.intervalSent) / figures.intervalSeconds);
  } else {
    json += "\"rate_per_s\": null, ";
  }
  if (figures.behindNs >= 0) {
    append(json, "\"behind_schedule_s\": %.6f}\n", static_cast<double>(figures.behindNs) / 1e9);
  } else {
    json += "\"behind_schedule_s\": null}\n";
  }
  return json;
}

std::string endEvent(const runFigures& run, bool withStream) {
  std::string json = "{\"event\": \"end\", ";
  json += summaryMembers(run, withStream);
  if (withStream) {
    json += ", ";
    json += cpuMember(run);
  }
  return json + "}\n";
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
  if (!run.waited && run.streamsSent.empty()) {
    warning +=
        "; it never had to wait for its schedule, so that is as fast as it sends on one core "
        "(--parallel N sends from N)";
  } else if (!run.waited) {
    append(warning,
           "; it never had to wait for its schedule, so that is as fast as its %zu senders send",
           run.streamsSent.size());
  }
  return warning;
}
