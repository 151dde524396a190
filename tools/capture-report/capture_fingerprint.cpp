#include "capture_fingerprint.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The finaliser of a 64-bit mix: every input bit reaches every output bit.
uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccd;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::string fingerprintText(const captureFingerprint& print) {
  // The count of records goes in too, so that a capture and the same with
  // records that fold to nothing appended differ.
  const uint64_t a = finish(print.lanes[0] ^ print.records);
  const uint64_t b = finish(print.lanes[1] + a);
  char text[33];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, a, b);
  return text;
}
