// A fingerprint of a capture's content: its records' parsed values, in their
// order, folded into 128 bits. Two captures of the same records have the same
// fingerprint whatever their files are called or where they lie, so that a
// merge can tell the same capture given twice. It is cheap (two multiplies a
// record, on two independent lanes) and made only where a document that
// carries it is written. It is no cryptographic digest: a file made to
// collide with another can only have itself refused as that one's twin.
#pragma once

#include <cstdint>
#include <string>

#include "csv_line.h"

struct captureFingerprint {
  uint64_t lanes[2] = {0x243f6a8885a308d3, 0x13198a2e03707344};
  uint64_t records = 0;
};

inline void addToFingerprint(captureFingerprint& print, const csvFields& record) {
  // Each lane takes every value, mixed apart by position, then multiplies:
  // a change of any bit, or of the records' order, moves both lanes.
  const uint64_t mixed = record.receiveTimeUs ^
                         (record.loggedValue << 21 | record.loggedValue >> 43) ^
                         uint64_t { record.loggedWord } * 0x9e3779b97f4a7c15;
  print.lanes[0] = ((print.lanes[0] ^ mixed) * 0xff51afd7ed558ccd);
  print.lanes[0] ^= print.lanes[0] >> 29;
  print.lanes[1] = ((print.lanes[1] + mixed) * 0xc4ceb9fe1a85ec53);
  print.lanes[1] ^= print.lanes[1] >> 31;
  ++print.records;
}

// 32 lowercase hexadecimal digits.
std::string fingerprintText(const captureFingerprint& print);
