// The kernel's count of datagrams dropped for a socket because its receive
// queue was full: read once after capturing, so that a loss the receive loop
// cannot see is still reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct udpSocketLine {
  uint64_t inode = 0;
  uint32_t localPort = 0;
  uint64_t rxQueueBytes = 0;  // bytes waiting in the receive queue
  uint64_t drops = 0;
};

// Reads one line of /proc/net/udp. Returns nothing for the header line and for
// any line that does not have the expected columns.
std::optional<udpSocketLine> parseUdpSocketLine(std::string_view line);

// Finds the socket with this inode in the text of /proc/net/udp.
std::optional<udpSocketLine> findUdpSocket(std::string_view procNetUdp, uint64_t inode);

// The drop count of the socket. On failure returns nothing and says why in error.
std::optional<uint64_t> readSocketDrops(int socketFd, std::string& error);
