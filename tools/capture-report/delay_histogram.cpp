/*
 * Counts delays in two sparse tables of counters, one for those below 0 and one for the rest, and
 * keeps the count, extremes and sums beside them. Small magnitudes have a counter each and larger
 * ones share a counter by their leading bits, so percentiles are approximate there, while the mean
 * and deviation come from the sums. Blocks of counters are allocated when first counted in, and
 * touched_ lists those in use, so that clear and percentile visit no others. addNew, merge and
 * restore all count through addCounter, which keeps that list right.
 */
#include "delay_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr int kExactBits = delayHistogram::kExactBits;
// 1024 counters for each power of two: a range is at most 1/1024 of its magnitudes wide, so its
// middle is off by about 0.05% at most. kExactBits must not be smaller, or the shifts by power -
// kSubBits would go negative.
constexpr int kSubBits = 10;

// The magnitude of a delay, 2^63 for the lowest int64_t.
uint64_t magnitudeOf(int64_t delay) {
  // Negated as unsigned, since the lowest int64_t has no positive counterpart and negating it
  // signed would overflow.
  return delay >= 0 ? static_cast<uint64_t>(delay) : uint64_t{0} - static_cast<uint64_t>(delay);
}

// The counter of a magnitude: itself below the exact bound, then 2^kSubBits
// for each power of two, by the bits below its leading one.
std::size_t counterOf(uint64_t magnitude) {
  if (magnitude < (uint64_t{1} << kExactBits)) {
    return static_cast<std::size_t>(magnitude);
  }
  const int power = std::bit_width(magnitude) - 1;  // kExactBits .. 63
  // Drops the leading one and keeps the 10 bits after it. For 3 x 2^61, power is 62 and sub is
  // 512.
  const uint64_t sub = (magnitude >> (power - kSubBits)) & ((uint64_t{1} << kSubBits) - 1);
  return (std::size_t{1} << kExactBits) +
         (static_cast<std::size_t>(power - kExactBits) << kSubBits) + static_cast<std::size_t>(sub);
}

// The magnitude a counter stands for: its own below the exact bound, the
// middle of its range above it.
uint64_t magnitudeOfCounter(std::size_t counter) {
  if (counter < (std::size_t{1} << kExactBits)) {
    return counter;
  }
  const std::size_t above = counter - (std::size_t{1} << kExactBits);
  const int shift = static_cast<int>(above >> kSubBits) + kExactBits - kSubBits;
  const uint64_t sub = above & ((std::size_t{1} << kSubBits) - 1);
  // Puts the leading one back and adds half the range's width: power 62 and sub 512 give 3 x 2^61
  // + 2^51.
  return (((uint64_t{1} << kSubBits) + sub) << shift) + ((uint64_t{1} << shift) >> 1);
}

}  // namespace

delayHistogram::delayHistogram(const delayHistogram& other) {
  // Merging into an empty histogram is a deep copy: the blocks are owned by unique_ptr, and only
  // those counted in get allocated.
  merge(other);
}

delayHistogram& delayHistogram::operator=(const delayHistogram& other) {
  // Without this test, assigning a histogram to itself would clear it before it was read.
  if (this != &other) {
    clear();
    merge(other);
  }
  return *this;
}

void delayHistogram::addCounter(side& s, bool negative, std::size_t counter, uint64_t count) {
  const std::size_t block = counter >> kSlotBits;
  std::unique_ptr<uint64_t[]>& counts = s.blocks[block];
  if (!counts) {
    counts = std::make_unique<uint64_t[]>(kSlots);  // zeroed
  }
  counts[counter & (kSlots - 1)] += count;
  // A block is listed when its count leaves 0, hence before the count is added. The callers never
  // pass a count of 0, which would list the block again next time. The entry's top bit holds the
  // sign, the other 15 the block.
  if (s.blockCounts[block] == 0) {
    touched_.push_back(static_cast<uint16_t>(block | (negative ? 0x8000u : 0u)));
  }
  s.blockCounts[block] += count;
}

