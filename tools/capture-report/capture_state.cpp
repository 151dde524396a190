/*
 * Turns the figures of a capture into a JSON state and back, and checks that figures agree with
 * one another. Writer and reader walk the same tables of keys and member pointers, so a row added
 * to one is both written and read. stateFromJson reads through a stateReader, which keeps the
 * first fault, then has brokenStateRule weigh the figures against kStateRules, and last fills in
 * what older versions could not say. brokenStateRule and additionOverflows also stand alone for
 * figures being added into a total: the one checks a result, the other tells beforehand whether an
 * addition would wrap.
 */
#include "capture_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "exact_sums.h"

namespace {

using nlohmann::json;

// The counts of a capture's own, and of its sequence figures, that a total
// sums: each written and read under its key, and checked for overflow alike.
struct countField {
  // The same key names the figure in the JSON and in a rule's keys, where figureText looks it up,
  // so renaming one means renaming it there too.
  const char* key;
  uint64_t captureFigures::*field;
  int since = 1;  // the state's first version to hold it; before, 0
};
// A new row needs the version that brought it in. Without it since stays 1, and every older
// document is refused for lacking the key; with 3, as for "strays", a version 2 state is read and
// the field keeps its initial value.
constexpr countField kCaptureCounts[] = {
    {"records", &captureFigures::records},
    {"malformed_lines", &captureFigures::malformed},
    {"receive_time_stepped_back", &captureFigures::timeSteppedBack},
    {"not_read", &captureFigures::notRead, 3},
    {"strays", &captureFigures::strays, 3},
    {"delays_over_an_hour", &captureFigures::delaysOverAnHour, 3},
};
// Apart from the counts because a sum of them has no meaning: additionOverflows passes them by.
// Every version of the state must hold both.
constexpr countField kTimes[] = {
    {"first_receive_us", &captureFigures::firstUs},
    {"last_receive_us", &captureFigures::lastUs},
};

// The sequence counts under their keys, with how a total merges each: the
// analysis' own rule (kSequenceCountRules), stated once.
using sequenceCount = sequenceCountRule;
constexpr const auto& kSequenceCounts = kSequenceCountRules;
struct sequenceFlag {
  const char* key;
  bool sequenceFigures::*field;
};
constexpr sequenceFlag kSequenceFlags[] = {
    {"reordering_extent_at_least", &sequenceFigures::extentAtLeast},
    {"sent_from_sender", &sequenceFigures::sentFromSender},
    {"beyond_sent", &sequenceFigures::beyondSent},
    {"sent_set_aside", &sequenceFigures::sentSetAside},
};

// A run of buckets goes on over this many empty ones, each a 0: shorter than
// starting another.
constexpr int64_t kGapInRun = 3;

// Runs of buckets as one text, "FIRST:COUNT,COUNT,... FIRST:COUNT,...": a
// run a space apart, each its first bucket and the counts of it and the
// buckets after it, 0 for an empty one within a run. One text, not nested
// lists, so that a document of tens of thousands of buckets stays compact
// when it is indented.
std::string bucketRuns(const delayHistogram& delays) {
  // Buckets 5, 6, 9 and 20 with counts 2, 1, 4 and 1 become "5:2,1,0,0,4 20:1". After 6, next is
  // 7, and 9 lies 2 further on, so two zeros bridge the gap; after 9, next is 10, and 20 lies 10
  // further on, so a new run begins. No buckets give an empty text.
  std::string runs;
  int64_t next = 0;
  bool open = false;
  for (const auto& [bucket, count] : delays.buckets()) {
    if (open && bucket > next && bucket - next <= kGapInRun) {
      for (; next < bucket; ++next)
        runs += ",0";
    }
    // A bridged gap has brought next up to bucket, so it goes on as the same run. The buckets must
    // come in rising order: one below next would open a run that readBucketRuns refuses.
    if (!open || bucket != next) {
      if (open)
        runs += ' ';
      runs += std::to_string(bucket);
      runs += ':';
      open = true;
    } else {
      runs += ',';
    }
    runs += std::to_string(count);
    next = bucket + 1;
  }
  return runs;
}

// The runs back, in rising order of bucket, the empty ones left out; false
// when text is not such runs.
bool readBucketRuns(std::string_view text, std::vector<std::pair<int64_t, uint64_t>>& buckets,
                    std::string& error) {
  // Buckets are appended to what the caller hands in, and an empty text is valid and adds none. On
  // a fault, those read before it stay in the vector.
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    int64_t bucket = 0;
    const std::from_chars_result first = std::from_chars(p, end, bucket);
    const char* after = first.ptr;
    std::errc fault = first.ec;
    // from_chars takes a minus sign but no plus sign and no leading space, so "-4:1" is a run and
    // " 4:1" is not. A number too large for 64 bits sets ec and is refused here as well.
    if (fault != std::errc() || after == end || *after != ':') {
      error = "\"buckets\" is not runs of FIRST:COUNT,COUNT,...";
      return false;
    }
    p = after + 1;
    for (bool more = true; more; ++bucket) {
      uint64_t count = 0;
      const std::from_chars_result read = std::from_chars(p, end, count);
      after = read.ptr;
      fault = read.ec;
      if (fault != std::errc() || after == p) {
        error = "a count of \"buckets\" is not a whole number of 64 bits";
        return false;
      }
      // Tested before zeros are dropped, so a 0 written for a bucket already passed is refused
      // like any other count.
      if (!buckets.empty() && bucket <= buckets.back().first) {
        error = "\"buckets\" are not in rising order";
        return false;
      }
      // A zero only holds its place in the run: "5:2,0,4" yields buckets 5 and 7.
      if (count != 0)
        buckets.emplace_back(bucket, count);
      p = after;
      more = p != end && *p == ',';
      if (more) {
        ++p;
        if (bucket == INT64_MAX) {
          error = "a bucket of \"buckets\" is outside the histogram";
          return false;
        }
      }
    }
    if (p != end) {
      // One space parts two runs and must have a run after it, so a text that ends in a space is
      // refused.
      if (*p != ' ' || p + 1 == end) {
        error = "\"buckets\" is not runs of FIRST:COUNT,COUNT,...";
        return false;
      }
      ++p;
    }
  }
  return true;
}

