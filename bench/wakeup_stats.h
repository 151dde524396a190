// The figures of bench/wakeup_receiver.cpp, apart from its socket so that
// they can be tested: what one datagram's three times say, and the p50 and
// p99 of many.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "capture_record.h"
#include "loadgen_datagram.h"

// The three times of one datagram, all on the wall clock (CLOCK_REALTIME).
struct datagramTimes {
  int64_t kernelNs;  // the kernel's receive stamp (SO_TIMESTAMPNS), ns since the epoch
  int64_t afterNs;   // the clock read right after the receive call returned, ns
  int64_t sendUs;    // loadgen's send time from the datagram, whole us since the epoch
};

// From the kernel's stamp to the receive call's return: the receiver's share.
constexpr int64_t wakeupNs(const datagramTimes& t) {
  return t.afterNs - t.kernelNs;
}
// From loadgen's send time to the kernel's stamp: the path's share. The send
// time is whole microseconds, truncated, so this reads up to 1 us long.
constexpr int64_t pathNs(const datagramTimes& t) {
  return t.kernelNs - t.sendUs * 1000;
}
// What the receiver records as the delay: its clock after the call in whole
// microseconds (as src/wall_clock.h truncates it) minus the send time, the
// figure capture-report works from.
constexpr int64_t delayUs(const datagramTimes& t) {
  return t.afterNs / 1000 - t.sendUs;
}

// The value of nearest rank for `permille`: the smallest value that at least
// permille / 1000 of all values are at or below (rank ceil(n * permille / 1000),
// the first for a rank of 0). Reorders values; nothing for no values.
inline std::optional<int64_t> nearestRank(std::span<int64_t> values, int permille) {
  if (values.empty()) {
    return std::nullopt;
  }
  const std::size_t n = values.size();
  const std::size_t rank =
      std::max<std::size_t>((n * static_cast<std::size_t>(permille) + 999) / 1000, 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1),
                   values.end());
  return values[rank - 1];
}

// The p50 and p99 of a set of values.
struct spread {
  std::optional<int64_t> p50;
  std::optional<int64_t> p99;
};
inline spread spreadOf(std::span<int64_t> values) {
  return {nearestRank(values, 500), nearestRank(values, 990)};
}

// The kernel's receive stamp among the control messages of a received
// message, in ns since the epoch; nothing when the kernel gave none.
inline std::optional<int64_t> kernelStampNs(const msghdr& message) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      return static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    }
  }
  return std::nullopt;
}

// loadgen's send time in a datagram of `size` bytes; nothing when the
// datagram is too short to hold it or lacks loadgen's marker.
inline std::optional<int64_t> loadgenSendUs(const payloadStruct& datagram, std::size_t size) {
  if (size < sizeof(payloadStruct) || ntohl(datagram.netWordB) != kLoadgenMarker) {
    return std::nullopt;
  }
  return static_cast<int64_t>(datagram.loggedValue);
}
