// The state of a capture's analysis while its records stream past: what
// capture_analysis.cpp keeps between records, apart from the figures it gives.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <vector>

#include "capture_analysis.h"

// The numbers of one stream in [highest + 1 - kSeenWindow, highest], a bit
// each, with two levels above the bits that find the set ones fast.
class seenWindow {
 public:
  // Returns whether number was already set, and sets it.
  bool testAndSet(uint64_t number);
  // Calls missing(first, last) for each run of numbers in [from, to) not set,
  // in order, and clears the set ones; to - from is at most kSeenWindow.
  template <typename F>
  void drain(uint64_t from, uint64_t to, F missing);

 private:
  static constexpr uint64_t kWords = kSeenWindow / 64;
  // The first word at or after w that is not zero, or kWords.
  uint64_t nextNonzeroWord(uint64_t w) const;
  // Clears the bits of mask in word w, and the summary's where it empties.
  void clearBits(uint64_t w, uint64_t mask);

  std::vector<uint64_t> words_;                   // allocated at the first number
  std::vector<uint64_t> summary_;                 // a bit for each word that is not zero
  std::array<uint64_t, kWords / 64 / 64> top_{};  // a bit for each summary word not zero
};

// Arrivals that each raised a stream's highest number by one, from firstSeq
// (arrival firstIndex) to lastSeq: what the reordering extent looks back into.
struct risingRun {
  uint64_t firstSeq;
  uint64_t lastSeq;
  uint64_t firstIndex;
};

// A stream's highest number at the end of a row, where it rose in that row.
struct rowHighest {
  std::size_t row;
  uint64_t highest;
};

// Numbers are unwrapped: the first arrival's number n stands for
// 2^bits + n, later ones for the number nearest to the highest so far.
struct streamState {
  bool any = false;
  uint64_t lowest = 0;
  uint64_t highest = 0;  // the next expected number is one above
  uint64_t settled = 0;  // numbers below it are counted received or lost
  uint64_t gapEnd = 0;   // one past the run of lost numbers that may go on at settled
  uint64_t gapLength = 0;
  seenWindow seen;
  // All but sent, which the end of the stream gives, and the jitter, which
  // the delay state keeps.
  sequenceFigures figures;
  bool runsTrimmed = false;
  std::vector<risingRun> runs;
  std::size_t firstRow = 0;
  std::deque<rowHighest> rises;  // from the oldest row that may still be charged a loss
  uint64_t highestAtLastRise = 0;
  // The numbers the sender's count names, [sentStart, sentEnd), when there is
  // one, and the first copies that fell in them.
  bool counted = false;
  uint64_t sentStart = 0;
  uint64_t sentEnd = 0;
  uint64_t insideSent = 0;
};

// The sequence numbers of a capture while its records stream past
// (addSequence, finishSequence and mergeSequence in capture_analysis.cpp).
struct sequenceState {
  std::array<streamState, kStreams> streams;
  uint32_t firstWord = 0;    // column 1 of the first record
  bool wordChanged = false;  // column 1 held something else since
};

// The receive times and the timeline of a capture while its records stream
// past (addTimes, enterRow, finishTimes and mergeTimes in capture_analysis.cpp).
struct timesState {
  uint64_t records = 0;
  uint64_t firstUs = 0;
  uint64_t lastUs = 0;
  uint64_t latestUs = 0;  // the latest receive time
  uint64_t timeSteppedBack = 0;
  std::vector<timelineRow> rows;  // the last one still open
  leftOut timelineLeftOut;
};

// One stream's delays and jitter: over its first copies, or over every
// record without sequence numbers (then all are stream 0's).
struct streamDelays {
  bool any = false;
  int64_t lastTransitUs = 0;
  double jitterUs = 0;
  delayHistogram delays;  // kept apart only once a second stream has delays
};

// The delay and jitter of a capture while its records stream past
// (addDelay, closeRowDelays, finishDelays and mergeDelays in
// capture_analysis.cpp).
struct delayState {
  uint64_t firstImplausibleLine = 0;  // the first delay that no send time gives
  std::array<streamDelays, kStreams> streams;
  streamDelays* onlyStream = nullptr;  // the stream of every delay so far, until
  bool severalStreams = false;         // a second one has delays: then each its own
  delayHistogram delays;
  delayHistogram rowDelays;  // the open row's
};

// Made once and never copied: delay.onlyStream points into its own streams.
struct captureAnalysis {
  captureAnalysis() = default;
  captureAnalysis(const captureAnalysis&) = delete;
  captureAnalysis& operator=(const captureAnalysis&) = delete;

  // As given, but for intervalUs, set to 0 when the timeline is left out.
  analysisSettings settings;
  timesState times;
  sequenceState sequence;
  delayState delay;
};

template <typename F>
void seenWindow::drain(uint64_t from, uint64_t to, F missing) {
  if (from >= to) {
    return;
  }
  if (words_.empty()) {
    missing(from, to - 1);
    return;
  }
  // Runs of unset numbers, reported as they end: a word at a time, and
  // across words of nothing through the summary.
  uint64_t runStart = 0;
  bool inRun = false;
  const auto unset = [&](uint64_t first) {
    if (!inRun) {
      runStart = first;
      inRun = true;
    }
  };
  const auto set = [&](uint64_t number) {
    if (inRun) {
      missing(runStart, number - 1);
      inRun = false;
    }
  };
  // The window is circular: at most two straight pieces of positions.
  while (from < to) {
    const uint64_t position = from % kSeenWindow;
    const uint64_t pieceEnd = std::min(to, from + (kSeenWindow - position));
    const uint64_t endPosition = position + (pieceEnd - from);
    const uint64_t base = from - position;  // the number at position 0 of this piece
    for (uint64_t p = position; p < endPosition;) {
      const uint64_t w = p / 64;
      const uint64_t wordEnd = std::min(endPosition, (w + 1) * 64);
      const uint64_t bits = words_[w];
      if (bits == 0) {  // nothing here: on to the next word with something
        unset(base + p);
        p = std::min(endPosition, nextNonzeroWord(w + 1) * 64);
        continue;
      }
      const uint64_t low = p % 64;
      const uint64_t high = wordEnd - w * 64;  // 1 .. 64
      for (uint64_t b = low; b < high;) {
        const uint64_t rest = bits >> b;
        const uint64_t length =
            (rest & 1) != 0 ? static_cast<uint64_t>(std::countr_one(rest))
                            : (rest == 0 ? 64 - b : static_cast<uint64_t>(std::countr_zero(rest)));
        if ((rest & 1) != 0) {
          set(base + w * 64 + b);
        } else {
          unset(base + w * 64 + b);
        }
        b = std::min(high, b + length);
      }
      const uint64_t mask =
          (high == 64 ? ~uint64_t{0} : (uint64_t{1} << high) - 1) & (~uint64_t{0} << low);
      clearBits(w, mask);
      p = wordEnd;
    }
    from = pieceEnd;
  }
  if (inRun) {
    missing(runStart, to - 1);
  }
}