// How a state's columns were read, as sequenceModeWord and sendTimeModeWord
// word it.
constexpr std::array<const char*, 4> kSequenceModes = {"automatic", "streams", "counter", "none"};
// "us" and "ns" are the words sendTimeModeWord writes, not the names of the enumerators. A word
// changed in one place alone would make stateFromJson refuse what stateJson wrote.
constexpr std::array<const char*, 4> kSendTimeModes = {"automatic", "us", "ns", "none"};

// A reader of one state that stops at the first fault and says where.
struct stateReader {
  // Empty as long as nothing has failed. The readers below set it whenever they return false or
  // null, so a caller need only look at what they return.
  std::string error;

  // Keeps the first fault, the one nearest the cause, and returns false so that a reader can end
  // with return fail(...).
  bool fail(const std::string& what) {
    if (error.empty())
      error = what;
    return false;
  }
  // The pointer leads into the document itself, so it holds only while that document lives
  // unchanged. Null means that the fault has been noted.
  const json* member(const json& object, const char* key) {
    if (!object.is_object()) {
      fail("a part of it is not an object");
      return nullptr;
    }
    const auto found = object.find(key);
    if (found == object.end()) {
      fail(std::string("there is no \"") + key + "\"");
      return nullptr;
    }
    return &*found;
  }
  const json* object(const json& parent, const char* key) {
    const json* v = member(parent, key);
    if (v != nullptr && !v->is_object()) {
      fail(std::string("\"") + key + "\" is not an object");
      return nullptr;
    }
    return v;
  }
  // Whether word is one of words, the ways a column is read.
  template <std::size_t N>
  bool oneOf(const char* key, const std::string& word, const std::array<const char*, N>& words) {
    // word is a std::string, so the comparison is of the letters and not of pointers.
    if (std::find(words.begin(), words.end(), word) != words.end())
      return true;
    std::string named;
    // Joins the words as a sentence would: "automatic, streams, counter or none".
    for (std::size_t i = 0; i < N; ++i)
      named += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + words[i];
    return fail(std::string("\"") + key + "\" is not one of " + named);
  }
  // value is written only on success, so a field whose read fails keeps what it held.
  bool count(const json& object, const char* key, uint64_t& value) {
    const json* v = member(object, key);
    if (v == nullptr)
      return false;
    // The JSON parser stores whole numbers of 0 or more as unsigned, so -1 and 5.0 are both
    // refused rather than converted.
    if (!v->is_number_unsigned()) {
      return fail(std::string("\"") + key + "\" is not a whole number from 0 to 2^64 - 1");
    }
    value = v->get<uint64_t>();
    return true;
  }
  bool signedNumber(const json& object, const char* key, int64_t& value) {
    const json* v = member(object, key);
    if (v == nullptr)
      return false;
    // The parser stores 5 as unsigned and -5 as signed, so both kinds are taken. 2^63 is unsigned
    // but above INT64_MAX and goes on to the refusal.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX}) {
      value = static_cast<int64_t>(v->get<uint64_t>());
      return true;
    }
    // is_number_integer is true of unsigned numbers too; without the second test 2^63 would be
    // taken here and turn negative.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      value = v->get<int64_t>();
      return true;
    }
    return fail(std::string("\"") + key + "\" is not a whole number of 64 bits");
  }
  bool flag(const json& object, const char* key, bool& value) {
    const json* v = member(object, key);
    if (v == nullptr)
      return false;
    if (!v->is_boolean())
      return fail(std::string("\"") + key + "\" is not true or false");
    value = v->get<bool>();
    return true;
  }
  bool text(const json& object, const char* key, std::string& value) {
    const json* v = member(object, key);
    if (v == nullptr)
      return false;
    if (!v->is_string())
      return fail(std::string("\"") + key + "\" is not a text");
    value = v->get<std::string>();
    return true;
  }
  template <typename T>
  bool decimal(const json& object, const char* key, T& value) {
    // For sums wider than the 64 bits of a JSON integer, which travel as text so that no digit is
    // lost.
    std::string digits;
    if (!text(object, key, digits))
      return false;
    if (!parseDecimal(digits, value)) {
      return fail(std::string("\"") + key + "\" is not a decimal integer in range");
    }
    return true;
  }
};

