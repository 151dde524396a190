/*
 * Checks a sweep summary's JSON from the top down and builds the plan step by step, so a caller
 * gets either a whole plan or null and one reason. The small readers return that reason as text,
 * empty for success, and each later check of a step runs only while it is still empty. A step's
 * numbers and flags are read before its streams, whose checks depend on them. The next number due
 * on each stream is carried from step to step to prove that the numbering has no gap.
 */
#include "sweep_summary.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "capture_names.h"
#include "sequence_numbers.h"

namespace {

using nlohmann::json;

// Why a member is not what the summary holds there; empty when it is.
std::string countAt(const json& object, const char* key, uint64_t& value) {
  const auto at = object.find(key);
  if (at == object.end()) {
    return std::string("no \"") + key + "\"";
  }
  // The parser stores a whole number as unsigned, a negative one as signed. 3.0, or a number too
  // large for 64 bits, becomes floating point and is refused here.
  if (!at->is_number_unsigned() && !(at->is_number_integer() && at->get<int64_t>() >= 0)) {
    return std::string("\"") + key + "\" is not a count";
  }
  value = at->get<uint64_t>();
  return "";
}

// As with countAt, value is written only when the returned reason is empty.
std::string rateAt(const json& object, const char* key, double& value) {
  const auto at = object.find(key);
  if (at == object.end()) {
    return std::string("no \"") + key + "\"";
  }
  // Both limits are excluded, and the negated comparisons would refuse a NaN too.
  if (!at->is_number() || !(at->get<double>() > 0) || !(at->get<double>() < 1e12)) {
    return std::string("\"") + key + "\" is not a rate above 0";
  }
  value = at->get<double>();
  return "";
}

// One step's streams into step; empty when they hold together.
std::string readStreams(const json& streams, plannedStep& step) {
  // A step that Ctrl-C cut short may list a sender that had not begun it yet:
  // none of its numbers, where its stream stood.
  if (!streams.is_array() || streams.empty()) {
    return "\"streams\" is not a list of the step's streams";
  }
  uint64_t sum = 0;
  // One bit for each stream id. The range check on id comes before the shifts, which keeps them
  // within the 32 bits.
  uint32_t seen = 0;
  for (const json& s : streams) {
    if (!s.is_object()) {
      return "an element of \"streams\" is not an object";
    }
    uint64_t id = 0, first = 0, sent = 0;
    for (const auto& [key, value] :
         {std::pair{"stream", &id}, std::pair{"first", &first}, std::pair{"sent", &sent}}) {
      if (std::string why = countAt(s, key, *value); !why.empty()) {
        return "a stream's " + why;
      }
    }
    if (id >= kStreams) {
      return "stream " + std::to_string(id) + " is not a stream from 0 to 15";
    }
    if ((seen >> id & 1) != 0) {
      return "stream " + std::to_string(id) + " is there twice";
    }
    seen |= uint32_t{1} << id;
    // Relies on the caller having set cutShort before this call.
    if (sent == 0 && !step.cutShort) {
      return "stream " + std::to_string(id) + " sent 0, and the step was not cut short";
    }
    // first is tested before the subtraction, which could otherwise wrap, and first + sent is
    // never formed, since a huge sent could overflow it. With 28 bits, a stream beginning at
    // 268435455 may send 1 but not 2.
    if (first >= kSequencesPerStream || sent > kSequencesPerStream - first) {
      return "stream " + std::to_string(id) + "'s numbers, " + std::to_string(first) + " and " +
             std::to_string(sent) + " more, run past its 28 bits";
    }
    step.streams.push_back({static_cast<uint32_t>(id), static_cast<uint32_t>(first), sent});
    sum += sent;
  }
  if (sum != step.sent) {
    return "its streams sent " + std::to_string(sum) + ", not its \"sent\", " +
           std::to_string(step.sent);
  }
  return "";
}

}  // namespace

bool sweepSummaryAvailable() {
  return true;
}

