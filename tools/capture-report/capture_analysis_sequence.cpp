#include "capture_analysis_sequence.h"

namespace {

// More than this many numbers missing between arrivals for each one received
// (beyond a thousand), in the streams that no sender's count covers, is no
// stream that lost datagrams but a first column of something else.
constexpr uint64_t kSparseFactor = 10;

// The first number of a stream that its sender numbered from 0.
uint64_t streamBase(int bits) {
  return uint64_t{1} << bits;
}

void tell(const lossSink& sink, uint32_t id, lossPlace place, uint64_t first, uint64_t count) {
  if (count != 0) {
    sink.lost(sink.to, id, place, first, count);
  }
}

void closeGap(streamState& stream) {
  if (stream.gapLength != 0) {
    ++stream.figures.lossPeriods;
    stream.figures.longestLossPeriod = std::max(stream.figures.longestLossPeriod, stream.gapLength);
    stream.gapLength = 0;
  }
}

// A run of lost numbers, which may go on the run before it.
void noteMissing(streamState& stream, uint32_t id, uint64_t first, uint64_t last,
                 const lossSink& sink) {
  const uint64_t length = last - first + 1;
  stream.figures.lost += length;
  if (stream.gapLength == 0 || first != stream.gapEnd) {
    closeGap(stream);
  }
  stream.gapLength += length;
  stream.gapEnd = last + 1;
  tell(sink, id, lossPlace::passed, first, length);
}

// Counts every number below `to` received or lost, and forgets it.
void settle(streamState& stream, uint32_t id, uint64_t to, const lossSink& sink) {
  if (to <= stream.settled) {
    return;
  }
  const uint64_t seenEnd = std::min(to, stream.highest + 1);  // none above was seen
  stream.seen.drain(stream.settled, seenEnd, [&](uint64_t first, uint64_t last) {
    noteMissing(stream, id, first, last, sink);
  });
  if (to > seenEnd) {
    noteMissing(stream, id, seenEnd, to - 1, sink);
  }
  stream.settled = to;
}

// The reordering extent of a number below the next expected, arriving as
// arrival `index` (first copies counted): how many arrivals back the first one
// came that was higher.
void noteExtent(streamState& stream, uint64_t sequence, uint64_t index) {
  const auto run =
      std::upper_bound(stream.runs.begin(), stream.runs.end(), sequence,
                       [](uint64_t number, const risingRun& r) { return number < r.lastSeq; });
  if (run == stream.runs.end()) {
    return;  // cannot happen: the highest number is above it
  }
  // The number lies below the run, never inside it: every number of a run was
  // received, and a second copy is a duplicate, not reordered. The first
  // arrival above it is then the run's first.
  const uint64_t extent = index - run->firstIndex;
  // Forgotten runs may hold an earlier higher arrival, only ever before this one.
  const bool atLeast = stream.runsTrimmed && run == stream.runs.begin();
  // A tie with an extent that may reach further may be the larger.
  if (extent > stream.figures.largestExtent) {
    stream.figures.largestExtent = extent;
    stream.figures.extentAtLeast = atLeast;
  } else if (extent == stream.figures.largestExtent) {
    stream.figures.extentAtLeast = stream.figures.extentAtLeast || atLeast;
  }
}

}  // namespace

void beginRun(streamState& stream, uint64_t sequence, uint64_t index) {
  if (stream.runs.size() == kMaxRuns) {
    // Runs below the numbers still told apart are never looked into again;
    // past those, the older half goes.
    auto keep = std::find_if(stream.runs.begin(), stream.runs.end(),
                             [&](const risingRun& r) { return r.lastSeq >= stream.settled; });
    if (keep - stream.runs.begin() < static_cast<std::ptrdiff_t>(kMaxRuns / 2)) {
      keep = stream.runs.begin() + kMaxRuns / 2;
      stream.runsTrimmed = true;
    }
    stream.runs.erase(stream.runs.begin(), keep);
  }
  stream.runs.push_back({sequence, sequence, index});
}

