// loadgen's sequence numbers, as the analysis reads them back from column 1:
// the top four bits are the stream, so that several senders into one
// receiver stay apart in the CSV; the 28 below count the stream's datagrams
// from 0 and wrap, so a stream may be of any length. Nothing of the receiver.
#pragma once

#include <cstdint>

constexpr int kStreamShift = 28;
constexpr uint32_t kStreams = 16;
constexpr uint64_t kSequencesPerStream = uint64_t{1} << kStreamShift;

// The stream a sequence number belongs to, and the first number of a stream.
constexpr uint32_t streamOf(uint32_t sequence) {
  return sequence >> kStreamShift;
}
constexpr uint32_t firstSequence(uint32_t stream) {
  return stream << kStreamShift;
}
// The sequence number of a stream's datagram n (from 0).
constexpr uint32_t loadgenSequence(uint32_t stream, uint64_t n) {
  return firstSequence(stream) | static_cast<uint32_t>(n & (kSequencesPerStream - 1));
}
