#!/usr/bin/env python3
"""Scores one loadgen --sweep for bench/run's limit section: each step's loss
and the sweep's highest rate without loss, as sample lines.

    limit_steps.py baseline SWEEP.json BASELINE_OUTPUT FIELDS
    limit_steps.py server SWEEP.json CAPTURE_REPORT_JSON FIELDS

SWEEP.json is loadgen's JSON summary of the sweep. The bare loop's output
counts the arrivals of each run that an idle gap ended ("step K received N",
baseline --steps): a step's loss is loadgen's count less that. The
receiver's is capture-report --steps --format json's report: its steps and
its result. FIELDS (key=value words) start every line printed:

    limit_step FIELDS step=K asked=A sent_rate=R count=N lost=L loss=RATIO fell_short=0|1
    limit FIELDS steps=N result=between|above|below asked=A rate=R
          bounded_result=... bounded_asked=A bounded_rate=R fell_short_steps=K

or, for a bare loop's sweep whose runs of arrivals are not its steps (a stall
as long as half the pause between steps, or a step that lost everything),
"limit FIELDS steps=N result=unscored runs=M", which the report counts and
leaves out of the medians.

The result is the rule capture-report's states: the highest step's rate sent
at or below which every step lost nothing; "above" when no step lost, then
the highest step's; "below" when the first lost, then no rate (0). The
bounded result is the same with a step allowed to lose 0.001 of its count
(RFC 9097's loss bound; capture-report --loss-bound 0.001). The bare
loop's rate sent is loadgen's own for the step; the receiver's,
capture-report's from the send times. For the receiver the same rule is
worked out again from its table and must give capture-report's result.
"""

import json
import re
import sys


def fail(message):
    sys.stderr.write("limit_steps.py: %s\n" % message)
    sys.exit(1)


# The bound of the second result, as RFC 9097 lets a search keep some loss.
BOUND = 0.001


def result_of(steps, bound=0.0):
    """(verdict, asked, rate) by the rule, from (asked, rate, lost, count) a step."""
    kept = None
    for asked, rate, lost, count in steps:
        if lost > bound * count:
            if kept is None:
                return "below", 0.0, 0.0
            return "between", kept[0], kept[1]
        kept = (asked, rate)
    return "above", kept[0], kept[1]


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("baseline", "server"):
        fail("usage: limit_steps.py baseline|server SWEEP.json OUTPUT FIELDS")
    kind, sweep_path, output_path, fields = sys.argv[1:5]
    with open(sweep_path) as f:
        planned = json.load(f)["steps"]
    with open(output_path) as f:
        output = f.read()
    rows = []  # (step, asked, sent rate, count, lost, fell short)
    if kind == "baseline":
        received = [int(n) for n in re.findall(r"^step \d+ received (\d+)$", output, re.M)]
        if len(received) != len(planned):
            # Not this sweep's fault of the receiver's: left out of the medians, and counted.
            print("limit %s steps=%d result=unscored runs=%d" % (fields, len(planned), len(received)))
            sys.stderr.write("limit_steps.py: %d runs of arrivals for %d steps: a stall as long "
                             "as half the pause split a step, or a step lost every datagram; "
                             "the sweep is left out\n" % (len(received), len(planned)))
            return
        for step, got in zip(planned, received):
            rows.append((step["step"], step["requested_rate_per_s"], step["rate_per_s"],
                         step["sent"], step["sent"] - got, step["fell_short"]))
    else:
        try:
            capture = json.loads(output)["captures"][0]
            table, sweep = capture["steps"], capture["sweep"]
        except (ValueError, KeyError, IndexError):
            fail("no sweep in capture-report's JSON %s" % output_path)
        if len(table) != len(planned):
            fail("%d steps in %s for %d planned" % (len(table), output_path, len(planned)))
        for step in table:
            rows.append((step["step"], step["requested_rate_per_s"], step["rate_per_s"] or 0.0,
                         step["sent"], step["lost"], step["fell_short"]))
    for step, asked, rate, count, lost, short in rows:
        print("limit_step %s step=%d asked=%.1f sent_rate=%.1f count=%d lost=%d loss=%.6f "
              "fell_short=%d" % (fields, step, asked, rate, count, lost, lost / count if count else 0,
                                 1 if short else 0))
    verdict, asked, rate = result_of([(r[1], r[2], r[4], r[3]) for r in rows])
    bounded = result_of([(r[1], r[2], r[4], r[3]) for r in rows], BOUND)
    if kind == "server":
        stated = (sweep["limit"], sweep["result_requested_rate_per_s"] if sweep["limit"] != "below"
                  else 0.0)
        if stated != (verdict, asked):
            fail("capture-report's result %s is not its table's %s (%s)"
                 % (stated, (verdict, asked), output_path))
        rate = sweep["result_rate_per_s"] if verdict != "below" else 0.0
    print("limit %s steps=%d result=%s asked=%.1f rate=%.1f bounded_result=%s bounded_asked=%.1f "
          "bounded_rate=%.1f fell_short_steps=%d"
          % (fields, len(rows), verdict, asked, rate, bounded[0], bounded[1], bounded[2],
             sum(1 for r in rows if r[5])))


if __name__ == "__main__":
    main()