namespace {

// Whether no number of any stream arrived.
bool nothingArrived(const sequenceState& seq) {
  return std::none_of(seq.streams.begin(), seq.streams.end(),
                      [](const streamState& stream) { return stream.any; });
}

// The sender's count for a stream: its own, or the one for every stream that
// arrived. When nothing arrived at all, the count for every stream is that
// of loadgen's default stream, 0: an outage is a stream all of whose
// datagrams were lost, not a capture without figures.
std::optional<sentCount> sentFor(const sequenceState& seq, uint32_t id, bool arrived) {
  if (const auto named = seq.sentByStream.find(id); named != seq.sentByStream.end()) {
    return named->second;
  }
  return arrived || (id == 0 && nothingArrived(seq)) ? seq.sentByEachStream : std::nullopt;
}

// Most arrivals outside the sender's count: a sender that numbers from
// elsewhere, whose count would widen sent to the whole space between.
bool countSetAside(const streamState& stream) {
  return (stream.figures.received - stream.insideSent) * 2 > stream.figures.received;
}

void addSequenceFigures(sequenceFigures& total, const sequenceFigures& part) {
  // "At least" when any part of the largest extent says so, whatever their
  // order: weighed before the extent itself is merged.
  if (part.largestExtent > total.largestExtent) {
    total.extentAtLeast = part.extentAtLeast;
  } else if (part.largestExtent == total.largestExtent) {
    total.extentAtLeast = total.extentAtLeast || part.extentAtLeast;
  }
  for (const sequenceCountRule& rule : kSequenceCountRules) {
    uint64_t& into = total.*rule.field;
    const uint64_t from = part.*rule.field;
    into = rule.merge == countMerge::sum ? into + from : std::max(into, from);
  }
  total.beyondSent = total.beyondSent || part.beyondSent;
  total.sentSetAside = total.sentSetAside || part.sentSetAside;
  // sentFromSender: every part's, which the caller knows.
}

// The numbers the sender's count names that no arrival reached: before the
// lowest, after the highest.
struct outsideLoss {
  uint64_t before = 0;
  uint64_t after = 0;
};
outsideLoss lostOutside(const streamState& stream) {
  return {stream.lowest > stream.sentStart ? stream.lowest - stream.sentStart : 0,
          stream.sentEnd > stream.highest + 1 ? stream.sentEnd - (stream.highest + 1) : 0};
}

// A run of lost numbers outside what arrived (before the first or after the
// last, by the sender's count).
void noteOutsideLoss(sequenceFigures& figures, uint64_t length) {
  if (length == 0) {
    return;
  }
  figures.lost += length;
  ++figures.lossPeriods;
  figures.longestLossPeriod = std::max(figures.longestLossPeriod, length);
}

// The figures of a stream at its end: the span from the lowest to the highest
// number, or what the sender says it sent.
sequenceFigures finishStream(const sequenceState& seq, const streamState& stream,
                             std::optional<sentCount> sent) {
  if (!stream.any) {
    sequenceFigures figures;
    figures.sent = sent->count;
    figures.sentFromSender = true;
    figures.sentGiven = *sent;
    noteOutsideLoss(figures, sent->count);
    return figures;
  }
  sequenceFigures figures = stream.figures;
  figures.sent = stream.highest - stream.lowest + 1;
  figures.lowestArrival = static_cast<uint32_t>(stream.lowest & ((uint64_t{1} << seq.bits) - 1));
  if (!sent) {
    return figures;
  }
  figures.sentGiven = *sent;
  figures.outsideSent = figures.received - stream.insideSent;
  if (countSetAside(stream)) {
    // The span stands, and the report says how to give the first number.
    figures.sentSetAside = true;
    return figures;
  }
  const uint64_t start = stream.sentStart;
  const uint64_t end = stream.sentEnd;
  const outsideLoss outside = lostOutside(stream);
  noteOutsideLoss(figures, outside.before);
  noteOutsideLoss(figures, outside.after);
  figures.sent = std::max(stream.highest + 1, end) - std::min(stream.lowest, start);
  figures.sentFromSender = true;
  figures.beyondSent = stream.lowest < start || stream.highest >= end;
  return figures;
}

// Whether the first number of stream id goes on from the numbers of the
// stream below it, as one counter's do across a multiple of 2^28: read so
// only when column 1 is left to tell, no count is given for either stream
// alone, the stream below ends near the top of its numbers, and this one
// begins near 0.
bool goesOnFromBelow(const sequenceState& seq, uint32_t id, uint32_t number) {
  if (seq.mode != sequenceMode::automatic || id == 0 || seq.sentByStream.count(id) != 0 ||
      seq.sentByStream.count(id - 1) != 0 || number >= kToldApart) {
    return false;
  }
  const uint32_t below = seq.home[id - 1];
  const streamState& stream = seq.streams[below];
  // How far the stream below reached, from its own first number, 0.
  const uint64_t reached = stream.highest - streamBase(seq.bits);
  return stream.any && reached >> kStreamShift == id - 1 - below &&
         (reached & (kSequencesPerStream - 1)) >= kSequencesPerStream - kToldApart;
}

// A stream read as going on from the one below it whose records went on
// arriving after it began: beyond this many, the two are concurrent streams,
// not one counter's numbers and a few late stragglers.
constexpr uint64_t kStragglers = 1024;

// The lowest stream that went on from the one below it, though the one below
// went on arriving; 0 when there is none.
uint32_t interleavedAbove(const sequenceState& seq) {
  for (uint32_t id = 1; id < kStreams; ++id) {
    if (seq.home[id] != id && seq.afterNextBegan[id - 1] > kStragglers) {
      return id;
    }
  }
  return 0;
}

// The stream above one whose sender's count (from a number other than 0)
// runs past the top of its numbers into that stream, read apart; 0 when
// there is none. loadgen's own counts start at 0, and one past the top is a
// stream that wrapped within its bits.
uint32_t countIntoStreamApart(const sequenceState& seq) {
  for (uint32_t id = 0; id + 1 < kStreams; ++id) {
    const streamState& stream = seq.streams[id];
    if (!stream.counted || seq.mode == sequenceMode::counter) {
      continue;
    }
    uint32_t top = id;  // the highest stream whose numbers this one holds
    while (top + 1 < kStreams && seq.home[top + 1] == id) {
      ++top;
    }
    const std::optional<sentCount> sent = sentFor(seq, id, true);
    const uint64_t end = streamBase(seq.bits) + uint64_t{top - id + 1} * kSequencesPerStream;
    if (sent && sent->first != 0 && stream.sentEnd > end && top + 1 < kStreams &&
        seq.streams[top + 1].any) {
      return top + 1;
    }
  }
  return 0;
}

// A stream read apart whose numbers begin near 0 where those of the stream
// below it end near the top of theirs: most likely one counter. 0 when none.
uint32_t meetingStreams(const sequenceState& seq) {
  if (seq.mode == sequenceMode::counter) {
    return 0;
  }
  const uint64_t base = streamBase(seq.bits);
  for (uint32_t id = 1; id < kStreams; ++id) {
    const streamState& below = seq.streams[id - 1];
    const streamState& above = seq.streams[id];
    if (seq.home[id] == id && seq.home[id - 1] == id - 1 && below.any && above.any &&
        below.highest - base < kSequencesPerStream &&
        below.highest - base >= kSequencesPerStream - kToldApart &&
        above.lowest - base < kToldApart) {
      return id;
    }
  }
  return 0;
}

// Settles a stream to its end.
void endStream(streamState& stream, uint32_t id, const lossSink& sink) {
  settle(stream, id, stream.highest + 1, sink);
  closeGap(stream);
}

void ignoreLoss(void*, uint32_t, lossPlace, uint64_t, uint64_t) {}

}  // namespace

