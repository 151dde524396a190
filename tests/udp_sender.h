// The test's side of the wire: a UDP socket on 127.0.0.1 that sends datagrams
// to the receiver and knows when the kernel has handed them on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture_record.h"

using datagramList = std::vector<std::vector<uint8_t>>;

// The image the receiver must store for a datagram: its first 34 bytes, zeros
// beyond a shorter one, the two network-order words in host order.
payloadStruct storedImage(std::vector<uint8_t> datagram);

// A UDP socket bound to 127.0.0.1 on a port that the system chooses, which it
// sets; the descriptor, closed on exec. Throws when the system refuses.
int boundLoopbackSocket(uint16_t& port);

// A TCP port on 127.0.0.1 that nothing listens on now, for a server that a
// test starts. Throws when the system refuses.
uint16_t freeLoopbackTcpPort();

class udpSender {
 public:
  udpSender();
  ~udpSender();
  udpSender(const udpSender&) = delete;
  udpSender& operator=(const udpSender&) = delete;
  // Returns false when the kernel refused the datagram.
  bool send(uint16_t port, const std::vector<uint8_t>& datagram) const;
  // Sends the datagrams and returns once the kernel has put each one in the
  // receiver's queue (or dropped it), which a busy machine may do only later
  // than sendto returns. Returns false if a send failed or that took too long.
  bool deliver(uint16_t port, const datagramList& datagrams) const;

 private:
  uint16_t ownPort_ = 0;  // declared first: the constructor sets it while making fd_
  int fd_;
};