bool readDelays(stateReader& r, const json& delays, delayHistogram& histogram) {
  uint64_t count = 0;
  int64_t min = 0, max = 0;
  exactSums sums;
  // The first read that fails ends the chain. The histogram is touched only by restore, after
  // every field has been read, so a fault in the fields leaves it as it was.
  if (!r.count(delays, "count", count) || !r.signedNumber(delays, "min", min) ||
      !r.signedNumber(delays, "max", max) || !r.decimal(delays, "sum", sums.sum) ||
      !r.decimal(delays, "sum_of_squares", sums.squares)) {
    return false;
  }
  std::string runs;
  std::vector<std::pair<int64_t, uint64_t>> buckets;
  std::string fault;
  if (!r.text(delays, "buckets", runs))
    return false;
  if (!readBucketRuns(runs, buckets, fault))
    return r.fail(fault);
  std::string error;
  // restore is given the buckets in rising order and without empty ones, as readBucketRuns leaves
  // them.
  if (!histogram.restore(buckets, count, min, max, sums, error)) {
    return r.fail(error);
  }
  return true;
}

// Whether a's sums and b's added hold in their 128 and 192 bits.
bool sumsAddWithoutOverflow(const exactSums& a, const exactSums& b) {
  // The sum is signed, as delays may be negative, and has its overflow tested by the compiler's
  // builtin. The squares are three unsigned 64-bit words, the lowest first, added by hand with a
  // carry.
  int128 sum = 0;
  if (__builtin_add_overflow(a.sum, b.sum, &sum)) {
    return false;
  }
  uint64_t carry = 0;
  for (std::size_t word = 0; word < 3; ++word) {
    const uint64_t added = a.squares[word] + b.squares[word];
    const uint64_t withCarry = added + carry;
    // An unsigned addition has wrapped when its result is below an operand. Only one of the two
    // can wrap: 2^64 - 1 added to itself with a carry in gives 2^64 - 2, which wrapped, and then
    // 2^64 - 1, which did not. So the carry stays 0 or 1.
    carry = (added < a.squares[word] ? 1 : 0) + (withCarry < added ? 1 : 0);
  }
  // A carry out of the highest word would be a 193rd bit.
  return carry == 0;
}

// Why delays were left out, as version 2 of the state words it.
struct delayReasonWord {
  leftOutReason reason;
  const char* word;
};
// Used both to write and to read, so a new reason for leaving delays out needs its row here and
// its word in the refusal of readDelayReason.
constexpr delayReasonWord kDelayReasons[] = {
    {leftOutReason::none, "none"},
    {leftOutReason::sendTimeNone, "send_time_none"},
    {leftOutReason::noFirstCopy, "no_first_copy"},
    {leftOutReason::noSendTime, "column_2_an_hour_away"},
    {leftOutReason::sendTimeConstant, "column_2_constant"},
};

// A capture's reason: one of those above, the only ones its delays have.
const char* delayReasonText(leftOutReason reason) {
  for (const delayReasonWord& r : kDelayReasons) {
    if (r.reason == reason)
      return r.word;
  }
  // A reason without a row comes out as "none"; beside a "delay_left_out" of true, readDelayReason
  // would refuse that state as contradicting itself.
  return "none";
}

