// Any datagram of 0-100 bytes: the record holds its first 34 bytes (zeros
// beyond), and its CSV line reads back to the record's fields.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "capture_record.h"
#include "csv_export.h"

namespace {

template <typename Number>
Number readAt(const uint8_t* image, std::size_t offset) {
  Number value;
  std::memcpy(&value, image + offset, sizeof value);
  return value;
}

uint64_t parseField(std::string_view& line, char end) {
  uint64_t value = 0;
  const auto result = std::from_chars(line.data(), line.data() + line.size(), value);
  if (result.ec != std::errc{} || result.ptr == line.data() ||
      result.ptr >= line.data() + line.size() || *result.ptr != end ||
      (line[0] == '0' && result.ptr - line.data() > 1)) {
    std::abort();
  }
  line.remove_prefix(static_cast<std::size_t>(result.ptr - line.data()) + 1);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 108) {
    return 0;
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
  capturedRecord record{};
  record.payload = decodeDatagram(std::span<const uint8_t>(data, length));
  record.receiveTimeUs = time;

  uint8_t image[kPayloadSize] = {};
  std::memcpy(image, data, length < kPayloadSize ? length : kPayloadSize);
  if (record.payload.netWordA != __builtin_bswap32(readAt<uint32_t>(image, 0)) ||
      record.payload.loggedWord != readAt<uint32_t>(image, 4) ||
      record.payload.netWordB != __builtin_bswap32(readAt<uint32_t>(image, 12)) ||
      record.payload.loggedValue != readAt<uint64_t>(image, 26) ||
      std::memcmp(record.payload.opaqueA, image + 8, 4) != 0 ||
      std::memcmp(record.payload.opaqueB, image + 16, 10) != 0) {
    std::abort();
  }

  char text[kCsvLineMax];
  const std::size_t lineLength = formatCsvLine(record, text);
  if (lineLength == 0 || lineLength > kCsvLineMax) {
    std::abort();
  }
  std::string_view line(text, lineLength);
  if (parseField(line, ',') != record.payload.loggedWord ||
      parseField(line, ',') != record.payload.loggedValue || parseField(line, '\n') != time ||
      !line.empty()) {
    std::abort();
  }
  return 0;
}