void delayHistogram::addNew(int64_t delayUs, uint64_t count) {
  if (count == 0) {
    return;
  }
  const bool negative = delayUs < 0;
  std::unique_ptr<side>& s = sides_[negative ? 1 : 0];
  if (!s) {
    s = std::make_unique<side>();
  }
  addCounter(*s, negative, counterOf(magnitudeOf(delayUs)), count);
  addToSums(sums_, delayUs, count);
  // While count_ is 0 the stored extremes are no real delays, so the first delay replaces them.
  // count_ must therefore be raised last.
  min_ = count_ == 0 ? delayUs : std::min(min_, delayUs);
  max_ = count_ == 0 ? delayUs : std::max(max_, delayUs);
  count_ += count;
}

void delayHistogram::merge(const delayHistogram& other) {
  if (other.count_ == 0) {
    // An empty histogram's extremes of 0 must not be taken for delays.
    return;
  }
  for (int sign = 0; sign < 2; ++sign) {
    if (!other.sides_[sign]) {
      continue;
    }
    std::unique_ptr<side>& s = sides_[sign];
    if (!s) {
      s = std::make_unique<side>();
    }
    const side& from = *other.sides_[sign];
    for (std::size_t block = 0; block < kBlocks; ++block) {
      if (from.blockCounts[block] == 0) {
        continue;
      }
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        if (const uint64_t n = from.blocks[block][slot]; n != 0) {
          // Counters match one to one, so percentiles after a merge equal those of one histogram
          // that counted all the delays itself.
          addCounter(*s, sign == 1, (block << kSlotBits) + slot, n);
        }
      }
    }
  }
  mergeSums(sums_, other.sums_);
  min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = count_ == 0 ? other.max_ : std::max(max_, other.max_);
  count_ += other.count_;
}

void delayHistogram::clear() {
  // Zeroes only the blocks counted in and keeps their memory for reuse. A block whose count is 0
  // will be listed anew when next used.
  for (const uint16_t entry : touched_) {
    side& s = *sides_[entry >> 15];
    const std::size_t block = entry & 0x7fffu;
    std::memset(s.blocks[block].get(), 0, kSlots * sizeof(uint64_t));
    s.blockCounts[block] = 0;
  }
  touched_.clear();
  count_ = 0;
  min_ = max_ = 0;
  sums_ = {};
}

double delayHistogram::mean() const {
  return meanOf(sums_, count_);
}

double delayHistogram::standardDeviation() const {
  return standardDeviationOf(sums_, count_);
}

int64_t delayHistogram::percentile(double p) const {
  if (count_ == 0) {
    return 0;
  }
  // The nearest rank, with p as a fraction: 0.5 of 5 delays gives 2.5, so the third lowest. The
  // clamp makes p = 0 the lowest delay.
  const auto wanted = static_cast<uint64_t>(std::ceil(p * static_cast<double>(count_)));
  const uint64_t rank = std::clamp<uint64_t>(wanted, 1, count_);
  // The blocks counted in, from the lowest delays to the highest: below 0 by
  // falling magnitude, then 0 and above by rising.
  std::vector<uint16_t> order = touched_;
  // Negative block 0 maps to kBlocks - 1 and the other side's block 0 to kBlocks, so the two sides
  // meet at zero.
  const auto rank_of = [](uint16_t entry) {
    const std::size_t block = entry & 0x7fffu;
    return (entry & 0x8000u) != 0 ? kBlocks - 1 - block : kBlocks + block;
  };
  std::sort(order.begin(), order.end(),
            [&](uint16_t a, uint16_t b) { return rank_of(a) < rank_of(b); });
  uint64_t seen = 0;
  for (const uint16_t entry : order) {
    const bool negative = (entry & 0x8000u) != 0;
    const side& s = *sides_[negative ? 1 : 0];
    const std::size_t block = entry & 0x7fffu;
    // Passes over a whole block by its total, so slots are read only in the block that holds the
    // rank.
    if (seen + s.blockCounts[block] < rank) {
      seen += s.blockCounts[block];
      continue;
    }
    for (std::size_t i = 0; i < kSlots; ++i) {
      // Among negative delays the larger magnitude is the lower delay, so the slots are walked
      // backwards.
      const std::size_t slot = negative ? kSlots - 1 - i : i;
      seen += s.blocks[block][slot];
      if (seen >= rank) {
        const uint64_t magnitude = magnitudeOfCounter((block << kSlotBits) + slot);
        const int64_t delay =
            negative
                ? (magnitude >= (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude))
                : static_cast<int64_t>(std::min<uint64_t>(magnitude, INT64_MAX));
        // A range's middle can lie beyond any delay counted. The clamp keeps it within the true
        // extremes, so a single delay is given back exactly.
        return std::clamp(delay, min_, max_);
      }
    }
  }
  return max_;
}