// Why a state's delays were left out: its own word from version 2; from
// version 1's count, a capture none of whose delays counted having had none,
// and one with some having had column 2 left out for what it held.
bool readDelayReason(stateReader& r, const json& state, uint64_t version, bool leftOutFlag,
                     captureFigures& f, const std::string& sendTimeMode) {
  // Needs f.delays already read, as the reason for version 1 is worked out from their count.
  leftOutReason reason = leftOutReason::none;
  if (version >= 2) {
    std::string word;
    if (!r.text(state, "delay_left_out_reason", word))
      return false;
    const auto known = std::find_if(std::begin(kDelayReasons), std::end(kDelayReasons),
                                    [&](const delayReasonWord& w) { return word == w.word; });
    if (known == std::end(kDelayReasons)) {
      return r.fail(
          "\"delay_left_out_reason\" is not one of none, send_time_none, "
          "no_first_copy, column_2_an_hour_away or column_2_constant");
    }
    reason = known->reason;
    // The flag and the word say the same thing twice, so a document in which they differ has been
    // damaged or altered, and neither can be believed.
    if ((reason != leftOutReason::none) != leftOutFlag) {
      return r.fail("\"delay_left_out_reason\" and \"delay_left_out\" disagree");
    }
  } else if (leftOutFlag) {
    // With the flag set in version 1, a count of 12 gives noSendTime; a count of 0 gives
    // sendTimeNone when the mode is "none" and noFirstCopy in any other mode.
    reason = f.delays.count() != 0    ? leftOutReason::noSendTime
             : sendTimeMode == "none" ? leftOutReason::sendTimeNone
                                      : leftOutReason::noFirstCopy;
  }
  f.delayLeftOut = {reason, 0, 0};
  return true;
}

// What a rule of the state is weighed on: the figures, how their columns
// were read, and whether they are a total's, whose delays are only those of
// the captures that have them.
struct stateFacts {
  // A reference, so the figures must outlive the facts. brokenStateRule builds them for the length
  // of one check.
  const captureFigures& f;
  bool sequenceNone;
  bool sendTimeNone;
  bool total;
  // Fetched once and shared by the rules and by figureText.
  std::vector<std::pair<int64_t, uint64_t>> buckets;  // the delays'
};

// A rule that every state capture-report writes holds, checked before a
// reader trusts any of its counts: its words, as a refusal names it, the keys
// of the figures it weighs, shown beside them, and whether it holds.
struct stateRule {
  // A rule with fewer than four keys leaves the rest null, which ends the list when they are
  // shown. holds is a plain function pointer, so a rule's lambda can capture nothing and sees only
  // the facts.
  const char* words;
  std::array<const char*, 4> keys;
  bool (*holds)(const stateFacts&);
};

using facts = const stateFacts&;

// Lifts a count to 128 bits before it is added or multiplied. In 64 bits, received 2^64 - 1 and
// lost 1 would add up to 0 and pass for a sent of 0. It must wrap the leftmost operand, as the
// rest of the expression then follows at that width.
uint128 wide(uint64_t value) {
  return value;
}

