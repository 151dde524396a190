// Small captures of rate sweeps and loadgen's JSON summary of each, made to
// order: each step's rate asked, each stream's count and the rate it was
// really sent at, the numbers lost, duplicated or delayed, and whether the
// summary says that the sender fell short. Shared by the sweep's tests, the
// man pages' and the metrics formats'.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One stream's part of a step.
struct stepStream {
  uint32_t stream = 0;
  uint64_t count = 0;
  uint64_t gapUs = 1000;  // between its send times: 1e6 / gapUs a second
};

struct plannedSweepStep {
  double asked = 0;  // the rate asked, the step's total
  std::vector<stepStream> streams;
  std::set<std::pair<uint32_t, uint64_t>> lost;        // (stream, index in the step)
  std::set<std::pair<uint32_t, uint64_t>> duplicated;  // arrive twice
  bool fellShort = false;                              // the summary's fell_short
  // The delay of a stream's datagram by its index in the step.
  std::function<int64_t(uint32_t, uint64_t)> delayUs = [](uint32_t, uint64_t) { return 30; };
  // Time added to its send time, a sender's stall.
  std::function<uint64_t(uint32_t, uint64_t)> stallUs = [](uint32_t, uint64_t) { return 0; };
};

struct sweepCapture {
  std::string csv;
  nlohmann::json summary;
  // Each step's first copies as the generator made them: (send, receive) by stream.
  std::vector<std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>>> arrived;
};

inline constexpr uint64_t kSweepStartUs = 1'797'960'878'000'000;

// A step with every stream of counts, sent at the gap asked for.
inline plannedSweepStep evenStep(double asked, std::vector<uint64_t> counts) {
  plannedSweepStep step;
  step.asked = asked;
  for (uint32_t id = 0; id < counts.size(); ++id) {
    const double share = asked / static_cast<double>(counts.size());
    step.streams.push_back({id, counts[id], static_cast<uint64_t>(1e6 / share)});
  }
  return step;
}

inline sweepCapture makeSweep(const std::vector<plannedSweepStep>& steps) {
  sweepCapture made;
  std::vector<std::pair<uint64_t, std::string>> lines;
  std::map<uint32_t, uint64_t> next;  // each stream's next number
  uint64_t start = kSweepStartUs;
  nlohmann::json listed = nlohmann::json::array();
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const plannedSweepStep& step = steps[k];
    nlohmann::json streams = nlohmann::json::array();
    uint64_t sent = 0, lengthUs = 0;
    double rate = 0;
    made.arrived.emplace_back();
    for (const stepStream& s : step.streams) {
      const uint64_t first = next[s.stream];
      for (uint64_t i = 0; i < s.count; ++i) {
        if (step.lost.contains({s.stream, i})) {
          continue;
        }
        const uint64_t send = start + i * s.gapUs + s.stream + step.stallUs(s.stream, i);
        const uint64_t receive = send + static_cast<uint64_t>(step.delayUs(s.stream, i));
        const std::string line = std::to_string(uint64_t{s.stream} << 28 | (first + i)) + "," +
                                 std::to_string(send) + "," + std::to_string(receive) + "\n";
        lines.emplace_back(receive, line);
        if (step.duplicated.contains({s.stream, i})) {
          lines.emplace_back(receive + 1, line.substr(0, line.rfind(',')) + "," +
                                              std::to_string(receive + 1) + "\n");
        }
        made.arrived.back()[s.stream].emplace_back(send, receive);
      }
      const double streamRate = 1e6 / static_cast<double>(s.gapUs);
      streams.push_back(
          {{"stream", s.stream}, {"first", first}, {"sent", s.count}, {"rate_per_s", streamRate}});
      next[s.stream] = first + s.count;
      sent += s.count;
      rate += streamRate;
      lengthUs = std::max(lengthUs, s.count * s.gapUs);
    }
    listed.push_back({{"step", k + 1},
                      {"requested_rate_per_s", step.asked},
                      {"rate_per_s", rate},
                      {"sent", sent},
                      {"duration_s", static_cast<double>(lengthUs) / 1e6},
                      {"start_us", start},
                      {"behind_schedule_ratio", rate < step.asked ? 1 - rate / step.asked : 0.0},
                      {"fell_short", step.fellShort},
                      {"streams", streams}});
    start += lengthUs + 200'000;
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, line] : lines) {
    made.csv += line;
  }
  made.summary = {{"sweep",
                   {{"from_per_s", steps.front().asked},
                    {"to_per_s", steps.back().asked},
                    {"steps", steps.size()},
                    {"spacing", "geometric"},
                    {"step_s", 0.1},
                    {"pause_s", 0.2}}},
                  {"steps", listed}};
  return made;
}

// Four steps of two streams, 1000/s to 8000/s, the third of which loses
// five numbers of stream 1 and the fourth none; the fourth's sender fell
// short in its send times.
inline sweepCapture lossyThirdStep() {
  std::vector<plannedSweepStep> steps = {evenStep(1000, {50, 50}), evenStep(2000, {100, 100}),
                                         evenStep(4000, {200, 200}), evenStep(8000, {400, 400})};
  for (uint64_t i = 10; i < 15; ++i) {
    steps[2].lost.insert({1, i});
  }
  for (stepStream& s : steps[3].streams) {
    s.gapUs = 300;  // 3333/s a stream where 4000 was asked
  }
  return makeSweep(steps);
}
