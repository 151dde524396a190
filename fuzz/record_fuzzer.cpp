// Any datagram of 0-100 bytes, received into the store over loopback by the
// receive loop's own step: the record holds its first 34 bytes (zeros beyond)
// with the two network-order words converted, and its CSV line reads back,
// through the parser the tools use, to the record's fields.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "capture_record.h"
#include "csv_line.h"
#include "receive_step.h"
#include "record_store.h"

namespace {

template <typename Number>
Number readAt(const uint8_t* image, std::size_t offset) {
  Number value;
  std::memcpy(&value, image + offset, sizeof value);
  return value;
}

// A UDP socket bound to 127.0.0.1 that sends to itself, and the store it
// receives into: made once, as the receiver makes them once.
struct loopback {
  int fd = -1;
  sockaddr_in address{};
  recordStore store;

  loopback() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        !reserveStore(store, std::size_t{1} << 30)) {
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 108) {
    return 0;
  }
  static loopback wire;
  if (!ensureRoom(wire.store)) {
    releaseStore(wire.store);  // a long run has filled it: start again
    if (!reserveStore(wire.store, std::size_t{1} << 30) || !ensureRoom(wire.store)) {
      std::abort();
    }
  }
  // Up to 100 bytes of datagram; the receive time comes from what follows, or
  // from the length when nothing does.
  const std::size_t length = size > 100 ? 100 : size;
  uint64_t time = length * 0x9e3779b97f4a7c15ull;
  if (size > 100) {
    uint8_t tail[8] = {};
    std::memcpy(tail, data + 100, size - 100);
    std::memcpy(&time, tail, 8);
  }
  if (sendto(wire.fd, data, length, 0, reinterpret_cast<const sockaddr*>(&wire.address),
             sizeof wire.address) != static_cast<ssize_t>(length)) {
    std::abort();
  }
  const std::size_t before = storedRecords(wire.store).size();
  int64_t stamped = 0;
  const receiveOutcome outcome = receiveDatagram(
      wire.fd, wire.store, [time] { return static_cast<int64_t>(time); }, stamped);
  if (outcome != receiveOutcome::stored || storedRecords(wire.store).size() != before + 1 ||
      static_cast<uint64_t>(stamped) != time) {
    std::abort();
  }
  const capturedRecord& record = storedRecords(wire.store).back();

  uint8_t image[kPayloadSize] = {};
  std::memcpy(image, data, length < kPayloadSize ? length : kPayloadSize);
  if (record.payload.netWordA != __builtin_bswap32(readAt<uint32_t>(image, 0)) ||
      record.payload.loggedWord != readAt<uint32_t>(image, 4) ||
      record.payload.netWordB != __builtin_bswap32(readAt<uint32_t>(image, 12)) ||
      record.payload.loggedValue != readAt<uint64_t>(image, 26) ||
      std::memcmp(record.payload.opaqueA, image + 8, 4) != 0 ||
      std::memcmp(record.payload.opaqueB, image + 16, 10) != 0 || record.receiveTimeUs != time) {
    std::abort();
  }

  char text[kCsvLineMax];
  const std::size_t lineLength = formatCsvLine(record, text);
  if (lineLength == 0 || lineLength > kCsvLineMax || text[lineLength - 1] != '\n') {
    std::abort();
  }
  const std::optional<csvFields> fields = parseCsvLine(std::string_view(text, lineLength - 1));
  if (!fields || fields->loggedWord != record.payload.loggedWord ||
      fields->loggedValue != record.payload.loggedValue || fields->receiveTimeUs != time) {
    std::abort();
  }
  return 0;
}