void seenWindow::allocate() {
  words_.assign(kWords, 0);
  summary_.assign(kWords / 64, 0);
}

uint64_t seenWindow::nextNonzeroWord(uint64_t w) const {
  if (w >= kWords) {
    return kWords;
  }
  uint64_t s = w / 64;
  uint64_t bits = summary_[s] & (~uint64_t{0} << (w % 64));
  if (bits == 0) {
    uint64_t t = ++s / 64;
    if (t >= top_.size()) {
      return kWords;
    }
    uint64_t topBits = top_[t] & (~uint64_t{0} << (s % 64));
    while (topBits == 0) {
      if (++t >= top_.size()) {
        return kWords;
      }
      topBits = top_[t];
    }
    s = t * 64 + static_cast<uint64_t>(std::countr_zero(topBits));
    bits = summary_[s];
  }
  return s * 64 + static_cast<uint64_t>(std::countr_zero(bits));
}

void seenWindow::clearBits(uint64_t w, uint64_t mask) {
  uint64_t& word = words_[w];
  if ((word & mask) == 0) {
    return;
  }
  word &= ~mask;
  if (word == 0) {
    uint64_t& summary = summary_[w / 64];
    summary &= ~(uint64_t{1} << (w % 64));
    if (summary == 0) {
      top_[w / 64 / 64] &= ~(uint64_t{1} << (w / 64 % 64));
    }
  }
}

