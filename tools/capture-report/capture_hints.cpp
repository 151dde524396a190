/*
 * Turns a capture's finished figures into lines of advice, naming what looks odd and, in most of
 * them, the option that would read it otherwise. The checks run in a fixed order: counts from
 * --sent that were set aside, a lone stream that begins high, send times that differ, tiny
 * streams, gaps in time, then streams that look like one counter. They only read the figures, and
 * one capture can earn several hints, or none.
 */
#include "capture_hints.h"

#include <algorithm>

#include "report_figures.h"

namespace {

// How many gaps the spans leave in the time they cover together: 0 when
// every capture overlaps the ones before it in time.
std::size_t gapsBetween(std::vector<receiveSpan> spans) {
  // In order of their starts, one pass finds the gaps. The spans are a copy, so the capture's own
  // order stays as it was.
  std::sort(spans.begin(), spans.end(),
            [](const receiveSpan& a, const receiveSpan& b) { return a.firstUs < b.firstUs; });
  std::size_t gaps = 0;
  // covered is the span that ends latest so far, not the one just before, so a short span inside a
  // long one makes no false gap: with 0-100, 10-20 and 50-60, the third is held against 100 and
  // the count stays 0. Spans that only touch leave no gap, nor does a list of one or none.
  for (std::size_t i = 1, covered = 0; i < spans.size(); ++i) {
    if (spans[i].firstUs > spans[covered].lastUs) {
      ++gaps;
      covered = i;
    } else if (spans[i].lastUs > spans[covered].lastUs) {
      covered = i;
    }
  }
  return gaps;
}

// The records of a stream: its first copies and the copies after them.
uint64_t recordsOf(const sequenceFigures& figures) {
  return figures.received + figures.duplicates + figures.tooLate;
}

// The lowest number of a stream as it stood in column 1.
uint64_t rawLowest(const streamFigures& stream) {
  // With streams of 28 bits, number 5 of stream 1 was 268435456 + 5 = 268435461 in column 1.
  return (uint64_t{stream.id} << kStreamShift) + stream.figures.lowestArrival;
}

}  // namespace

