/*
 * Counts signed delays in blocks of counters, allocated on first use, with one side for delays of
 * 0 or more and one for those below. Small magnitudes have a counter each; above the exact bound
 * each power of two shares one block, so precision falls as delays grow. Percentiles come from
 * walking the counters in ascending order of delay. The list of touched blocks lets a histogram be
 * cleared and reused without going through all of them.
 */
#include "delay_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Blocks below this index hold exact magnitudes, those from it on one power of two each. The 10
// has to agree with kSlotBits, by which addMagnitude shifts.
constexpr std::size_t kExactBlocks = std::size_t{1} << (delayHistogram::kExactBits - 10);

// The magnitude of a delay, 2^63 for the lowest int64_t.
uint64_t magnitudeOf(int64_t delay) {
  // Negated as unsigned, which wraps; negating INT64_MIN as signed would overflow.
  return delay >= 0 ? static_cast<uint64_t>(delay) : uint64_t{0} - static_cast<uint64_t>(delay);
}

}  // namespace

delayHistogram::delayHistogram(const delayHistogram& other) {
  merge(other);
}

delayHistogram& delayHistogram::operator=(const delayHistogram& other) {
  // Without this test, self-assignment would clear the very counts it is to copy.
  if (this != &other) {
    clear();
    merge(other);
  }
  return *this;
}

void delayHistogram::addMagnitude(side& s, bool negative, uint64_t magnitude, uint64_t count) {
  std::size_t block;
  std::size_t slot;
  if (magnitude < uint64_t{kExactBoundUs}) {
    block = static_cast<std::size_t>(magnitude >> kSlotBits);
    slot = static_cast<std::size_t>(magnitude & (kSlots - 1));
  } else {
    const int power = std::bit_width(magnitude) - 1;  // kExactBits .. 63
    block = kExactBlocks + static_cast<std::size_t>(power - kExactBits);
    // Takes the kSlotBits bits below the leading one, which the mask drops and percentile puts
    // back. A magnitude of exactly 2^power lands in slot 0.
    slot = static_cast<std::size_t>((magnitude >> (power - kSlotBits)) & (kSlots - 1));
  }
  std::unique_ptr<uint64_t[]>& counts = s.blocks[block];
  if (!counts) {
    counts = std::make_unique<uint64_t[]>(kSlots);  // zeroed
  }
  counts[slot] += count;
  // Tested before the count is added, so a block is listed once until the next clear. This needs a
  // count above 0, which add ensures. The top bit marks the negative side: its block 5 is listed
  // as 0x8005.
  if (s.blockCounts[block] == 0) {
    touched_.push_back(static_cast<uint16_t>(block | (negative ? 0x8000u : 0u)));
  }
  s.blockCounts[block] += count;
}

void delayHistogram::add(int64_t delayUs, uint64_t count) {
  if (count == 0) {
    return;
  }
  const bool negative = delayUs < 0;
  std::unique_ptr<side>& s = sides_[negative ? 1 : 0];
  if (!s) {
    s = std::make_unique<side>();
  }
  addMagnitude(*s, negative, magnitudeOf(delayUs), count);
  // min_ and max_ are 0 while empty, so the first delay replaces them; compared with 0, a first
  // delay of 40 would leave min_ at 0. count_ is therefore raised last.
  min_ = count_ == 0 ? delayUs : std::min(min_, delayUs);
  max_ = count_ == 0 ? delayUs : std::max(max_, delayUs);
  count_ += count;
}

void delayHistogram::merge(const delayHistogram& other) {
  if (other.count_ == 0) {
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
      std::unique_ptr<uint64_t[]>& counts = s->blocks[block];
      if (!counts) {
        counts = std::make_unique<uint64_t[]>(kSlots);
      }
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        counts[slot] += from.blocks[block][slot];
      }
      if (s->blockCounts[block] == 0) {
        touched_.push_back(static_cast<uint16_t>(block | (sign == 1 ? 0x8000u : 0u)));
      }
      s->blockCounts[block] += from.blockCounts[block];
    }
  }
  min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = count_ == 0 ? other.max_ : std::max(max_, other.max_);
  count_ += other.count_;
}

void delayHistogram::clear() {
  for (const uint16_t entry : touched_) {
    side& s = *sides_[entry >> 15];
    const std::size_t block = entry & 0x7fffu;
    // Zeroed but kept allocated, ready for reuse.
    std::memset(s.blocks[block].get(), 0, kSlots * sizeof(uint64_t));
    s.blockCounts[block] = 0;
  }
  touched_.clear();
  count_ = 0;
  min_ = max_ = 0;
}

int64_t delayHistogram::percentile(double p) const {
  if (count_ == 0) {
    return 0;
  }
  // p is a fraction: 0.5 of 5 delays is 2.5, so the third smallest is wanted. The clamp makes p =
  // 0 the smallest.
  const auto wanted = static_cast<uint64_t>(std::ceil(p * static_cast<double>(count_)));
  const uint64_t rank = std::clamp<uint64_t>(wanted, 1, count_);
  // The delay a counter stands for: its own below the exact bound, the middle
  // of its range above it.
  const auto value = [&](bool negative, std::size_t block, std::size_t slot) {
    uint64_t magnitude;
    if (block < kExactBlocks) {
      magnitude = (uint64_t{block} << kSlotBits) + slot;
    } else {
      const int shift = static_cast<int>(block - kExactBlocks) + kExactBits - kSlotBits;
      magnitude = ((uint64_t{kSlots} + slot) << shift) + ((uint64_t{1} << shift) >> 1);
    }
    const int64_t delay =
        negative ? (magnitude >= (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude))
                 : static_cast<int64_t>(std::min<uint64_t>(magnitude, INT64_MAX));
    // The middle of a range may lie beyond any delay seen, so it is held within the real extremes.
    return std::clamp(delay, min_, max_);
  };
  uint64_t seen = 0;
  if (sides_[1]) {  // below 0: the largest magnitude first
    const side& s = *sides_[1];
    for (std::size_t block = kBlocks; block-- > 0;) {
      // Skips a block by its sum. An empty block always passes this test, as seen is below rank
      // here, so a block never allocated is not read.
      if (seen + s.blockCounts[block] < rank) {
        seen += s.blockCounts[block];
        continue;
      }
      for (std::size_t slot = kSlots; slot-- > 0;) {
        seen += s.blocks[block][slot];
        if (seen >= rank) {
          return value(true, block, slot);
        }
      }
    }
  }
  if (sides_[0]) {
    const side& s = *sides_[0];
    for (std::size_t block = 0; block < kBlocks; ++block) {
      if (seen + s.blockCounts[block] < rank) {
        seen += s.blockCounts[block];
        continue;
      }
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        seen += s.blocks[block][slot];
        if (seen >= rank) {
          return value(false, block, slot);
        }
      }
    }
  }
  return max_;
}