// The rules, a row each, the cheapest first.
constexpr stateRule kStateRules[] = {
    // Counts.
    {"sent = received + lost",
     {"sent", "received", "lost"},
     [](facts s) {
       const sequenceFigures& q = s.f.sequence;
       return wide(q.received) + q.lost == q.sent;
     }},
    {"received + duplicates + too_late = records",
     {"received", "duplicates", "too_late", "records"},
     [](facts s) {
       const sequenceFigures& q = s.f.sequence;
       // Without sequence numbers nothing can be told apart as received, duplicate or late, so the
       // records have nothing to add up to.
       return s.sequenceNone || wide(q.received) + q.duplicates + q.tooLate == s.f.records;
     }},
    {"every sequence count is 0 under --sequence none",
     {"sent", "received", "duplicates", "too_late"},
     [](facts s) {
       // Weighs every row of the table, although a refusal shows only the four figures named in
       // its keys.
       return !s.sequenceNone ||
              std::all_of(std::begin(kSequenceCounts), std::end(kSequenceCounts),
                          [&](const sequenceCount& c) { return s.f.sequence.*c.field == 0; });
     }},
    {"the delays' count = received - strays (= records - strays under --sequence none)",
     {"count", "received", "records", "strays"},
     [](facts s) {
       // Every first copy's delay but the strays'; a total's only of the
       // captures that have them.
       const uint128 base = wide(s.sequenceNone ? s.f.records : s.f.sequence.received);
       // Strays are added to the count rather than taken from the base, which could fall below 0.
       // With 100 received and 3 strays a capture must have 97 delays; a total may have fewer,
       // where a capture in it had its delays left out.
       const uint128 count = wide(s.f.delays.count()) + s.f.strays;
       return s.sendTimeNone || (s.total ? count <= base : count == base);
     }},
    {"the delays' count and jitter_us are 0 under --send-time none",
     {"count", "jitter_us"},
     [](facts s) { return !s.sendTimeNone || (s.f.delays.count() == 0 && s.f.jitterUs == 0); }},
    // Loss periods.
    {"loss_periods <= lost",
     {"loss_periods", "lost"},
     [](facts s) { return s.f.sequence.lossPeriods <= s.f.sequence.lost; }},
    {"longest_loss_period <= sent",
     {"longest_loss_period", "sent"},
     [](facts s) { return s.f.sequence.longestLossPeriod <= s.f.sequence.sent; }},
    {"longest_loss_period <= lost",
     {"longest_loss_period", "lost"},
     [](facts s) { return s.f.sequence.longestLossPeriod <= s.f.sequence.lost; }},
    {"lost, loss_periods and longest_loss_period are 0 together",
     {"lost", "loss_periods", "longest_loss_period"},
     [](facts s) {
       const sequenceFigures& q = s.f.sequence;
       // Each comparison is of two truths, so the three figures are either all 0 or all above 0.
       return (q.lost == 0) == (q.lossPeriods == 0) && (q.lost == 0) == (q.longestLossPeriod == 0);
     }},
    {"lost <= loss_periods * longest_loss_period",
     {"lost", "loss_periods", "longest_loss_period"},
     [](facts s) {
       const sequenceFigures& q = s.f.sequence;
       // No period is longer than the longest. Three periods of at most 4 can hold 10 lost, since
       // 10 <= 12; with a longest of 3 they hold 9 at most, and 10 is refused.
       return wide(q.lost) <= wide(q.lossPeriods) * q.longestLossPeriod;
     }},
    // Reordering.
    {"reordered < received, or both are 0",
     {"reordered", "received"},
     [](facts s) {
       const sequenceFigures& q = s.f.sequence;
       // Strictly fewer, since the first number to arrive has none before it to be out of order
       // with.
       return q.reordered < q.received || (q.reordered == 0 && q.received == 0);
     }},
    {"largest_reordering_extent < received, or it is 0",
     {"largest_reordering_extent", "received"},
     [](facts s) {
       const sequenceFigures& q = s.f.sequence;
       return q.largestExtent < q.received || q.largestExtent == 0;
     }},
    {"reordering_extent_at_least only with a largest_reordering_extent above 0",
     {"reordering_extent_at_least", "largest_reordering_extent"},
     [](facts s) { return !s.f.sequence.extentAtLeast || s.f.sequence.largestExtent > 0; }},
    {"reordered is 0 exactly when largest_reordering_extent is",
     {"reordered", "largest_reordering_extent"},
     [](facts s) { return (s.f.sequence.reordered == 0) == (s.f.sequence.largestExtent == 0); }},
    // Times.
    {"without records, first_receive_us, last_receive_us and receive_time_stepped_back are 0",
     {"records", "first_receive_us", "last_receive_us", "receive_time_stepped_back"},
     [](facts s) {
       const captureFigures& f = s.f;
       return f.records != 0 || (f.firstUs == 0 && f.lastUs == 0 && f.timeSteppedBack == 0);
     }},
    {"receive_time_stepped_back <= records - 1",
     {"receive_time_stepped_back", "records"},
     [](facts s) { return s.f.records == 0 || s.f.timeSteppedBack <= s.f.records - 1; }},
    // Set aside.
    {"sent_set_aside only without sent_from_sender",
     {"sent_set_aside", "sent_from_sender"},
     [](facts s) { return !s.f.sequence.sentSetAside || !s.f.sequence.sentFromSender; }},
    // Delays.
    {"the delays' buckets add up to their count",
     {"count", "buckets_total"},
     [](facts s) {
       // Added up in 128 bits, so counts that pass 2^64 together cannot wrap round to the count
       // claimed.
       uint128 total = 0;
       for (const auto& [bucket, n] : s.buckets)
         total += n;
       return total == s.f.delays.count();
     }},
    {"without a count, the delays' min, max, sum and sum_of_squares are 0",
     {"count", "min", "max", "sum"},
     [](facts s) {
       const delayHistogram& d = s.f.delays;
       // An empty histogram has no extremes, so 0 stands for them, and anything else would be a
       // leftover that a merge might take up.
       return d.count() != 0 || (d.min() == 0 && d.max() == 0 && d.sums() == exactSums{});
     }},
    {"the delays' min and max lie in their lowest and highest buckets",
     {"min", "max", "lowest_bucket", "highest_bucket"},
     [](facts s) {
       const delayHistogram& d = s.f.delays;
       // The rules are weighed in order and the first broken one ends the check, so a later rule
       // may lean on those above it. Without buckets the count has been found to be 0, and min and
       // max with it, which leaves nothing to place.
       return s.buckets.empty() ||
              (d.min() <= d.max() &&
               delayHistogram::bucketOfDelay(d.min()) == s.buckets.front().first &&
               delayHistogram::bucketOfDelay(d.max()) == s.buckets.back().first);
     }},
    {"count * min <= sum <= count * max",
     {"count", "min", "max", "sum"},
     [](facts s) {
       // Within 2^127 whatever the count: |min|, |max| <= 2^63, count < 2^64.
       const delayHistogram& d = s.f.delays;
       const auto n = static_cast<int128>(d.count());
       // Four delays from 2 to 10 must add up to something from 8 to 40.
       return static_cast<int128>(d.min()) * n <= d.sums().sum &&
              d.sums().sum <= static_cast<int128>(d.max()) * n;
     }},
    {"count * sum_of_squares >= sum^2",
     {"count", "sum", "sum_of_squares"},
     [](facts s) { return squaresCoverSum(s.f.delays.sums(), s.f.delays.count()); }},
    {"sum_of_squares <= count * max(min^2, max^2)",
     {"sum_of_squares", "count", "min", "max"},
     [](facts s) {
       const delayHistogram& d = s.f.delays;
       return squaresWithinExtremes(d.sums(), d.count(), d.min(), d.max());
     }},
    {"jitter_us <= max - min",
     {"jitter_us", "min", "max"},
     [](facts s) {
       // As the jitter is worked out: from the delays as doubles.
       const delayHistogram& d = s.f.delays;
       // The difference of two int64_t values could overflow; of two doubles it cannot. Without
       // delays min and max are both 0, so the jitter must be 0 as well.
       return s.f.jitterUs <= static_cast<double>(d.max()) - static_cast<double>(d.min());
     }},
    {"delays not left out have records and a count above 0",
     {"delay_left_out", "records", "count"},
     [](facts s) {
       // The other way round is allowed: delays marked as left out may still have a count, as when
       // only some of a capture's send times could be used.
       return static_cast<bool>(s.f.delayLeftOut) || (s.f.records != 0 && s.f.delays.count() != 0);
     }},
};

