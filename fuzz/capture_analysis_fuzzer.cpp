// Any sequence of records, in any order, with any receive times, read as
// loadgen's streams or as a counter, across the wrap of their numbers, with or
// without the sender's count: no crash, and figures that agree with each
// other: every number a stream spans is received or lost, every record is
// received, a duplicate or too late, the timeline's rows add up to the totals,
// and a reordering extent never reaches back past the first arrival; and
// the records added many at a time give the figures of one at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture_analysis.h"
#include "report_text.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// The text report of the figures, every stream's with it.
std::string reportText(const captureFigures& figures) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* const out = open_memstream(&text, &size);
  printReport(out, figures);
  std::fclose(out);
  std::string report(text, size);
  std::free(text);
  return report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The settings (bits 0-1: the interval, 0 for no timeline; 2: a counter
  // rather than streams; 3: the sender's count), then records of 7 bytes: the
  // stream, a sequence number near the wrap of the stream's numbers, a signed
  // step of the receive time and a delay.
  analysisSettings settings;
  settings.intervalUs = data[0] % 4 == 0 ? 0 : uint64_t{data[0]} * 10;
  const bool counter = (data[0] & 4) != 0;
  settings.sequence = counter ? sequenceMode::counter : sequenceMode::streams;
  if ((data[0] & 8) != 0) {
    settings.sentByEachStream = data[0];
  }
  const analysisHandle analysisHolder = startAnalysis(settings);
  captureAnalysis& analysis = *analysisHolder;
  uint64_t receive = 1'797'958'162'000'000;
  uint64_t line = 0;
  std::vector<csvFields> records;
  for (std::size_t i = 1; i + 7 <= size; i += 7) {
    uint16_t number;
    int16_t step;
    uint16_t delay;
    std::memcpy(&number, data + i + 1, 2);
    std::memcpy(&step, data + i + 3, 2);
    std::memcpy(&delay, data + i + 5, 2);
    receive += static_cast<uint64_t>(int64_t{step});
    const uint32_t sequence =
        counter ? UINT32_MAX - 0x7fff + number
                : loadgenSequence(data[i] % kStreams, kSequencesPerStream - 0x8000 + number);
    records.push_back(csvFields{sequence, receive - delay, receive});
    addRecord(analysis, ++line, records.back());
  }
  const captureFigures f = finishAnalysis(analysis);
  // The same records added many at a time, in batches of a size the
  // settings choose: the same figures, to the last bit of every sum.
  const analysisHandle batched = startAnalysis(settings);
  const std::size_t batch = 1 + data[0] % 5 * 61;
  for (std::size_t at = 0; at < records.size(); at += batch) {
    addRecords(*batched, at + 1, records.data() + at, std::min(batch, records.size() - at));
  }
  const captureFigures g = finishAnalysis(*batched);
  check(reportText(f) == reportText(g));
  check(f.delays.buckets() == g.delays.buckets() && f.delays.sums() == g.delays.sums());
  check(f.streamDelays.size() == g.streamDelays.size());
  for (std::size_t i = 0; i < f.streamDelays.size(); ++i) {
    check(f.streamDelays[i].delays.buckets() == g.streamDelays[i].delays.buckets());
    check(f.streamDelays[i].jitterUs == g.streamDelays[i].jitterUs);
  }
  check(f.records == line);
  uint64_t received = 0;
  for (const auto& [id, s] : f.streams) {
    check(s.received + s.lost == s.sent);
    check(s.lossPeriods <= s.lost && s.longestLossPeriod <= s.lost);
    check(s.reordered < s.received || s.received == 0);
    check(s.largestExtent < s.received || s.largestExtent == 0);
    received += s.received + s.duplicates + s.tooLate;
  }
  check(received == f.records);
  if (!f.timeline.empty()) {
    uint64_t records = 0, lost = 0, reordered = 0;
    for (const timelineRow& row : f.timeline) {
      records += row.records;
      lost += row.lost;
      reordered += row.reordered;
      check(!row.delayP50Us || *row.delayP50Us <= *row.delayP99Us);
    }
    check(records == f.records && lost == f.sequence.lost && reordered == f.sequence.reordered);
  }
  return 0;
}