std::vector<std::pair<int64_t, uint64_t>> delayHistogram::buckets() const {
  std::vector<std::pair<int64_t, uint64_t>> counted;
  // Below 0 first, from the largest magnitude down; then 0 and above, up.
  for (const int sign : {1, 0}) {
    const side* const s = sides_[sign].get();
    if (s == nullptr) {
      continue;
    }
    const std::size_t begin = counted.size();
    for (std::size_t block = 0; block < kBlocks; ++block) {
      if (s->blockCounts[block] == 0) {
        continue;
      }
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        if (const uint64_t n = s->blocks[block][slot]; n != 0) {
          const auto counter = static_cast<int64_t>((block << kSlotBits) + slot);
          // The signed number of the counter, not a delay; delayOfBucket turns it into one.
          counted.emplace_back(sign == 1 ? -counter : counter, n);
        }
      }
    }
    if (sign == 1) {
      // Collected by rising magnitude, as -1, -5; reversed, the list rises throughout.
      std::reverse(counted.begin() + static_cast<std::ptrdiff_t>(begin), counted.end());
    }
  }
  return counted;
}

bool delayHistogram::restore(const std::vector<std::pair<int64_t, uint64_t>>& buckets,
                             uint64_t count, int64_t min, int64_t max, const exactSums& sums,
                             std::string& error) {
  const auto counterOfBucket = [](int64_t bucket) {
    return static_cast<std::size_t>(bucket < 0 ? -bucket : bucket);
  };
  constexpr auto kCounters = static_cast<int64_t>(kBlocks * kSlots);
  uint64_t added = 0;
  // Everything is checked before anything is counted, so a refusal leaves the histogram as it was.
  // The range test also turns away the lowest int64_t, which counterOfBucket could not negate.
  for (const auto& [bucket, n] : buckets) {
    // Counter 0 of the delays below 0 would be -0: no delay is counted there.
    if (bucket <= -kCounters || bucket >= kCounters || n == 0) {
      error = "a bucket of the delays is outside the histogram";
      return false;
    }
    // addCounter adds without an overflow check, so the total has to fit beforehand.
    if (__builtin_add_overflow(added, n, &added)) {
      error = "the delays' buckets count more than 2^64";
      return false;
    }
  }
  for (const auto& [bucket, n] : buckets) {
    const bool negative = bucket < 0;
    std::unique_ptr<side>& s = sides_[negative ? 1 : 0];
    if (!s) {
      s = std::make_unique<side>();
    }
    addCounter(*s, negative, counterOfBucket(bucket), n);
  }
  // These replace what was there, whereas the buckets were added to it, so restore belongs on an
  // empty histogram. count is stored as given, not compared with the buckets' sum.
  count_ = count;
  min_ = min;
  max_ = max;
  sums_ = sums;
  return true;
}

int64_t delayHistogram::delayOfBucket(int64_t bucket) {
  const uint64_t magnitude =
      magnitudeOfCounter(static_cast<std::size_t>(bucket < 0 ? -bucket : bucket));
  // Capped so that the sign can be applied without overflow. The result is the range's middle, not
  // held within min_ and max_ as percentile's is.
  const auto below = static_cast<int64_t>(std::min<uint64_t>(magnitude, uint64_t{INT64_MAX}));
  return bucket < 0 ? -below : below;
}

int64_t delayHistogram::bucketOfDelay(int64_t delay) {
  // All delays of one range get the same number, in the signed numbering that buckets and restore
  // use.
  const auto counter = static_cast<int64_t>(counterOf(magnitudeOf(delay)));
  return delay < 0 ? -counter : counter;
}
