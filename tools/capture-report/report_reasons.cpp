/*
 * Words the reason values that finished figures carry. Both functions build their text from the
 * value alone and print nothing, so a caller can put the result into any output, and empty text
 * means there is nothing to say. The numbers in a leftOut have no fixed meaning: the reason
 * decides whether they are a column's value, a line, a count or a stream number, so whoever sets a
 * reason must fill them as its case here reads them.
 */
#include "report_reasons.h"

#include <cstring>

std::string reasonWords(const leftOut& why) {
  const std::string anyway =
      "; --sequence streams (or counter) reads column 1 as sequence numbers anyway";
  switch (why.reason) {
    case leftOutReason::none:
      return "";
    case leftOutReason::sequenceNone:
      return "--sequence none";
    case leftOutReason::columnConstant:
      return "column 1 holds " + std::to_string(why.first) +
             " on every line, so it is no sequence number (a sender's counter goes in bytes 4-7 "
             "of the datagram, in the sender's little-endian order)" +
             anyway;
    case leftOutReason::tooSparse:
      return "sequence numbers too sparse: " + std::to_string(why.first) + " missing among " +
             std::to_string(why.second) + anyway;
    case leftOutReason::sendTimeNone:
      return "--send-time none";
    case leftOutReason::noSendTime:
      return "column 2 is no send time: more than an hour from the receive time at line " +
             std::to_string(why.first) +
             "; --send-time us (or ns) reads column 2 as send times anyway";
    case leftOutReason::sendTimeConstant:
      return "column 2 holds " + std::to_string(why.first) +
             " on every line, so it is no send time; --send-time us (or ns) reads column 2 as "
             "send times anyway";
    case leftOutReason::noFirstCopy:
      return "no first copy arrived";
    case leftOutReason::nothingArrived:
      return "nothing arrived; --sent N counts what the sender sent, all of it then lost";
    case leftOutReason::notEveryCapture:
      // first counts the empty captures from version 1 documents and second the others without
      // figures. With 1 and 2 the text reads "1 empty capture comes from" and ends in ", and 2
      // more have none"; with first at 0, second is not looked at.
      if (why.first == 0) {
        return "not every capture has them";
      }
      return "not every capture has them: " + std::to_string(why.first) +
             (why.first == 1 ? " empty capture comes" : " empty captures come") +
             " from documents of state version 1, which lack what their senders sent (report "
             "them again, with --sent)" +
             (why.second == 0 ? ""
                              : ", and " + std::to_string(why.second) +
                                    (why.second == 1 ? " more has" : " more have") + " none");
    case leftOutReason::noCaptureHasThem:
      return "no capture has them";
    case leftOutReason::tooManyRows:
      return "the receive times span more than " + std::to_string(why.first) + " intervals";
    case leftOutReason::streamsInterleave:
      // The number quoted is the first that belongs to stream second. Widening before the shift
      // keeps its high bits.
      return "streams " + std::to_string(why.first) + " and " + std::to_string(why.second) +
             " meet as one counter's numbers do across " +
             std::to_string(uint64_t{why.second} << kStreamShift) +
             ", but their records interleave as two senders' streams do; --sequence streams "
             "reads them as two streams, --sequence counter as one counter";
    case leftOutReason::sentIntoStreamApart:
      return "the sender's count runs from stream " + std::to_string(why.first) + " into stream " +
             std::to_string(why.second) +
             ", which arrived as a stream of its own; --sequence counter reads column 1 as one "
             "counter, --sent K=N counts each stream alone";
  }
  // Reached only by a value that no case names. Without a default, a compiler can warn of a reason
  // that has no words yet.
  return "";
}

std::string incompleteWords(const readFailure& failure) {
  // Tested before the failure itself, so a part's failure is told whatever this object's own
  // state, and no line or error number is quoted for it.
  if (failure.ofAPart) {
    return "a capture could not be read to its end";
  }
  if (!failure) {
    return "";
  }
  return "read failed after line " + std::to_string(failure.afterLine) + ": " +
         std::strerror(failure.error) + "; the figures stop there";
}
