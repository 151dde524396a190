// A distribution of one-way delays in bounded space, whatever the delays: a
// counter for each microsecond below kExactBoundUs (either sign), and above it
// 1,024 counters for each power of two, so that a value read back from there
// is within 2^-11 (0.049 %) of the delays it stands for. The counters come in
// blocks of 1,024, allocated as delays fall into them: at most 17.5 MB, and
// some KB for the narrow spread of an ordinary stream. The minimum and the
// maximum are kept exactly, and so are sums for the mean and the standard
// deviation (exact_sums.h), which any order of adds and merges leaves the same.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exact_sums.h"

class delayHistogram {
 public:
  // Delays of smaller magnitude than this are kept to the microsecond.
  static constexpr int kExactBits = 20;
  static constexpr int64_t kExactBoundUs = int64_t{1} << kExactBits;  // 1.048576 s

  delayHistogram() = default;
  delayHistogram(const delayHistogram& other);
  delayHistogram& operator=(const delayHistogram& other);
  delayHistogram(delayHistogram&&) = default;
  delayHistogram& operator=(delayHistogram&&) = default;

  void add(int64_t delayUs, uint64_t count = 1);  // inline below: once a record
  void merge(const delayHistogram& other);
  // Empties it, keeping its blocks: as cheap as what was added since the last clear.
  void clear();

  bool empty() const { return count_ == 0; }
  uint64_t count() const { return count_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  // Nearest rank: the smallest delay with at least p of all delays at or
  // below it; exact below kExactBoundUs, within 0.049 % above. 0 when empty.
  int64_t percentile(double p) const;
  // Of the delays themselves, not of the counters: 0 when empty. The
  // standard deviation is the population's (over every delay added).
  double mean() const;
  double standardDeviation() const;
  // The sums they come from, to be written out whole.
  const exactSums& sums() const { return sums_; }

  // Its counters as they are kept, to be written out and read back: each
  // that is not 0, by its bucket (the counter's number, negative for the
  // delays below 0), in rising order of bucket.
  std::vector<std::pair<int64_t, uint64_t>> buckets() const;
  // The delay a bucket of buckets() stands for: its own below kExactBoundUs,
  // the middle of its range above.
  static int64_t delayOfBucket(int64_t bucket);
  // The bucket of buckets() a delay is counted in.
  static int64_t bucketOfDelay(int64_t delay);
  // Makes it the histogram of those counters, with the count, extremes and
  // sums they were kept with; false, and why in error, when they cannot be
  // counters of it (a bucket outside it, counts past 2^64). Whether they
  // fit together (the counters add up to count, the extremes lie in the
  // lowest and highest buckets, the sums within what count delays between
  // them give) is the reader's to check before it trusts them, with the
  // rest of what it read (capture_state.h, brokenStateRule). It must be
  // empty.
  bool restore(const std::vector<std::pair<int64_t, uint64_t>>& buckets, uint64_t count,
               int64_t min, int64_t max, const exactSums& sums, std::string& error);

 private:
  static constexpr int kSlotBits = 10;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  // The exact blocks, then one a power of two from 2^kExactBits to 2^63.
  static constexpr std::size_t kBlocks =
      (std::size_t{1} << (kExactBits - kSlotBits)) + 64 - kExactBits;

  struct side {  // the delays of one sign, by magnitude
    std::array<std::unique_ptr<uint64_t[]>, kBlocks> blocks;
    std::array<uint64_t, kBlocks> blockCounts{};
  };

  void addCounter(side& s, bool negative, std::size_t counter, uint64_t count);
  void addNew(int64_t delayUs, uint64_t count);  // add where the fast path cannot

  std::unique_ptr<side> sides_[2];  // [0]: 0 and above, [1]: below 0
  std::vector<uint16_t> touched_;   // blocks counted in since the last clear, side in bit 15

  uint64_t count_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  exactSums sums_;
};

// Most delays fall in a block already counted in: counted here without a call.
inline void delayHistogram::add(int64_t delayUs, uint64_t count) {
  side* const s = sides_[delayUs < 0 ? 1 : 0].get();
  if (s != nullptr && delayUs > -kExactBoundUs && delayUs < kExactBoundUs) {
    const auto magnitude = static_cast<std::size_t>(delayUs < 0 ? -delayUs : delayUs);
    const std::size_t block = magnitude >> kSlotBits;
    if (s->blockCounts[block] != 0) {
      s->blocks[block][magnitude & (kSlots - 1)] += count;
      s->blockCounts[block] += count;
      min_ = std::min(min_, delayUs);  // count_ is not 0: min_ and max_ hold
      max_ = std::max(max_, delayUs);
      addToSums(sums_, delayUs, count);
      count_ += count;
      return;
    }
  }
  addNew(delayUs, count);
}