// A figure a rule weighs, by its key, as text.
std::string figureText(const stateFacts& s, std::string_view key) {
  // Looks in the tables first, then among the figures that have no row. "count", "min", "max" and
  // "sum" are those of the delays. A rule that weighs a figure found in neither place needs a
  // branch here, or its refusal shows "?".
  const captureFigures& f = s.f;
  for (const countField& c : kCaptureCounts) {
    if (key == c.key)
      return std::to_string(f.*c.field);
  }
  for (const countField& c : kTimes) {
    if (key == c.key)
      return std::to_string(f.*c.field);
  }
  for (const sequenceCount& c : kSequenceCounts) {
    if (key == c.key)
      return std::to_string(f.sequence.*c.field);
  }
  for (const sequenceFlag& c : kSequenceFlags) {
    if (key == c.key)
      return f.sequence.*c.field ? "true" : "false";
  }
  const delayHistogram& d = f.delays;
  if (key == "count")
    return std::to_string(d.count());
  if (key == "min")
    return std::to_string(d.min());
  if (key == "max")
    return std::to_string(d.max());
  if (key == "sum")
    return decimalText(d.sums().sum);
  if (key == "sum_of_squares")
    return decimalText(d.sums().squares);
  if (key == "delay_left_out")
    return f.delayLeftOut ? "true" : "false";
  if (key == "jitter_us") {
    char text[40];
    // to_chars writes the shortest text that reads back as the same double, whatever the locale,
    // and 40 characters hold the longest. It adds no null byte, hence the string made from its end
    // pointer.
    return std::string(text, std::to_chars(text, text + sizeof text, f.jitterUs).ptr);
  }
  if (key == "buckets_total") {
    uint128 total = 0;
    for (const auto& [bucket, n] : s.buckets)
      total += n;
    // std::to_string takes no 128-bit number, so the total is narrowed, and only once it is known
    // to fit.
    return total > UINT64_MAX ? "more than 2^64 - 1" : std::to_string(static_cast<uint64_t>(total));
  }
  if (key == "lowest_bucket" || key == "highest_bucket") {
    if (s.buckets.empty())
      return "none";
    return std::to_string(key == "lowest_bucket" ? s.buckets.front().first
                                                 : s.buckets.back().first);
  }
  return "?";
}

}  // namespace

// One bit a stream, the lowest for stream 0: a mask of 13 gives "0,2,3". The full mask has its own
// word, which stateFromJson also assumes for states too old to hold one.
std::string streamsReadWord(uint32_t streams) {
  if (streams == kAllStreams) {
    return "all";
  }
  std::string word;
  for (uint32_t id = 0; id < kStreams; ++id) {
    if ((streams >> id & 1) != 0) {
      if (!word.empty())
        word += ',';
      word += std::to_string(id);
    }
  }
  return word;
}

