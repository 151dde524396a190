// The datagrams loadgen sends, in the receiver's layout, so that the CSV alone
// shows loss, reordering and one-way delay:
//   [0:4)   sequence number, network order
//   [4:8)   the same sequence number, host order (CSV column 1)
//   [12:16) marker 0x4C47454E ("LGEN"), network order
//   [26:34) send time, microseconds since the Unix epoch, host order (CSV column 2)
// The sequence numbers' streams: sequence_numbers.h.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture_record.h"
#include "sequence_numbers.h"

constexpr uint32_t kLoadgenMarker = 0x4C47454E;

// Writes what fits of the layout into the size bytes at datagram.
inline void fillLoadgenDatagram(uint8_t* datagram, std::size_t size, uint32_t sequence,
                                uint64_t sendTimeUs) {
  payloadStruct image{};
  image.netWordA = htonl(sequence);
  image.loggedWord = sequence;
  image.netWordB = htonl(kLoadgenMarker);
  image.loggedValue = sendTimeUs;
  std::memcpy(datagram, &image, std::min(size, sizeof image));
}

// A datagram of the layout, size bytes long (34 by default).
inline std::vector<uint8_t> loadgenDatagram(uint32_t sequence, uint64_t sendTimeUs,
                                            std::size_t size = sizeof(payloadStruct)) {
  std::vector<uint8_t> datagram(size, 0);
  fillLoadgenDatagram(datagram.data(), size, sequence, sendTimeUs);
  return datagram;
}
