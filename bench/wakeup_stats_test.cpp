// The figures wakeup-receiver prints, worked by hand: the percentiles, the
// three differences of a datagram's times, and what it reads of the kernel's
// control messages and of loadgen's datagram.
#include "wakeup_stats.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string shown(std::optional<int64_t> value) {
  return value ? std::to_string(*value) : "none";
}

// 1..n in an order that is not sorted: n, 1, n-1, 2, ...
std::vector<int64_t> shuffledOneTo(int64_t n) {
  std::vector<int64_t> values;
  for (int64_t low = 1, high = n; low <= high; ++low, --high) {
    values.push_back(high);
    if (low != high) {
      values.push_back(low);
    }
  }
  return values;
}

TEST(NearestRank, IsTheSmallestValueWithThatShareAtOrBelowIt) {
  struct testCase {
    const char* name;
    std::vector<int64_t> values;
    int permille;
    std::string expected;
  };
  const std::vector<testCase> cases = {
      {"one value is every percentile", {5}, 500, "5"},
      {"one value, p99", {5}, 990, "5"},
      // 10 values: p50 is rank 5, p99 rank ceil(9.9) = 10.
      {"p50 of 1..10", shuffledOneTo(10), 500, "5"},
      {"p99 of 1..10", shuffledOneTo(10), 990, "10"},
      {"p50 of 1..100", shuffledOneTo(100), 500, "50"},
      {"p99 of 1..100", shuffledOneTo(100), 990, "99"},
      // 101 values: p50 is rank ceil(50.5) = 51, p99 rank ceil(99.99) = 100.
      {"p50 of 1..101", shuffledOneTo(101), 500, "51"},
      {"p99 of 1..101", shuffledOneTo(101), 990, "100"},
      // 1000 values: p99 is rank 990 exactly, not 991.
      {"p99 of 1..1000", shuffledOneTo(1000), 990, "990"},
      // A median of an even count is the lower middle value, not a mean.
      {"p50 of an even count", {7, -3, 7, -3}, 500, "-3"},
      {"repeated values", {7, 7, -3, 7}, 500, "7"},
      {"rank 0 is the smallest", {9, 4, 6}, 0, "4"},
      {"no values, no figure", {}, 500, "none"},
  };
  for (testCase c : cases) {  // a copy: nearestRank reorders what it is given
    EXPECT_EQ(c.expected, shown(nearestRank(c.values, c.permille))) << c.name;
  }
}

TEST(NearestRank, SpreadGivesP50AndP99OfTheSameValues) {
  std::vector<int64_t> values = shuffledOneTo(200);  // p50 rank 100, p99 rank 198
  const spread s = spreadOf(values);
  EXPECT_EQ("100 198", shown(s.p50) + " " + shown(s.p99));
}

TEST(DatagramTimes, WakeupPathAndDelayAreTheirOwnDifferences) {
  // Sent at ...162.000000 s, stamped by the kernel 2.5 us later, the receive
  // call back 31.7 us after that, at ...162.0000342 s.
  const datagramTimes t{1'797'958'162'000'002'500, 1'797'958'162'000'034'200,
                        1'797'958'162'000'000};
  EXPECT_EQ(31'700, wakeupNs(t));
  EXPECT_EQ(2'500, pathNs(t));
  // 34.2 us after the send, truncated to whole us as the receiver records it.
  EXPECT_EQ(34, delayUs(t));
}

// A received message's control buffer holding the given messages, each a
// level, a type and its data.
struct controlMessages {
  alignas(cmsghdr) char buffer[256]{};
  msghdr message{};

  void add(int level, int type, const void* data, std::size_t size) {
    const std::size_t used = message.msg_controllen;
    message.msg_control = buffer;
    message.msg_controllen = used + CMSG_SPACE(size);
    cmsghdr* c = reinterpret_cast<cmsghdr*>(buffer + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), data, size);
  }
};

TEST(KernelStamp, IsReadFromItsOwnControlMessage) {
  const timespec stamp{1'797'958'162, 123'456'789};
  const int tos = 0;
  {
    controlMessages m;
    m.add(SOL_SOCKET, SCM_TIMESTAMPNS, &stamp, sizeof stamp);
    EXPECT_EQ("1797958162123456789", shown(kernelStampNs(m.message)));
  }
  {
    controlMessages m;  // behind another socket's kind of message
    m.add(IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    m.add(SOL_SOCKET, SCM_TIMESTAMPNS, &stamp, sizeof stamp);
    EXPECT_EQ("1797958162123456789", shown(kernelStampNs(m.message)));
  }
  {
    controlMessages m;  // the microsecond stamp is another message
    const timeval micro{1'797'958'162, 123'456};
    m.add(SOL_SOCKET, SCM_TIMESTAMP, &micro, sizeof micro);
    EXPECT_EQ("none", shown(kernelStampNs(m.message)));
  }
  {
    controlMessages m;  // the same type at another level
    m.add(IPPROTO_IP, SCM_TIMESTAMPNS, &stamp, sizeof stamp);
    EXPECT_EQ("none", shown(kernelStampNs(m.message)));
  }
  {
    controlMessages m;  // none at all
    EXPECT_EQ("none", shown(kernelStampNs(m.message)));
  }
}

TEST(LoadgenSendTime, IsReadOnlyFromAWholeLoadgenDatagram) {
  const std::vector<uint8_t> image = loadgenDatagram(7, 1'797'958'162'000'000);
  payloadStruct datagram{};
  std::memcpy(&datagram, image.data(), sizeof datagram);
  EXPECT_EQ("1797958162000000", shown(loadgenSendUs(datagram, image.size())));
  for (std::size_t size = 0; size < image.size(); ++size) {
    EXPECT_EQ("none", shown(loadgenSendUs(datagram, size))) << size << " bytes";
  }
  datagram.netWordB = htonl(kLoadgenMarker + 1);
  EXPECT_EQ("none", shown(loadgenSendUs(datagram, image.size()))) << "no marker";
}

}  // namespace
