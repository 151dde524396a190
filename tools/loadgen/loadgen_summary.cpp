/*
 * Turns the figures of a run, of its senders and of a sweep's steps into text: a line for people,
 * JSON documents, event lines and warnings. Senders' figures are first merged by wholeRun, and
 * stepTotal reuses it for one step of a sweep. The text and the JSON then take their times and
 * rates from the same functions, runSeconds and ratePerSecond, so the two forms agree. Helpers
 * that write JSON members leave out the braces, and their callers add these and the commas between
 * the parts. Nothing is kept between calls: a string is built, returned and forgotten.
 */
#include "loadgen_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "iso_time.h"

namespace {

// Adds one formatted piece to the end of text. The buffer bounds a single piece and not the whole
// string: a piece longer than 511 bytes is cut there, so longer text is put together from several
// calls or joined with +=. The attribute lets the compiler check the arguments against the format.
[[gnu::format(printf, 2, 3)]] void append(std::string& text, const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (n > 0) {
    // vsnprintf returns the length the full text would have had, which may exceed the buffer.
    // Without the min, append would read past the buffer's end; the 1 leaves out the terminating
    // zero.
    text.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
  }
}

// The bit rate of the UDP payloads, as network tools quote it.
double payloadMegabits(double rate, const runFigures& run) {
  // 20,000 datagrams a second of 34 bytes make 20,000 * 34 * 8 / 1e6 = 5.44 Mbit/s; the IP and UDP
  // headers are not counted.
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
  // The port is tied to the address: without a source address both members are null, whatever
  // sourcePort holds.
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
  // Only wholeRun fills streamsSent, and only for more than one sender, so a single sender's total
  // takes the short form below.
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

// Paced, the schedule's last period counts as part of the run. 1,000 datagrams at a constant
// 1,000/s have the last one due at 0.999 s and a schedule of 1 s, so a run on time gives 1,000/s
// and not 1,001.
double runSeconds(const runFigures& run) {
  if (run.rate <= 0) {
    return std::max(0.0, run.lastSendSeconds - run.firstSendSeconds);
  }
  return std::max(run.scheduleSeconds, run.lastSendSeconds);
}

std::optional<double> ratePerSecond(const runFigures& run) {
  const double seconds = runSeconds(run);
  // One datagram sent unpaced has no gap to measure, while one sent paced still has its schedule's
  // period. The test on seconds keeps an infinite quotient out of the text and the JSON, which has
  // no way to write it.
  if (run.sent == 0 || (run.rate <= 0 && run.sent == 1) || seconds <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(run.sent) / seconds;
}

// Holds a value whenever the rate is above 0, which is what lets callers that have checked the
// rate dereference the result at once.
std::optional<double> behindSchedule(const runFigures& run) {
  if (run.rate <= 0) {
    return std::nullopt;
  }
  const double seconds = runSeconds(run);
  // A run of no length counts as on time; dividing would give 0 / 0.
  return seconds > 0 ? 1 - run.scheduleSeconds / seconds : 0;
}

std::string summaryLine(const runFigures& run) {
  std::string line;
  append(line, "sent %" PRIu64 " %s in %.3f s", run.sent, run.sent == 1 ? "datagram" : "datagrams",
         runSeconds(run));
  // When there is no rate to give, the line goes straight from the time to the notes after it.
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

// Needs at least one sender, since front() of an empty vector is undefined. What the senders are
// taken to share (size, destination, schedule kind, burst, type of service) and the first one's
// seed and stream come with the copy; the sums are then reset so that the first sender is not
// counted twice.
runFigures wholeRun(const std::vector<runFigures>& senders) {
  runFigures total = senders.front();
  total.sent = 0;
  total.rate = 0;
  total.refused = 0;
  total.waited = false;
  // The total belongs to no one CPU, so the first sender's must not stay in it.
  total.cpu = -1;
  total.streamsSent.clear();
  for (const runFigures& one : senders) {
    total.sent += one.sent;
    total.rate += one.rate;
    total.refused += one.refused;
    total.waited = total.waited || one.waited;
    // The two maxima need no reset: they start from the first sender's own values, and meeting
    // these again in the loop changes nothing.
    total.scheduleSeconds = std::max(total.scheduleSeconds, one.scheduleSeconds);
    total.lastSendSeconds = std::max(total.lastSendSeconds, one.lastSendSeconds);
    // A startUs of 0 means that none was sent, so it is replaced and not compared as the earliest
    // time. With a first sender that sent nothing and a second that started at 5000, the total
    // becomes 5000.
    if (one.sent != 0 && (total.startUs == 0 || one.startUs < total.startUs)) {
      total.startUs = one.startUs;
    }
    if (one.sent != 0) {
      total.firstSendSeconds = std::min(total.firstSendSeconds, one.firstSendSeconds);
    }
    // Left empty for one sender, so that sentOption uses its stream and count, and
    // shortfallWarning words its advice for a single sender.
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
    // The dereference relies on the test above: behindSchedule is empty only when the rate is not
    // above 0.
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
    // The string that isoTime returns lives until the end of this statement, so its c_str() is
    // valid during the call.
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
  // The last member carries no comma after it, so whatever a caller adds must begin with one. The
  // option text grows with the number of streams and is therefore joined here, not passed through
  // append's fixed buffer.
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

std::string summaryJson(const runFigures& total, const std::vector<runFigures>& senders,
                        const std::string& tail) {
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
  // The tail follows the closed array directly, so it must be empty or start with a comma, as
  // sweepMembers does.
  return json + "]" + tail + "}\n";
}

std::string startEvent(const runFigures& run, bool withStream, uint64_t count, double duration,
                       uint32_t parallel, const sweepPlan* sweep) {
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
  // A sender's event ends with its CPU; the number of senders and the sweep's plan belong to the
  // whole run's event only.
  if (withStream) {
    return json + cpuMember(run) + "}\n";
  }
  json += "\"parallel\": " + std::to_string(parallel);
  if (sweep != nullptr) {
    json += ", \"sweep\": " + sweepJson(*sweep);
  }
  return json + "}\n";
}

std::string intervalEvent(const intervalFigures& figures, bool withStream, uint32_t stream) {
  std::string json = "{\"event\": \"interval\", ";
  if (withStream) {
    append(json, "\"stream\": %" PRIu32 ", ", stream);
  }
  append(json, "\"elapsed_s\": %.6f, \"sent\": %" PRIu64 ", \"interval_sent\": %" PRIu64 ", ",
         figures.elapsedSeconds, figures.sent, figures.intervalSent);
  // The rate is that of the last interval and not the average since the start; an interval of no
  // length has none.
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

std::string endEvent(const runFigures& run, bool withStream, const std::string& tail) {
  std::string json = "{\"event\": \"end\", ";
  json += summaryMembers(run, withStream);
  if (withStream) {
    json += ", ";
    json += cpuMember(run);
  }
  return json + tail + "}\n";
}

std::string shortfallWarning(const runFigures& run) {
  // Compared as the schedule's share of the run, so that exactly 1 % behind
  // is not more than 1 %.
  const double seconds = runSeconds(run);
  // A run of 9,000 datagrams asked at 1,000/s has a schedule of 9 s; if it took 10 s, 9 is below
  // 9.9 and the warning reads 10.0% behind, 900 datagrams/s, 1000 requested. Past this line the
  // rate is above 0, so behindSchedule has a value.
  if (run.rate <= 0 || seconds < 1 || run.scheduleSeconds >= 0.99 * seconds) {
    return "";
  }
  std::string warning;
  append(warning, "ended %.1f%% behind its schedule: %.0f datagrams/s, %.0f requested",
         *behindSchedule(run) * 100, ratePerSecond(run).value_or(0), run.rate);
  // The advice to use more senders is given only when the schedule never made the run wait. In a
  // total, one sender that waited is enough to leave it out.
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

// The step needs at least one part, as wholeRun does.
runFigures stepTotal(const sweepStep& step) {
  std::vector<runFigures> parts;
  for (const stepPart& part : step.parts) {
    parts.push_back(part.figures);
  }
  runFigures total = wholeRun(parts);
  // Puts the rate asked for the step in place of the sum of the shares, so that rounding in that
  // sum does not show.
  total.rate = step.rate;
  return total;
}

namespace {

// What the step's senders sent, and what their schedules made due in the
// time each took: a sender's schedule of n datagrams takes scheduleSeconds,
// so in runSeconds it made n * runSeconds / scheduleSeconds due.
std::pair<double, double> sentAndDue(const sweepStep& step) {
  double sent = 0;
  double due = 0;
  for (const stepPart& part : step.parts) {
    const runFigures& one = part.figures;
    // A sender that sent nothing adds to neither sum, and the test also keeps the division below
    // from a schedule of length 0.
    if (one.sent != 0 && one.scheduleSeconds > 0) {
      sent += static_cast<double>(one.sent);
      // 900 datagrams with a schedule of 0.9 s, sent in 1 s, had 900 * 1 / 0.9 = 1,000 due. With a
      // second sender that sent 1,000 on time, the step has 1,900 sent of 2,000 due: 5 % behind.
      due += static_cast<double>(one.sent) * runSeconds(one) / one.scheduleSeconds;
    }
  }
  return {sent, due};
}

}  // namespace

double stepBehind(const sweepStep& step) {
  const auto [sent, due] = sentAndDue(step);
  return due > 0 ? 1 - sent / due : 0;
}

bool fellShort(const sweepStep& step) {
  // Compared as the shortfall warning compares, so that exactly 1 % behind is
  // not more than 1 %.
  const auto [sent, due] = sentAndDue(step);
  // With nothing sent both sums are 0, and 0 < 0 is false: such a step does not count as short.
  return sent < 0.99 * due;
}

std::string sweepJson(const sweepPlan& plan) {
  std::string json;
  append(json,
         "{\"from_per_s\": %.3f, \"to_per_s\": %.3f, \"steps\": %" PRIu32
         ", \"spacing\": \"%s\", \"step_s\": %.6f, \"pause_s\": %.6f}",
         plan.from, plan.to, plan.steps,
         plan.spacing == sweepSpacing::geometric ? "geometric" : "linear", plan.stepSeconds,
         plan.pauseSeconds);
  return json;
}

namespace {

// The members of a step's object or event, without the braces.
std::string stepMembers(const sweepStep& step) {
  const runFigures total = stepTotal(step);
  std::string json;
  append(json, "\"step\": %" PRIu32 ", \"requested_rate_per_s\": %.3f, ", step.number, step.rate);
  if (const std::optional<double> rate = ratePerSecond(total)) {
    append(json, "\"rate_per_s\": %.3f, ", *rate);
  } else {
    json += "\"rate_per_s\": null, ";
  }
  append(json, "\"sent\": %" PRIu64 ", \"duration_s\": %.6f, ", total.sent, runSeconds(total));
  if (total.startUs != 0) {
    append(json, "\"start_us\": %" PRIu64 ", ", total.startUs);
  } else {
    json += "\"start_us\": null, ";
  }
  // The ratio comes from stepBehind and not from behindSchedule(total), because the total keeps
  // only the longest schedule and the latest send. With schedules of 0.9 s and 1 s, both sent in 1
  // s, the total would look on time although the first sender is 10 % behind.
  append(json,
         "\"behind_schedule_ratio\": %.6f, \"fell_short\": %s, \"cut_short\": %s, "
         "\"streams\": [",
         stepBehind(step), fellShort(step) ? "true" : "false", step.cutShort ? "true" : "false");
  for (std::size_t i = 0; i < step.parts.size(); ++i) {
    const stepPart& part = step.parts[i];
    append(json, "%s{\"stream\": %" PRIu32 ", \"first\": %" PRIu64 ", \"sent\": %" PRIu64 ", ",
           i == 0 ? "" : ", ", part.figures.stream, part.first, part.figures.sent);
    if (const std::optional<double> rate = ratePerSecond(part.figures)) {
      append(json, "\"rate_per_s\": %.3f}", *rate);
    } else {
      json += "\"rate_per_s\": null}";
    }
  }
  return json + "]";
}

}  // namespace

// Ends without a line feed, unlike stepEvent, since the object is placed inside an array.
std::string stepJson(const sweepStep& step) {
  std::string json = "{";
  json += stepMembers(step);
  return json + "}";
}

std::string stepEvent(const sweepStep& step) {
  std::string json = "{\"event\": \"step\", ";
  json += stepMembers(step);
  return json + "}\n";
}

std::string sweepMembers(const sweepPlan& plan, const std::vector<sweepStep>& steps) {
  // The leading comma lets the result serve as the tail of summaryJson and endEvent, which add it
  // after their own last member.
  std::string json = ", \"sweep\": ";
  json += sweepJson(plan);
  json += ", \"steps\": [";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    json += i == 0 ? "" : ", ";
    json += stepJson(steps[i]);
  }
  return json + "]";
}

std::string stepLine(const sweepStep& step, uint32_t steps) {
  const runFigures total = stepTotal(step);
  std::string line;
  append(line, "step %" PRIu32 " of %" PRIu32 ": asked %.1f/s, ", step.number, steps, step.rate);
  if (const std::optional<double> rate = ratePerSecond(total)) {
    append(line, "sent %.1f/s, ", *rate);
  }
  append(line, "%" PRIu64 " %s in %.3f s; %s", total.sent,
         total.sent == 1 ? "datagram" : "datagrams", runSeconds(total),
         step.parts.size() == 1 ? "stream" : "streams");
  // Each stream's range as capture-report writes one: K=FIRST+N.
  for (const stepPart& part : step.parts) {
    // A part of stream 2 with first 1000 and 500 sent is written as 2=1000+500.
    append(line, " %" PRIu32 "=%" PRIu64 "+%" PRIu64, part.figures.stream, part.first,
           part.figures.sent);
  }
  if (step.cutShort) {
    line += "; cut short by Ctrl-C";
  }
  if (fellShort(step)) {
    append(line, "; SENDER FELL SHORT: %.1f%% behind its schedule", stepBehind(step) * 100);
  }
  return line + "\n";
}

std::string sweepShortfallWarning(const std::vector<sweepStep>& steps, uint32_t senders) {
  // Holds pointers into steps, which stay valid because the vector is not changed here.
  std::vector<const sweepStep*> short_;
  const sweepStep* worst = nullptr;
  for (const sweepStep& step : steps) {
    if (fellShort(step)) {
      short_.push_back(&step);
      // The strict comparison keeps the earlier step when two are equally far behind.
      if (worst == nullptr || stepBehind(step) > stepBehind(*worst)) {
        worst = &step;
      }
    }
  }
  if (worst == nullptr) {
    return "";
  }
  std::string warning;
  // The bracket opened here is closed after the list. Three short steps of eight read "3 of 8
  // steps fell more than 1% behind their schedule (steps 6, 7, 8)", and a single one reads "(step
  // 6)".
  append(warning, "%zu of %zu %s fell more than 1%% behind %s schedule (step", short_.size(),
         steps.size(), steps.size() == 1 ? "step" : "steps", short_.size() == 1 ? "its" : "their");
  // The first ten by number, then how many more.
  for (std::size_t i = 0; i < short_.size() && i < 10; ++i) {
    append(warning, "%s %" PRIu32, i == 0 ? (short_.size() == 1 ? "" : "s") : ",",
           short_[i]->number);
  }
  if (short_.size() > 10) {
    append(warning, " and %zu more", short_.size() - 10);
  }
  const runFigures total = stepTotal(*worst);
  append(warning, "), the most step %" PRIu32 ": %.1f%% behind, %.0f datagrams/s, %.0f requested",
         worst->number, stepBehind(*worst) * 100, ratePerSecond(total).value_or(0), worst->rate);
  // Judged on the worst step alone; the other short steps may have waited or not.
  if (!total.waited) {
    warning += senders == 1
                   ? "; it never had to wait for its schedule in that step, so that is as fast as "
                     "it sends on one core (--parallel N sends from N)"
                   : "; it never had to wait for its schedule in that step, so that is as fast as "
                     "its senders send";
  }
  return warning;
}
