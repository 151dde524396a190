// The sequence numbers of a capture: each stream's loss and loss periods,
// reordering and its extent, duplicates and the arrivals too late to tell,
// and what the sender's count adds. A part of the analysis
// (capture_analysis_state.h): its state, add, finish and merge.
//
// Lost numbers are found as a stream's window of numbers settles, and at its
// end; the part says so through a lossSink, to whoever charges them to the
// timeline's rows, and knows nothing of the rows itself.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "capture_analysis.h"

// The numbers of one stream in [highest + 1 - kSeenWindow, highest], a bit
// each, with two levels above the bits that find the set ones fast.
class seenWindow {
 public:
  // Returns whether number was already set, and sets it.
  bool testAndSet(uint64_t number);  // inline below: once a record
  // Sets a number whose bit is clear, in a window already allocated (a
  // number above every one set so far is such a number).
  void setClear(uint64_t number);  // inline below
  // Calls missing(first, last) for each run of numbers in [from, to) not set,
  // in order, and clears the set ones; to - from is at most kSeenWindow.
  template <typename F>
  void drain(uint64_t from, uint64_t to, F missing);

 private:
  static constexpr uint64_t kWords = kSeenWindow / 64;
  void allocate();  // the bits and their summary, at the first number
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

// One stream. Numbers are unwrapped: the first arrival's number n stands for
// 2^bits + n, later ones for the number nearest to the highest so far.
struct streamState {
  bool any = false;             // a number of it arrived
  uint64_t lowest = 0;          // the lowest number received
  uint64_t highest = 0;         // the next expected number is one above
  uint64_t settled = 0;         // numbers below it are counted received or lost
  uint64_t gapEnd = 0;          // one past the run of lost numbers that may go on at settled
  uint64_t gapLength = 0;       // the length of that run so far; 0: none open
  seenWindow seen;              // which numbers from settled to the highest arrived
  sequenceFigures figures;      // all but sent, which the end of the stream gives
  bool runsTrimmed = false;     // older runs were forgotten: an extent into them is a lower bound
  std::vector<risingRun> runs;  // the reordering extent's history, oldest first
  // Column 2's low 32 bits of each first copy, by number modulo kMarkWindow:
  // a duplicate's is compared with its first copy's. Allocated at the
  // stream's first arrival when column 2 may hold send times.
  std::vector<uint32_t> marks;
  bool counted = false;     // the sender's count names this stream's numbers
  uint64_t sentStart = 0;   // the first number it names, unwrapped as the stream's
  uint64_t sentEnd = 0;     // one past the last
  uint64_t insideSent = 0;  // first copies whose numbers it names
};

struct sequenceState {
  sequenceMode mode = sequenceMode::automatic;  // none: no record is added
  bool marking = false;                         // column 2 may hold send times: keep marks
  int bits = 0;                                 // of a stream's numbers: 28, or 32 for a counter
  // What the sender says it sent, as the settings give it.
  std::optional<sentCount> sentByEachStream;
  std::map<uint32_t, sentCount> sentByStream;
  std::array<streamState, kStreams> streams;
  // Where each stream's numbers go: streams[home[k]]. A stream k is its own
  // home, unless its numbers went on from those of the stream below it, as
  // one counter's do across a multiple of 2^28 (then both are one stream).
  std::array<uint32_t, kStreams> home{};
  // For each stream below one that went on from it: its records after that,
  // which one counter's late stragglers are and loadgen's concurrent streams'
  // records throughout.
  std::array<uint64_t, kStreams> afterNextBegan{};
  uint32_t wentOnFrom = 0;  // a bit for each stream that the stream above went on from
  // A bit for each stream whose records take the out-of-line path: every
  // stream until column 1 changed, then those the stream above went on from.
  uint32_t rareStreams = ~uint32_t{0};
  // Whether column 1 held the same number on every record, which is then no
  // sequence number: the records seen until it changed, and that number.
  uint64_t words = 0;
  uint32_t firstWord = 0;    // column 1 of the first record
  bool wordChanged = false;  // column 1 held something else since
};

inline bool seenWindow::testAndSet(uint64_t number) {
  if (words_.empty()) {
    allocate();
  }
  const uint64_t position = number % kSeenWindow;
  if ((words_[position / 64] >> (position % 64) & 1) != 0) {
    return true;
  }
  setClear(number);
  return false;
}

inline void seenWindow::setClear(uint64_t number) {
  const uint64_t position = number % kSeenWindow;
  uint64_t& word = words_[position / 64];
  if (word == 0) {
    const uint64_t w = position / 64;
    if (summary_[w / 64] == 0) {
      top_[w / 64 / 64] |= uint64_t{1} << (w / 64 % 64);
    }
    summary_[w / 64] |= uint64_t{1} << (w % 64);
  }
  word |= uint64_t{1} << (position % 64);
}

// Where lost numbers are found: numbers that the stream's highest passed
// (first, then count - 1 more), or by the sender's count, count numbers
// before the stream's first arrival or after its last.
enum class lossPlace { passed, beforeFirst, afterLast };
// Whom the sequence part tells of the numbers it finds lost, as it finds them.
struct lossSink {
  void (*lost)(void* to, uint32_t stream, lossPlace place, uint64_t first, uint64_t count);
  void* to;
};

void startSequence(sequenceState& seq, const analysisSettings& settings);

// What one record's number was: the stream's, a first copy or not (a
// duplicate, or too late to tell), and reordered or not.
struct sequenceArrival {
  uint32_t stream;
  bool firstCopy;
  bool reordered;
};
// Columns 1 and 2 of the next record; the numbers that this settles lost go
// to lost. Inline below: most records raise their stream's highest number,
// and are counted here; the rest go to addSequenceRarely.
sequenceArrival addSequence(sequenceState& seq, uint32_t raw, uint64_t value, const lossSink& lost);
// Any record, as addSequence; out of line.
sequenceArrival addSequenceRarely(sequenceState& seq, uint32_t raw, uint64_t value,
                                  const lossSink& lost);

// A first copy, counted received, and inside the sender's count or not.
// Returns its arrival's index among the stream's first copies.
inline uint64_t noteReceived(streamState& stream, uint64_t sequence) {
  if (stream.counted && sequence >= stream.sentStart && sequence < stream.sentEnd) {
    ++stream.insideSent;
  }
  return stream.figures.received++;
}

// A new highest number, arriving as arrival `index` (first copies counted):
// the run of arrivals that each raised the highest by one goes on, or
// beginRun begins another.
void beginRun(streamState& stream, uint64_t sequence, uint64_t index);
inline void noteNewHighest(streamState& stream, uint64_t sequence, uint64_t index) {
  if (!stream.runs.empty()) {
    risingRun& last = stream.runs.back();
    if (sequence == last.lastSeq + 1 &&
        index == last.firstIndex + (last.lastSeq - last.firstSeq) + 1) {
      last.lastSeq = sequence;
      return;
    }
  }
  beginRun(stream, sequence, index);
}

inline sequenceArrival addSequence(sequenceState& seq, uint32_t raw, uint64_t value,
                                   const lossSink& lost) {
  const auto rawId = static_cast<uint32_t>(uint64_t{raw} >> seq.bits);  // 0 for a counter
  const uint32_t id = seq.home[rawId];
  streamState& stream = seq.streams[id];
  // A record of a stream that the one above went on from is counted apart
  // (afterNextBegan), out of line.
  if ((seq.rareStreams >> rawId & 1) == 0 && stream.any) {
    // How far above the highest, as unwrapSequence has it: above when less
    // than half the space ahead.
    const uint64_t space = uint64_t{1} << seq.bits;
    const uint64_t ahead = (uint64_t{raw} - stream.highest) & (space - 1);
    const uint64_t sequence = stream.highest + ahead;
    if (ahead - 1 < space / 2 - 1 && sequence - stream.settled < kSeenWindow) {
      // Its bit is clear: only numbers from settled to the highest are set.
      stream.seen.setClear(sequence);
      stream.highest = sequence;
      noteNewHighest(stream, sequence, noteReceived(stream, sequence));
      if (seq.marking) {
        stream.marks[sequence % kMarkWindow] = static_cast<uint32_t>(value);
      }
      return {id, true, false};
    }
  }
  return addSequenceRarely(seq, raw, value, lost);
}

// The records at records (count of them) that go on in order after a first
// copy of column 1 raw that addSequence just counted: as long as each is the
// number one above its stream's highest, inside the window, and the stream's
// run of such arrivals goes on. Counts them as addSequence would, with the
// stream's figures kept in registers until the last, and returns how many:
// first copies of that stream, none reordered, no number settled. 0 when
// the stream's numbers take the out-of-line path.
inline std::size_t addInOrder(sequenceState& seq, uint32_t raw, const csvFields* records,
                              std::size_t count) {
  const auto rawId = static_cast<uint32_t>(uint64_t{raw} >> seq.bits);
  streamState& stream = seq.streams[seq.home[rawId]];
  if ((seq.rareStreams >> rawId & 1) != 0 || !stream.any || stream.runs.empty()) {
    return 0;
  }
  risingRun& run = stream.runs.back();
  uint64_t highest = stream.highest;
  uint64_t received = stream.figures.received;
  // The next arrival goes on the run only when the run ends at the highest
  // and no first copy came after it.
  if (run.lastSeq != highest || run.firstIndex + (run.lastSeq - run.firstSeq) + 1 != received) {
    return 0;
  }
  const uint64_t mask = (uint64_t{1} << seq.bits) - 1;
  const uint64_t top = uint64_t{raw} & ~mask;  // the stream's bits of column 1
  const uint64_t end = stream.settled + kSeenWindow;
  const bool counted = stream.counted;
  uint64_t insideSent = stream.insideSent;
  std::size_t n = 0;
  for (; n < count; ++n) {
    const uint64_t sequence = highest + 1;
    if (records[n].loggedWord != static_cast<uint32_t>(top | (sequence & mask)) ||
        sequence >= end) {
      break;
    }
    stream.seen.setClear(sequence);
    if (counted && sequence >= stream.sentStart && sequence < stream.sentEnd) {
      ++insideSent;
    }
    ++received;
    highest = sequence;
    if (seq.marking) {
      stream.marks[sequence % kMarkWindow] = static_cast<uint32_t>(records[n].loggedValue);
    }
  }
  stream.highest = highest;
  stream.figures.received = received;
  stream.insideSent = insideSent;
  run.lastSeq = highest;
  return n;
}

// Each stream's highest number so far and the number below which every one
// is settled, 0 and 0 for a stream none of whose numbers arrived.
void streamsHighest(const sequenceState& seq, std::array<uint64_t, kStreams>& highest,
                    std::array<uint64_t, kStreams>& settled);

// Settles every stream to its end; the numbers found lost, with those the
// sender's count adds before and after what arrived, go to lost.
void endSequence(sequenceState& seq, const lossSink& lost);

// Fills the figures' streams, sequence, sequenceLeftOut and
// counterAcrossWrap. Settles what endSequence has not, telling no one.
void finishSequence(sequenceState& seq, captureFigures& figures);

// Adds a capture's to a total's (whose parts counts the captures before it).
void mergeSequence(captureFigures& total, const captureFigures& capture);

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