void startSequence(sequenceState& seq, const analysisSettings& settings) {
  seq.mode = settings.sequence;
  seq.marking = settings.sendTime != sendTimeMode::none;
  seq.bits = settings.sequence == sequenceMode::counter ? 32 : kStreamShift;
  for (uint32_t id = 0; id < kStreams; ++id) {
    seq.home[id] = id;
  }
  seq.sentByEachStream = settings.sentByEachStream;
  seq.sentByStream = settings.sentByStream;
}

namespace {

// A first copy's column 2, kept while its number lies within kMarkWindow of
// the stream's highest (and so no later number's slot is its).
void mark(const sequenceState& seq, streamState& stream, uint64_t sequence, uint64_t value) {
  if (seq.marking && stream.highest - sequence < kMarkWindow) {
    stream.marks[sequence % kMarkWindow] = static_cast<uint32_t>(value);
  }
}

}  // namespace

sequenceArrival addSequenceRarely(sequenceState& seq, uint32_t raw, uint64_t value,
                                  const lossSink& lost) {
  if (seq.words++ == 0) {
    seq.firstWord = raw;
  }
  seq.wordChanged = seq.wordChanged || raw != seq.firstWord;
  seq.rareStreams = seq.wordChanged ? seq.wentOnFrom : ~uint32_t{0};
  const bool counter = seq.mode == sequenceMode::counter;
  const uint32_t rawId = counter ? 0 : streamOf(raw);
  const uint32_t number = counter ? raw : raw & static_cast<uint32_t>(kSequencesPerStream - 1);
  if (rawId + 1 < kStreams && seq.home[rawId + 1] != rawId + 1) {
    ++seq.afterNextBegan[rawId];
  }
  if (!seq.streams[seq.home[rawId]].any && goesOnFromBelow(seq, rawId, number)) {
    seq.home[rawId] = seq.home[rawId - 1];
    seq.wentOnFrom |= uint32_t{1} << (rawId - 1);
    seq.rareStreams |= seq.wentOnFrom;
  }
  const uint32_t id = seq.home[rawId];
  streamState& stream = seq.streams[id];
  if (!stream.any) {
    const uint64_t first = streamBase(seq.bits) + number;
    stream.any = true;
    stream.lowest = stream.highest = stream.settled = first;
    if (const std::optional<sentCount> sent = sentFor(seq, id, true)) {
      // The sender's first number at or before this one, in its space.
      const uint64_t space = uint64_t{1} << seq.bits;
      stream.counted = true;
      stream.sentStart = first - ((number - sent->first) & (space - 1));
      stream.sentEnd = stream.sentStart + sent->count;
    }
    stream.seen.testAndSet(first);
    noteNewHighest(stream, first, noteReceived(stream, first));
    if (seq.marking) {
      stream.marks.assign(kMarkWindow, 0);
    }
    mark(seq, stream, first, value);
    return {id, true, false};
  }
  const uint64_t sequence = unwrapSequence(stream.highest, number, seq.bits);
  if (sequence > stream.highest) {
    if (sequence - stream.settled >= kSeenWindow) {
      // Forgets a chunk more than the window must, so that this happens once
      // in kSettleChunk numbers; what stays is told apart up to kToldApart
      // behind the new highest, that number included.
      settle(stream, id, sequence - kToldApart, lost);
    }
    stream.seen.testAndSet(sequence);
    stream.highest = sequence;
    noteNewHighest(stream, sequence, noteReceived(stream, sequence));
    mark(seq, stream, sequence, value);
    return {id, true, false};
  }
  // Below the highest: told apart while its bit is still kept.
  const bool belowFirst = stream.settled == stream.lowest && sequence < stream.lowest &&
                          sequence + kSeenWindow > stream.highest;
  if (sequence < stream.settled && !belowFirst) {
    ++stream.figures.tooLate;
    return {id, false, false};
  }
  if (stream.seen.testAndSet(sequence)) {
    ++stream.figures.duplicates;
    if (seq.marking && stream.highest - sequence < kMarkWindow &&
        stream.marks[sequence % kMarkWindow] != static_cast<uint32_t>(value)) {
      ++stream.figures.otherSendTime;
    }
    return {id, false, false};
  }
  if (belowFirst) {
    stream.lowest = stream.settled = sequence;
  }
  ++stream.figures.reordered;
  noteExtent(stream, sequence, noteReceived(stream, sequence));
  mark(seq, stream, sequence, value);
  return {id, true, true};
}