std::vector<std::string> captureHints(const captureFigures& capture) {
  std::vector<std::string> hints;
  for (const streamFigures& stream : capture.streams) {
    const sequenceFigures& seq = stream.figures;
    if (!seq.sentSetAside) {
      continue;
    }
    // The option is written back as it would be typed: a lone stream needs no name (--sent 500),
    // one of several does (--sent 3=500), and a first number shows only when it is not 0 (--sent
    // 3=1000+500).
    const std::string named = capture.streams.size() == 1 ? "" : std::to_string(stream.id) + "=";
    const std::string given =
        "--sent " + named +
        (seq.sentGiven.first != 0 ? std::to_string(seq.sentGiven.first) + "+" : "") +
        std::to_string(seq.sentGiven.count);
    const std::string which =
        capture.streams.size() == 1 ? std::string() : "stream " + std::to_string(stream.id) + ": ";
    // A count of none: every arrival lies outside it, and no first number
    // would change that.
    if (seq.sentGiven.count == 0) {
      hints.push_back(which + given + " names no number, and " + std::to_string(seq.received) +
                      " arrived, so sent is the span received; --sent N counts the N the "
                      "sender sent");
      continue;
    }
    // The count starts where the arrivals do: it names too few, and giving
    // its first number again would change nothing.
    const uint64_t space = capture.readAsCounter ? uint64_t{1} << 32 : kSequencesPerStream;
    // The first number given is brought into the range of the arrivals' numbers before the two are
    // compared, as it may be larger than a stream's numbers go. A count of 10 from 0 with 12
    // received from 0 on ends here.
    if (seq.lowestArrival == seq.sentGiven.first % space && seq.received > seq.sentGiven.count) {
      hints.push_back(which + given + " names " + std::to_string(seq.sentGiven.count) +
                      (seq.sentGiven.count == 1 ? " number" : " numbers") + ", fewer than the " +
                      std::to_string(seq.received) + " that arrived from " +
                      std::to_string(seq.lowestArrival) +
                      " on, so sent is the span received; --sent N counts the N the sender sent");
      continue;
    }
    // What is left is a count that seems to start in the wrong place, so the same count is offered
    // from the lowest arrival: 100 numbers given from 0, with arrivals from 1000 on, gives --sent
    // 1000+100.
    std::string hint =
        which + std::to_string(seq.outsideSent) + " of " + std::to_string(seq.received) +
        " arrivals lie outside the numbers that " + given +
        " names, so sent is the span received; if the sender numbered from elsewhere, give its "
        "first number: --sent " +
        named + std::to_string(seq.lowestArrival) + "+" + std::to_string(seq.sentGiven.count) +
        " (the lowest number received)";
    // In stream 0 the number and column 1 are the same, so a second suggestion would only repeat
    // the first.
    if (capture.streams.size() == 1 && !capture.readAsCounter && stream.id != 0) {
      // A counter from 2^28 or more reads as loadgen's stream there; as one
      // counter, its first number is the whole of column 1.
      hint += ", or, if column 1 is one counter, --sequence counter --sent " +
              std::to_string(rawLowest(stream)) + "+" + std::to_string(seq.sentGiven.count);
    }
    hints.push_back(hint);
  }
  // One stream whose numbers begin far from 0 in a stream other than 0: a
  // counter from 2^28 or more reads as loadgen's stream there.
  if (capture.streams.size() == 1 && !capture.readAsCounter && capture.streams[0].id != 0 &&
      capture.streams[0].figures.received != 0 && !capture.streams[0].figures.sentSetAside &&
      capture.streams[0].figures.lowestArrival >= kToldApart) {
    // A stream whose --sent count was set aside already has its hint from the loop above, and
    // without arrivals there is no lowest number to go by.
    const streamFigures& stream = capture.streams[0];
    hints.push_back("column 1 reads as loadgen's stream " + std::to_string(stream.id) + ", from " +
                    std::to_string(stream.figures.lowestArrival) + "; if it is one counter (from " +
                    std::to_string(rawLowest(stream)) + "), --sequence counter reads it so");
  }
  if (const uint64_t other = capture.sequence.otherSendTime;
      other != 0 && hasSequenceFigures(capture)) {
    hints.push_back(std::to_string(other) +
                    (other == 1 ? " duplicate carries" : " duplicates carry") +
                    (other == 1 ? " another send time than its first copy's"
                                : " another send time than their first copies'") +
                    ", as a second sender's datagrams on "
                    "the same stream do (a network's copy carries its first's): give each loadgen "
                    "its own --stream K; the delays are of the first copies alone");
  }
  // A stream far smaller than the largest: a stray datagram's number, or
  // another sender's few.
  uint64_t largest = 0;
  // The largest must be known before any stream is held against it, hence two passes. On a tie the
  // stream listed first is named.
  uint32_t largestId = 0;
  for (const streamFigures& stream : capture.streams) {
    if (recordsOf(stream.figures) > largest) {
      largest = recordsOf(stream.figures);
      largestId = stream.id;
    }
  }
  for (const streamFigures& stream : capture.streams) {
    const uint64_t records = recordsOf(stream.figures);
    // Multiplying avoids a rounded percentage: 99 records beside 9901 are hinted at (9900 < 9901),
    // beside 9900 they are not. From 100 records on a stream is never called stray, however large
    // the other. The largest itself can't pass this test.
    if (records != 0 && records < 100 && records * 100 < largest && hasSequenceFigures(capture)) {
      hints.push_back("stream " + std::to_string(stream.id) + " has " + std::to_string(records) +
                      (records == 1 ? " record" : " records") + ", under 1% of stream " +
                      std::to_string(largestId) + "'s " + std::to_string(largest) +
                      ": a stray sender's, which adds its span to sent; --stream " +
                      std::to_string(largestId) + " reads only the streams named");
    }
  }
  if (capture.sentReadAsStream0) {
    hints.push_back(
        "nothing arrived, so the sender's count is read as loadgen's default stream 0's; "
        "where several senders ran, --sent K=N counts each stream K");
  }
  if (const std::size_t apart = gapsBetween(capture.spans); apart != 0) {
    hints.push_back("the captures' receive times do not overlap (" + std::to_string(apart) +
                    (apart == 1 ? " gap" : " gaps") +
                    " between them): the total's duration and mean rate are over the whole "
                    "span, gaps included, as if they had run side by side");
  }
  // The value is the upper stream of the pair, so 0 can stand for none: no stream lies below
  // stream 0. For 1, the meeting point printed is 268435456.
  if (capture.counterAcrossStreams != 0) {
    const uint32_t above = capture.counterAcrossStreams;
    hints.push_back("streams " + std::to_string(above - 1) + " and " + std::to_string(above) +
                    " meet at " + std::to_string(uint64_t{above} << kStreamShift) +
                    " as one counter's numbers do: --sequence counter reads column 1 as one "
                    "counter");
  }
  // Here the two streams have already been joined, so the option offered is the opposite one,
  // which keeps them apart.
  if (const uint32_t above = capture.joinedAcrossStreams; above != 0 && !capture.sequenceLeftOut) {
    hints.push_back("streams " + std::to_string(above - 1) + " and " + std::to_string(above) +
                    " are read as one counter across " +
                    std::to_string(uint64_t{above} << kStreamShift) + ": stream " +
                    std::to_string(above - 1) + "'s numbers end near the top of its 28 bits and " +
                    "stream " + std::to_string(above) +
                    "'s begin near 0, as one 32-bit counter's do; --sequence streams reads them "
                    "as two streams");
  }
  // This pair needs a flag of its own, as the fields above can only name a stream and the one
  // below it. Stream 15 ends at 4294967295, and a 32-bit counter goes on from there at 0, in
  // stream 0.
  if (capture.counterAcrossWrap) {
    hints.push_back(
        "streams 0 and 15 lie either side of the wrap of 32 bits, as one 32-bit counter's "
        "numbers do: --sequence counter reads column 1 as one counter");
  }
  return hints;
}
