// What loadgen says at the end of a run: the summary line or its JSON
// document, and the warning of a run that fell short of its rate. Pure: the
// figures in, the text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loadgen_schedule.h"
#include "loadgen_sweep.h"

struct runFigures {
  uint64_t sent = 0;  // datagrams sent
  double rate = 0;    // requested, datagrams a second; 0: as fast as possible
  // Paced: the schedule's length for the datagrams sent (scheduleLengthNs):
  // when the last was due, plus one period.
  double scheduleSeconds = 0;
  double firstSendSeconds = 0;  // from the start to the first send
  double lastSendSeconds = 0;   // from the start to the end of the last send
  bool waited = false;          // whether the schedule ever made it wait
  std::size_t size = 0;         // datagram length in bytes
  uint32_t stream = 0;
  scheduleKind kind = scheduleKind::constant;
  uint64_t burst = 1;
  uint64_t seed = 0;
  uint64_t refused = 0;  // sends refused: nothing listening on the port
  // Where they went and came from, for an archive to match the capture.
  std::string destination;  // the destination's IPv4 address, numbers and dots
  uint16_t destinationPort = 0;
  std::string source;       // --bind's address as bound; empty without --bind
  uint16_t sourcePort = 0;  // and its port, as bound
  int tos = 0;              // the type-of-service byte the datagrams carried
  uint64_t startUs = 0;     // the first datagram's send time (wall clock); 0: none sent
  int cpu = -1;             // the CPU the sender was pinned to; -1: not pinned
  // The whole run of several senders: each one's stream and count, for the
  // --sent options; empty for one sender's own figures.
  std::vector<std::pair<uint32_t, uint64_t>> streamsSent;
};

// The whole run's figures from its senders': the counts and refusals added,
// the earliest start and first send, the latest last send, the longest
// schedule; rate the sum of the rates asked.
runFigures wholeRun(const std::vector<runFigures>& senders);

// The option that tells capture-report what was sent: "--sent 1000", or
// "--sent 3=1000" for stream 3; for several senders one for each stream,
// "--sent 0=500 --sent 1=500".
std::string sentOption(const runFigures& run);

// How long the run took: paced, the larger of the schedule's length and the
// time from the start to the last send; unpaced, from the first send to the
// last.
double runSeconds(const runFigures& run);
// Datagrams a second: sent over runSeconds. None for no datagram, for one
// unpaced (no span to take a rate over), and for a run of no length.
std::optional<double> ratePerSecond(const runFigures& run);
// How far behind its schedule the run ended: 1 - the schedule's length over
// runSeconds (0.25: the schedule was only 3/4 of the run); 0 when on time,
// none unpaced.
std::optional<double> behindSchedule(const runFigures& run);

// The summary as one line, with its line feed.
std::string summaryLine(const runFigures& run);

// The summary as one JSON document, with a line feed.
std::string summaryJson(const runFigures& run);
// The whole run's summary: its figures at the top, then "parallel" and each
// sender's summary in "streams", then `tail` (a sweep's members,
// sweepMembers).
std::string summaryJson(const runFigures& total, const std::vector<runFigures>& senders,
                        const std::string& tail = "");

// The lines of --format ndjson, each one JSON object with its line feed, flat
// but for a sweep's members. A sender's carry its "stream"; the whole run's
// carry none (withStream false).
// The start: what is known before sending (the figures of `run` that do not
// depend on the sending, and the count and duration asked, 0 for none), and
// a sweep's plan in the whole run's.
std::string startEvent(const runFigures& run, bool withStream, uint64_t count, double duration,
                       uint32_t parallel, const sweepPlan* sweep = nullptr);
// A second's progress: sent so far, in the last interval and its rate, and how
// far the sending is behind its schedule (negative behindNs: unpaced, null).
struct intervalFigures {
  double elapsedSeconds = 0;  // since the start
  uint64_t sent = 0;
  uint64_t intervalSent = 0;
  double intervalSeconds = 0;
  int64_t behindNs = -1;
};
std::string intervalEvent(const intervalFigures& figures, bool withStream, uint32_t stream);
// The end: the summary's figures, then `tail` (a sweep's members).
std::string endEvent(const runFigures& run, bool withStream, const std::string& tail = "");

// The warning of a paced run of a second or more that ended more than 1 %
// behind its schedule, without the "loadgen: warning: " prefix; empty when
// there is none.
std::string shortfallWarning(const runFigures& run);

// One step of a sweep: each sender's part of it, with its figures as a run's
// (its share of the step's rate, its schedule and sends timed from the
// step's start) and the 28-bit count of its first datagram in its stream.
struct stepPart {
  runFigures figures;
  uint64_t first = 0;
};
struct sweepStep {
  uint32_t number = 0;          // from 1
  double rate = 0;              // the step's rate asked, the senders' shares added
  bool cutShort = false;        // Ctrl-C ended it before its time
  std::vector<stepPart> parts;  // one a sender
};

// The step's figures as a run's, its senders' added (wholeRun).
runFigures stepTotal(const sweepStep& step);
// How far behind their schedules the step's senders ended, together: 1 - what
// they sent over what their schedules made due in the time each took; 0 for
// none sent. For constant schedules whose senders took the same time it is
// 1 - the rate sent over the rate asked; a poisson step's rate is random
// about the rate asked, and its schedule's own is what it is held to.
double stepBehind(const sweepStep& step);
// Whether the sender, not the receiver, set the step's rate: it ended more
// than 1 % behind its schedule.
bool fellShort(const sweepStep& step);

// The sweep's member of the JSON summary, "sweep": {...}, without a key.
std::string sweepJson(const sweepPlan& plan);
// One step's object, as an element of "steps".
std::string stepJson(const sweepStep& step);
// The step's line of the text summary, with its line feed.
std::string stepLine(const sweepStep& step, uint32_t steps);
// The step's event of --format ndjson, as the step ends.
std::string stepEvent(const sweepStep& step);
// The members "sweep" and "steps" that the JSON summary and the whole run's
// end event end with: ", \"sweep\": {...}, \"steps\": [...]".
std::string sweepMembers(const sweepPlan& plan, const std::vector<sweepStep>& steps);
// The warning of a sweep some of whose steps fell short, without the
// "loadgen: warning: " prefix: how many, which, and the worst; empty when
// none did.
std::string sweepShortfallWarning(const std::vector<sweepStep>& steps, uint32_t senders);