std::string sequenceModeWord(sequenceMode mode) {
  switch (mode) {
    case sequenceMode::automatic:
      return "automatic";
    case sequenceMode::streams:
      return "streams";
    case sequenceMode::counter:
      return "counter";
    case sequenceMode::none:
      return "none";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

std::string sendTimeModeWord(sendTimeMode mode) {
  switch (mode) {
    case sendTimeMode::automatic:
      return "automatic";
    case sendTimeMode::microseconds:
      return "us";
    case sendTimeMode::nanoseconds:
      return "ns";
    case sendTimeMode::none:
      return "none";
  }
  return "";
}

// Writes the newest version alone; older ones are only read. What is written must pass
// brokenStateRule, or no reader will take the document back.
json stateJson(const captureFigures& capture, const analysisSettings& settings) {
  json state = {{"version", kStateVersion},
                {"sequence_mode", sequenceModeWord(settings.sequence)},
                {"send_time_mode", sendTimeModeWord(settings.sendTime)},
                {"streams_read", streamsReadWord(settings.streamsRead)}};
  for (const countField& f : kCaptureCounts)
    state[f.key] = capture.*f.field;
  for (const countField& f : kTimes)
    state[f.key] = capture.*f.field;
  // Only whether something was left out is kept, not the details. The delays alone have their
  // reason written beside the flag.
  state["incomplete"] = static_cast<bool>(capture.incomplete);
  state["sequence_left_out"] = static_cast<bool>(capture.sequenceLeftOut);
  state["delay_left_out"] = static_cast<bool>(capture.delayLeftOut);
  state["delay_left_out_reason"] = delayReasonText(capture.delayLeftOut.reason);
  json sequence = json::object();
  for (const sequenceCount& f : kSequenceCounts)
    sequence[f.key] = capture.sequence.*f.field;
  for (const sequenceFlag& f : kSequenceFlags)
    sequence[f.key] = capture.sequence.*f.field;
  state["sequence"] = std::move(sequence);
  state["jitter_us"] = capture.jitterUs;
  const delayHistogram& delays = capture.delays;
  // The sums may need 128 and 192 bits, more than a JSON integer holds, so they go out as decimal
  // text; stateReader::decimal takes them back.
  state["delays"] = {{"count", delays.count()},
                     {"min", delays.min()},
                     {"max", delays.max()},
                     {"sum", decimalText(delays.sums().sum)},
                     {"sum_of_squares", decimalText(delays.sums().squares)},
                     {"buckets", bucketRuns(delays)}};
  return state;
}

// Returns what is wrong, worded to follow the document's name, or an empty text. read should come
// in fresh: counts that an older version lacks are skipped, not set to 0. After a fault it may be
// partly filled and is not to be used.
std::string stateFromJson(const json& state, readState& read) {
  stateReader r;
  captureFigures& f = read.figures;
  uint64_t version = 0;
  if (!state.is_object())
    return "its state is not an object";
  // Read before anything else, as it decides which keys must be there.
  if (!r.count(state, "version", version))
    return "its state: " + r.error;
  if (version == 0) {
    return "its state is of version 0, which no capture-report writes (the first is 1)";
  }
  // A newer version may hold figures that would be dropped unseen, so it is refused as a whole and
  // not read in part.
  if (version > kStateVersion) {
    return "its state is of version " + std::to_string(version) +
           ", newer than this capture-report reads (1 to " + std::to_string(kStateVersion) +
           "): merge it with a capture-report as new as the one that wrote it";
  }
  bool incomplete = false, sequenceLeftOut = false, delayLeftOut = false;
  // Stands for versions 1 and 2, which have no "streams_read"; from version 3 the document's own
  // word replaces it.
  read.streams = streamsReadWord(kAllStreams);
  // Each step runs only when those before it went well, here and in the loops below, so r.error
  // names the first fault in this order.
  bool fine = r.text(state, "sequence_mode", read.sequence) &&
              r.text(state, "send_time_mode", read.sendTime) &&
              r.oneOf("sequence_mode", read.sequence, kSequenceModes) &&
              r.oneOf("send_time_mode", read.sendTime, kSendTimeModes) &&
              (version < 3 || r.text(state, "streams_read", read.streams)) &&
              r.flag(state, "incomplete", incomplete) &&
              r.flag(state, "sequence_left_out", sequenceLeftOut) &&
              r.flag(state, "delay_left_out", delayLeftOut);
  for (const countField& c : kCaptureCounts)
    fine = fine && (version < static_cast<uint64_t>(c.since) || r.count(state, c.key, f.*c.field));
  for (const countField& c : kTimes)
    fine = fine && r.count(state, c.key, f.*c.field);
  const json* sequence = fine ? r.object(state, "sequence") : nullptr;
  for (const sequenceCount& c : kSequenceCounts) {
    fine = fine && sequence != nullptr &&
           (version < static_cast<uint64_t>(c.since) ||
            r.count(*sequence, c.key, f.sequence.*c.field));
  }
  for (const sequenceFlag& c : kSequenceFlags) {
    fine = fine && sequence != nullptr && r.flag(*sequence, c.key, f.sequence.*c.field);
  }
  const json* jitter = fine ? r.member(state, "jitter_us") : nullptr;
  // The null test comes first, as the others look through the pointer. Whole numbers pass too, and
  // a negative number is refused.
  if (fine && (jitter == nullptr || !jitter->is_number() || !std::isfinite(jitter->get<double>()) ||
               jitter->get<double>() < 0)) {
    fine = r.fail("\"jitter_us\" is not a number of 0 or more");
  }
  const json* delays = fine ? r.object(state, "delays") : nullptr;
  // The delays come before their reason, which for version 1 is judged by their count.
  fine = fine && delays != nullptr && readDelays(r, *delays, f.delays);
  fine = fine && readDelayReason(r, state, version, delayLeftOut, f, read.sendTime);
  if (!fine) {
    return "its state: " + r.error;
  }
  // Set before the rules are weighed, as two of them look at the jitter.
  f.jitterUs = jitter->get<double>();
  // Every count checked against the others before any is trusted.
  if (const std::string broken = brokenStateRule(f, read.sequence, read.sendTime);
      !broken.empty()) {
    return "its state " + broken;
  }
  // The document keeps no more than the flag, so this one mark stands for whatever was missing.
  if (incomplete)
    f.incomplete.ofAPart = true;
  // What versions before 3 did not hold: exactly 0 where nothing could have
  // made it more (no --stream; read automatically, delays only where no
  // send time lay an hour away), and lacking where it may have been.
  if (version < 3) {
    // Each is 1 when this capture lacks the count and 0 when its 0 is exact. With 4 duplicates and
    // a send time read, the first is 1; without duplicates it is 0. With mode "us" and 500 delays
    // the second is 1; with "automatic" it is 0.
    f.lackingOtherSendTime = f.sequence.duplicates != 0 && read.sendTime != "none" ? 1 : 0;
    f.lackingDelaysOverAnHour =
        (read.sendTime == "us" || read.sendTime == "ns") && f.delays.count() != 0 ? 1 : 0;
  }
  // Only whether they are left out counts in a total, and whether the
  // capture lacks them as an older version wrote it: version 1 wrote an
  // empty capture's sequence figures as 0 whatever the sender had sent.
  const bool lacking = version == 1 && f.records == 0 && read.sequence != "none" &&
                       !sequenceLeftOut && f.sequence.sent == 0;
  // lacking requires that the flag is not set, so the two causes never meet. An empty version 1
  // capture gives 1 and 0 for the two numbers, and one whose sequence was left out gives 0 and 1.
  if (sequenceLeftOut || lacking)
    f.sequenceLeftOut = {leftOutReason::notEveryCapture, lacking ? 1u : 0u, lacking ? 0u : 1u};
  return "";
}

// Changes neither side, so it has to be asked before the addition. It returns the name of the
// first figure that would not fit, or an empty text when all do.
std::string additionOverflows(const captureFigures& total, const captureFigures& capture) {
  const auto over = [](uint64_t a, uint64_t b) {
    // Written as a subtraction, which cannot wrap where a + b could. With a at 2^64 - 2, a b of 1
    // still fits and a b of 2 does not.
    return a > std::numeric_limits<uint64_t>::max() - b;
  };
  for (const countField& c : kCaptureCounts) {
    if (over(total.*c.field, capture.*c.field))
      return std::string("\"") + c.key + "\" of the total";
  }
  for (const sequenceCount& c : kSequenceCounts) {
    // Counts merged in another way than by summing are not tested, as no addition is made of them.
    if (c.merge == countMerge::sum && over(total.sequence.*c.field, capture.sequence.*c.field)) {
      return std::string("\"") + c.key + "\" of the total";
    }
  }
  if (over(total.delays.count(), capture.delays.count())) {
    return "the count of the total's delays";
  }
  if (!sumsAddWithoutOverflow(total.delays.sums(), capture.delays.sums())) {
    return "the sums of the total's delays";
  }
  return "";
}

// Returns the first broken rule with the figures it weighed, as in: breaks the rule "sent =
// received + lost": sent 10, received 7, lost 2. total loosens the rule on the delays' count,
// since some captures of a total may have none.
std::string brokenStateRule(const captureFigures& figures, const std::string& sequence,
                            const std::string& sendTime, bool total) {
  const stateFacts s{figures, sequence == "none", sendTime == "none", total,
                     figures.delays.buckets()};
  for (const stateRule& rule : kStateRules) {
    if (rule.holds(s))
      continue;
    std::string shown;
    for (const char* key : rule.keys) {
      if (key == nullptr)
        break;
      shown += (shown.empty() ? "" : ", ") + std::string(key) + " " + figureText(s, key);
    }
    return std::string("breaks the rule \"") + rule.words + "\": " + shown;
  }
  return "";
}
