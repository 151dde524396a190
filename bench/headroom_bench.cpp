// What the store's memory check costs: readMemoryHeadroom, which the store
// calls each time it makes another chunk writable. Prints the median time of
// one call over five rounds of 1000, and that time spread over the records
// of one chunk, in nanoseconds a datagram.
//
//   headroom-bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "capture_record.h"
#include "memory_headroom.h"
#include "record_store.h"

int main() {
  constexpr int kCalls = 1000;
  std::vector<double> perCallUs;
  uint64_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      sink += readMemoryHeadroom().bytes.value_or(0);
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    perCallUs.push_back(took.count() / kCalls);
  }
  std::sort(perCallUs.begin(), perCallUs.end());
  const double median = perCallUs[perCallUs.size() / 2];
  std::printf("memory check: %.1f us a chunk, %.5f ns a datagram (%zu records a chunk)%s\n", median,
              median * 1000 / (kStoreChunkBytes / kRecordSize), kStoreChunkBytes / kRecordSize,
              sink == 0 ? " (no limit found)" : "");
  return 0;
}