std::shared_ptr<sweepSummary> parseSweepSummary(const std::string& text, std::string& error) {
  // With exceptions turned off, bad JSON comes back as a discarded value.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    error = "not JSON";
    return nullptr;
  }
  // contains must come before the [] lookup: on a const object, [] with an absent key is
  // undefined.
  if (!document.is_object() || !document.contains("sweep") || !document["sweep"].is_object()) {
    error = "no \"sweep\": not loadgen's summary of a sweep (loadgen --sweep --format json)";
    return nullptr;
  }
  const auto steps = document.find("steps");
  if (steps == document.end() || !steps->is_array() || steps->empty()) {
    error = "no \"steps\" list, or an empty one";
    return nullptr;
  }
  if (steps->size() > kMaxSweepSteps) {
    error = std::to_string(steps->size()) + " steps, more than the " +
            std::to_string(kMaxSweepSteps) + " of any sweep of loadgen's";
    return nullptr;
  }
  // Runs only when the sweep gives a readable count; without one the list stands by itself. A
  // count of 12 with 5 steps listed passes, 5 with 12 listed does not.
  if (uint64_t count = 0;
      countAt(document["sweep"], "steps", count).empty() && count < steps->size()) {
    // Fewer is a sweep that Ctrl-C ended: it lists the steps it sent.
    error = "\"sweep\" says " + std::to_string(count) + " steps, and \"steps\" holds " +
            std::to_string(steps->size());
    return nullptr;
  }
  auto plan = std::make_shared<sweepSummary>();
  if (const auto schedule = document.find("schedule"); schedule != document.end()) {
    plan->poisson = *schedule == "poisson";
  }
  // Where each stream's next step must begin: its numbers run on without a gap.
  std::map<uint32_t, uint64_t> next;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const json& s = (*steps)[i];
    const std::string where = "step " + std::to_string(i + 1) + ": ";
    if (!s.is_object()) {
      error = where + "not an object";
      return nullptr;
    }
    plannedStep step;
    // The first failure is the one reported, and it keeps later checks from using a number that
    // was not read.
    std::string why = countAt(s, "step", step.number);
    if (why.empty() && step.number != i + 1) {
      why = "\"step\" is " + std::to_string(step.number) + ", out of order";
    }
    if (why.empty()) {
      why = rateAt(s, "requested_rate_per_s", step.requestedRate);
    }
    // Equal rates are refused too. The test of i keeps back() off an empty list.
    if (why.empty() && i != 0 && !(step.requestedRate > plan->steps.back().requestedRate)) {
      why = "its rate asked is not above the step before's: the steps must rise";
    }
    if (why.empty()) {
      why = rateAt(s, "rate_per_s", step.summaryRate);
    }
    if (why.empty()) {
      why = countAt(s, "sent", step.sent);
    }
    if (why.empty() && step.sent == 0) {
      why = "\"sent\" is 0";
    }
    if (why.empty()) {
      const auto shortAt = s.find("fell_short");
      if (shortAt == s.end() || !shortAt->is_boolean()) {
        why = "no \"fell_short\" true or false";
      } else {
        step.fellShort = shortAt->get<bool>();
      }
    }
    // Optional, unlike "fell_short": when absent, cutShort keeps its default.
    if (const auto cutAt = s.find("cut_short"); why.empty() && cutAt != s.end()) {
      if (!cutAt->is_boolean()) {
        why = "\"cut_short\" is not true or false";
      } else if (cutAt->get<bool>() && i + 1 != steps->size()) {
        why = "cut short, and not the last step: Ctrl-C ends a sweep in its last";
      } else {
        step.cutShort = cutAt->get<bool>();
      }
    }
    if (why.empty()) {
      why = s.contains("streams") ? readStreams(s["streams"], step) : "no \"streams\"";
    }
    for (const stepRange& range : step.streams) {
      if (!why.empty()) {
        break;
      }
      // A stream's first appearance may begin anywhere, and one that sits out a step is held to
      // the end of its last one. After first 100 and count 50 it must begin at 150, even in a
      // cut-short step where it sent 0.
      const auto before = next.find(range.stream);
      if (before != next.end() && before->second != range.first) {
        why = "stream " + std::to_string(range.stream) + " begins at " +
              std::to_string(range.first) + ", not where its step before ended (" +
              std::to_string(before->second) + "): the steps' numbers must run on";
      }
      next[range.stream] = uint64_t{range.first} + range.count;
    }
    if (!why.empty()) {
      error = where + why;
      return nullptr;
    }
    plan->steps.push_back(std::move(step));
  }
  return plan;
}

std::shared_ptr<sweepSummary> readSweepSummary(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail state of text, not of in, so it goes on to the parser and is
  // refused as "not JSON".
  if (in) {
    text << in.rdbuf();
  }
  if (!in || in.bad()) {
    error = "--steps " + shownName(path) + ": cannot read it: " + std::strerror(errno);
    return nullptr;
  }
  std::shared_ptr<sweepSummary> plan = parseSweepSummary(text.str(), error);
  if (!plan) {
    error = "--steps " + shownName(path) + ": " + error;
    return nullptr;
  }
  // Set only here, since parseSweepSummary sees the text and not its path.
  plan->file = path;
  return plan;
}
