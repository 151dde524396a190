// What the receive loop does with one datagram, apart from the loop so that
// the record fuzzer runs the very same step.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "capture_record.h"
#include "interrupt_flag.h"
#include "record_store.h"

enum class receiveOutcome {
  stored,       // a datagram is the store's last record
  failed,       // the receive failed, errno says why; nothing was stored
  interrupted,  // SIGINT ended capturing; nothing was stored
};

// Receives one datagram straight into the store's next slot (ensureRoom must
// have made one), converts its two network-order words, stamps it with
// clock() read once the datagram is in, and appends it; receiveTimeUs is then
// that stamp. A slot that is not appended is used by the next receive. The
// slot is fresh zeroed memory, so a datagram shorter than the payload leaves
// zeros, not bytes of an earlier one, beyond its length, and an empty one is
// stored as an all-zero record.
template <typename Clock>
[[gnu::always_inline]] inline receiveOutcome receiveDatagram(int socketFd, recordStore& store,
                                                             Clock clock, int64_t& receiveTimeUs) {
  capturedRecord& slot = nextSlot(store);
  const ssize_t received =
      recvfrom(socketFd, &slot.payload, sizeof slot.payload, 0, nullptr, nullptr);
  if (received <= 0) [[unlikely]] {
    if (receiveEndedByInterrupt(received)) {
      return receiveOutcome::interrupted;
    }
    if (received < 0) {
      return receiveOutcome::failed;
    }
  }
  convertByteOrder(slot.payload);
  receiveTimeUs = clock();
  appendRecord(store, slot, receiveTimeUs);
  return receiveOutcome::stored;
}