void streamsHighest(const sequenceState& seq, std::array<uint64_t, kStreams>& highest,
                    std::array<uint64_t, kStreams>& settled) {
  for (uint32_t id = 0; id < kStreams; ++id) {
    const streamState& stream = seq.streams[id];
    highest[id] = stream.any ? stream.highest : 0;
    settled[id] = stream.any ? stream.settled : 0;
  }
}

void endSequence(sequenceState& seq, const lossSink& lost) {
  if (seq.mode == sequenceMode::none) {
    return;
  }
  for (uint32_t id = 0; id < kStreams; ++id) {
    streamState& stream = seq.streams[id];
    const std::optional<sentCount> sent = sentFor(seq, id, stream.any);
    if (!stream.any) {
      if (sent) {
        tell(lost, id, lossPlace::afterLast, sent->first, sent->count);
      }
      continue;
    }
    endStream(stream, id, lost);
    if (!sent || countSetAside(stream)) {
      continue;
    }
    const outsideLoss outside = lostOutside(stream);
    tell(lost, id, lossPlace::beforeFirst, stream.sentStart, outside.before);
    tell(lost, id, lossPlace::afterLast, stream.highest + 1, outside.after);
  }
}

void finishSequence(sequenceState& seq, captureFigures& figures) {
  if (seq.mode == sequenceMode::none) {
    figures.sequenceLeftOut = {leftOutReason::sequenceNone, 0, 0};
    return;
  }
  bool allFromSender = true;
  // The numbers missing between arrivals, and the arrivals, of the streams
  // that no sender's count covers: what the sparseness rule weighs.
  uint64_t uncoveredMissing = 0;
  uint64_t uncoveredReceived = 0;
  for (uint32_t id = 0; id < kStreams; ++id) {
    streamState& stream = seq.streams[id];
    const std::optional<sentCount> sent = sentFor(seq, id, stream.any);
    if (!stream.any && !sent) {
      continue;
    }
    if (stream.any) {
      endStream(stream, id, {ignoreLoss, nullptr});
    }
    const sequenceFigures f = finishStream(seq, stream, sent);
    figures.streams.push_back({id, f});
    addSequenceFigures(figures.sequence, f);
    allFromSender = allFromSender && f.sentFromSender;
    // A count that covers the stream (and was not set aside) makes column 1
    // its numbers, however few of them arrived.
    if (!f.sentFromSender) {
      uncoveredMissing += f.lost;
      uncoveredReceived += f.received;
    }
  }
  figures.sequence.sentFromSender = !figures.streams.empty() && allFromSender;
  figures.sentReadAsStream0 = !figures.streams.empty() && nothingArrived(seq) &&
                              seq.sentByEachStream && seq.sentByStream.count(0) == 0;
  if (figures.streams.empty()) {
    figures.sequenceLeftOut = {leftOutReason::nothingArrived, 0, 0};
  } else if (seq.mode == sequenceMode::automatic && seq.words >= 3 && !seq.wordChanged) {
    figures.sequenceLeftOut = {leftOutReason::columnConstant, seq.firstWord, 0};
  } else if (seq.mode == sequenceMode::automatic &&
             uncoveredMissing > kSparseFactor * uncoveredReceived + 1000) {
    figures.sequenceLeftOut = {leftOutReason::tooSparse, uncoveredMissing, uncoveredReceived};
  } else if (const uint32_t above = interleavedAbove(seq); above != 0) {
    figures.sequenceLeftOut = {leftOutReason::streamsInterleave, above - 1, above};
  } else if (const uint32_t into = countIntoStreamApart(seq); into != 0) {
    figures.sequenceLeftOut = {leftOutReason::sentIntoStreamApart, into - 1, into};
  }
  figures.counterAcrossStreams = meetingStreams(seq);
  for (uint32_t id = 1; id < kStreams && figures.joinedAcrossStreams == 0; ++id) {
    if (seq.home[id] != id) {
      figures.joinedAcrossStreams = id;
    }
  }
  figures.readAsCounter = seq.mode == sequenceMode::counter;
  // Streams 15 and 0 near the ends of their numbers: a 32-bit counter that wrapped.
  constexpr uint64_t kNearWrap = uint64_t{1} << 24;
  const std::vector<streamFigures>& streams = figures.streams;
  if (seq.mode != sequenceMode::counter && streams.size() == 2 && streams[0].id == 0 &&
      streams[1].id == kStreams - 1 && seq.streams[0].any && seq.streams[kStreams - 1].any) {
    const streamState& low = seq.streams[0];
    const streamState& high = seq.streams[kStreams - 1];
    const uint64_t base = streamBase(seq.bits);
    figures.counterAcrossWrap =
        low.lowest < base + kNearWrap && high.highest >= base + kSequencesPerStream - kNearWrap;
  }
}

void mergeSequence(captureFigures& total, const captureFigures& capture) {
  // How many captures lack them, by why: a total's own counts, or the
  // capture itself; summed, so that the total is the same in any order.
  if (const leftOut& part = capture.sequenceLeftOut) {
    const bool ofParts = part.reason == leftOutReason::notEveryCapture;
    total.sequenceLeftOut = {leftOutReason::notEveryCapture,
                             total.sequenceLeftOut.first + (ofParts ? part.first : 0),
                             total.sequenceLeftOut.second + (ofParts ? part.second : 1)};
  }
  total.lackingOtherSendTime += capture.lackingOtherSendTime;
  total.sequence.sentFromSender =
      (total.parts == 0 || total.sequence.sentFromSender) && capture.sequence.sentFromSender;
  addSequenceFigures(total.sequence, capture.sequence);
}
