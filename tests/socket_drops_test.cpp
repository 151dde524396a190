/*
 * Checks how a socket's line in the text of /proc/net/udp is found by its inode and read: port and
 * receive queue in hexadecimal, inode and drops in decimal.
 */
#include "socket_drops.h"

#include <gtest/gtest.h>

namespace {

const char* const kProcNetUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops\n"
    "  123: 0100007F:2328 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
    "0 41234 2 0000000000000000 0\n"
    "  456: 00000000:A411 00000000:0000 07 00000000:00034000 00:00000000 00000000     0        "
    "0 55678 2 0000000000000000 1234\n";

TEST(UdpSocketLine, ReadsPortQueueInodeAndDrops) {
  // The local port A411 is 42001, and the receive queue, the half after the colon in
  // 00000000:00034000, is 212992 bytes.
  const std::optional<udpSocketLine> line = findUdpSocket(kProcNetUdp, 55678);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->localPort, 0xA411u);
  EXPECT_EQ(line->rxQueueBytes, 0x34000u);
  EXPECT_EQ(line->drops, 1234u);
  ASSERT_TRUE(findUdpSocket(kProcNetUdp, 41234));
  EXPECT_EQ(findUdpSocket(kProcNetUdp, 41234)->drops, 0u);
}

TEST(UdpSocketLine, HeaderUnknownInodeAndCutLinesGiveNothing) {
  EXPECT_FALSE(findUdpSocket(kProcNetUdp, 999));
  EXPECT_FALSE(parseUdpSocketLine("   sl  local_address rem_address   st tx_queue rx_queue"));
  // Cut after the inode: a line without its drops must be refused, not read as 0 drops.
  EXPECT_FALSE(parseUdpSocketLine(
      "  123: 0100007F:2328 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 41234"));
  EXPECT_FALSE(parseUdpSocketLine(""));
}

}  // namespace
