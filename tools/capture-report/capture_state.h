// A capture's state: exactly what its figures are merged into a total from
// (addCapture), written into the JSON document beside the figures and read
// back by --merge, so that captures analysed on many hosts add up to the
// figures of them all read together. Versioned: every change of its layout
// raises the version; a reader reads every version from 1 to its own, and
// refuses a newer one.
//
// Version 2 adds "delay_left_out_reason", why the delays were left out,
// which a total needs: a capture whose delays are left out adds nothing to a
// total's, and one left out for its column 2 is named. A reader finds it for
// version 1 from the count of delays, and reads an empty capture of version
// 1 as lacking its sequence figures, which that version wrote as 0 whatever
// the sender's count.
//
// Version 3 adds "streams_read" (--stream's streams, "all" without it),
// "not_read", "strays", "delays_over_an_hour" and the sequence's
// "duplicates_other_send_time". Before it there was no --stream and no
// stray: the first three are read as "all", 0 and 0; the last two are
// lacking from a capture that may have had some (duplicates with send
// times, delays read as --send-time us or ns).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "capture_analysis.h"

constexpr int kStateVersion = 3;

// The words of how the columns were read, as the state says them: a merge
// takes only captures read alike.
std::string sequenceModeWord(sequenceMode mode);
std::string sendTimeModeWord(sendTimeMode mode);
// The streams --stream names, "0,3", or "all".
std::string streamsReadWord(uint32_t streams);

nlohmann::json stateJson(const captureFigures& capture, const analysisSettings& settings);

// How a state was read: its figures, as addCapture takes them, and how its
// columns were read ("streams", "us", ...).
struct readState {
  captureFigures figures;
  std::string sequence;
  std::string sendTime;
  std::string streams;  // as streamsReadWord says them
};

// The state back, checked whole (every key there with its type, every count
// and bucket in range, and every rule of brokenStateRule); an error text that
// says what is wrong, beginning "its state", empty when it was read.
std::string stateFromJson(const nlohmann::json& state, readState& read);

// The first of the rules that every state capture-report writes holds (its
// counts add up, its delays' extremes and sums fit their count, ...) that
// figures read with these modes ("none", ...) break: "breaks the rule
// \"WORDS\": " and the figures it weighs; empty when they hold every rule. A
// total's delays leave out those of the captures that have none, so that it
// may count fewer delays than it received.
std::string brokenStateRule(const captureFigures& figures, const std::string& sequence,
                            const std::string& sendTime, bool total = false);

// Whether adding capture to total would carry a count or a sum past what it
// holds; then the text says which.
std::string additionOverflows(const captureFigures& total, const captureFigures& capture);
