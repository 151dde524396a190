// The one-way delays and the jitter of a capture: over each stream's first
// copies, or over every record without sequence numbers, kept for the capture
// and, once a second stream has delays, for each stream apart. A part of the
// analysis (capture_analysis_state.h): its state, add, finish and merge.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "capture_analysis.h"

// One stream's, or without sequence numbers every record's (stream 0).
struct streamDelays {
  bool any = false;           // a delay was added
  int64_t lastTransitUs = 0;  // the last delay added, for the jitter
  double jitterUs = 0;        // interarrival jitter so far
  delayHistogram delays;      // kept apart only once a second stream has delays
};

struct delayState {
  sendTimeMode sendTime = sendTimeMode::automatic;
  bool byStream = true;               // sequence numbers tell the streams apart
  uint64_t firstImplausibleLine = 0;  // the first delay that no send time gives
  // The delays that no send time gives (more than an hour away), and whether
  // their column 2 held one number on every line (0, say): then it is no
  // send time at all. Read automatically, none of them is in the delays.
  uint64_t implausible = 0;
  uint64_t firstImplausibleValue = 0;
  bool implausibleValueChanged = false;
  std::array<streamDelays, kStreams> streams;
  uint32_t onlyStream = kStreams;  // the stream of every delay so far, until
  bool severalStreams = false;     // a second one has delays: then each its own
  delayHistogram delays;           // every delay added
};

void startDelays(delayState& d, sendTimeMode sendTime, bool byStream);

// The delay of a first copy of stream id (of any record without sequence
// numbers): received at receiveUs, column 2 sendValue, on line lineNumber.
// Returns whether it counts, with the delay: read automatically, a delay
// more than an hour away is a stray's, kept out of every delay figure (and
// the jitter never takes it as its last transit); under --send-time us or
// ns every delay counts.
[[gnu::always_inline]] inline bool addDelay(delayState& d, uint32_t id, uint64_t receiveUs,
                                            uint64_t sendValue, uint64_t lineNumber,
                                            int64_t& delay) {
  const uint64_t sent = d.sendTime == sendTimeMode::nanoseconds ? sendValue / 1000 : sendValue;
  const int64_t transit = signedDifference(receiveUs, sent);
  if (transit > kPlausibleDelayUs || transit < -kPlausibleDelayUs) {
    if (d.implausible++ == 0) {
      d.firstImplausibleLine = lineNumber;
      d.firstImplausibleValue = sendValue;
    }
    d.implausibleValueChanged = d.implausibleValueChanged || sendValue != d.firstImplausibleValue;
    if (d.sendTime == sendTimeMode::automatic) {
      return false;
    }
  }
  streamDelays& stream = d.streams[id];
  // Jitter over each stream's consecutive first copies.
  if (stream.any) {
    const double change = static_cast<double>(transit) - static_cast<double>(stream.lastTransitUs);
    stream.jitterUs += (std::fabs(change) - stream.jitterUs) / 16;
  }
  stream.any = true;
  stream.lastTransitUs = transit;
  // Each stream's own delays are kept only once a second stream has delays:
  // until then the capture's are the first stream's.
  if (d.severalStreams) {
    stream.delays.add(transit);
  } else if (id != d.onlyStream && d.byStream) {
    if (d.delays.empty()) {
      d.onlyStream = id;
    } else {
      d.streams[d.onlyStream].delays = d.delays;
      d.severalStreams = true;
      stream.delays.add(transit);
    }
  }
  d.delays.add(transit);
  delay = transit;
  return true;
}

// The most strays a capture of this many first copies keeps out of its
// delays: one in a hundred. More say that column 2 is no send time, or that
// the clocks moved, not that a few foreign datagrams came in.
constexpr uint64_t strayBound(uint64_t firstCopies) {
  return firstCopies / 100;
}

// Fills the figures' delays, jitterUs, streamDelays and delayLeftOut (why the
// delays are left out, if they are).
void finishDelays(delayState& d, captureFigures& figures);

// Adds a capture's to a total's (whose parts counts the captures before it):
// delays merged and the largest jitter, of a capture whose delays are not
// left out; one left out for its column 2 is counted and named.
void mergeDelays(captureFigures& total, const captureFigures& capture, const std::string& name);

// Whether delays were left out for what column 2 holds.
bool leftOutForColumn2(const leftOut& why);
