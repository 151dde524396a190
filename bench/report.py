#!/usr/bin/env python3
"""Turns the raw samples that bench/run collects into bench/RESULTS.md and the
plot of the delivered fraction.

Each line of the samples file is one measurement: a section name, then
key=value fields, for example

    sweep prio=rt rate=100000 senders=1 kind=server sent=2000000 received=2000000 drops=0 send_rate=100000

Every figure in the report is the median over the pairs of one kind of
measurement: receiver and baseline run alternately, and capture-report and
parse-baseline in turn.
"""

import argparse
import os
import statistics
import subprocess
import sys
import textwrap
from collections import defaultdict

# What one captured datagram costs the receiver (src/capture_record.h:
# kRecordSize), and the memory it may hold beyond its records.
RECORD_BYTES = 42
ALLOWANCE_BYTES = 16 * 1048576
# The targets of the CPU, delay and export figures.
INSTRUCTIONS_TARGET = 60
CPU_RATIO_TARGET = 1.05
DELAY_P99_MARGIN_US = 20
EXPORT_RATIO_TARGET = 1.1
EXPORT_TTY_RATIO_TARGET = 1.02
# capture-report: no slower than the revision before it on an ordinary
# stream, within the bare parse's time of the same file (the median of the
# pairs' ratios; 0.8 of it the stretch), and on random input within 10 s and
# under 64 MB.
REPORT_RATIO_TARGET = 1.0
REPORT_BASELINE_TARGET = 1.0
REPORT_BASELINE_STRETCH = 0.8
# The line reader alone: at least this many times parse-baseline's speed.
REPORT_READER_SPEED = 1.7
REPORT_RANDOM_SECONDS = 10
REPORT_RANDOM_KB = 65536
# Several files side by side: at least this much faster a core, up to eight.
REPORT_FILES_SPEEDUP = 0.7
# --merge of a fleet's documents over loopback (a few hundred distinct
# delays a capture): within a second and under 64 MB on one core.
MERGE_LOOPBACK_SECONDS = 1.0
MERGE_LOOPBACK_KB = 65536
# The capture-report of before streams of any length (revision 31a401a), on
# the same kind of 10 M-line file, measured with bench/run --only report on
# 2026-12-23 (bench/RESULTS-report.md of that day): no longer built here.
REPORT_REFERENCE = {"revision": "31a401a", "lines": 10_000_000, "seconds": 1.50,
                    "max_rss_kb": 4520}


def read_samples(path):
    samples = defaultdict(list)
    with open(path) as lines:
        for line in lines:
            words = line.split()
            if words:
                samples[words[0]].append(dict(word.split("=", 1) for word in words[1:]))
    return samples


def number(text):
    """The way the figures were always printed: integers plainly, others as %.6g."""
    if isinstance(text, str):
        return text
    if float(text).is_integer() and abs(text) < 1e15:
        return str(int(text))
    return "%.6g" % text


def median(values):
    """The middle value as it was measured, or the mean of the middle two."""
    values = sorted(values, key=float)
    if not values:
        return "n/a"
    if len(values) % 2:
        return values[len(values) // 2]
    return number((float(values[len(values) // 2 - 1]) + float(values[len(values) // 2])) / 2)


def ratio(a, b, digits):
    try:
        return "%.*f" % (digits, float(a) / float(b)) if float(b) > 0 else "n/a"
    except ValueError:
        return "n/a"


def where(rows, **match):
    return [row for row in rows if all(row[key] == value for key, value in match.items())]


def sweep_section(samples, args, out):
    rows = samples["sweep"]
    prios = list(dict.fromkeys(row["prio"] for row in rows))
    rates = list(dict.fromkeys(row["rate"] for row in rows))
    table, saturation, points = [], [], []
    for prio in prios:
        for rate in rates:
            pick = where(rows, prio=prio, rate=rate)
            if not pick:
                continue
            figure = {}
            for kind in ("server", "baseline"):
                mine = where(pick, kind=kind)
                figure[kind] = {
                    "fraction": median([ratio(r["received"], r["sent"], 6) for r in mine]),
                    "drops": median([r["drops"] for r in mine]),
                    # What the receiver took in a second while the senders ran.
                    "took": median(
                        ["%d" % (int(r["received"]) * int(r["send_rate"]) / int(r["sent"]))
                         for r in mine if int(r["sent"]) > 0]),
                }
            achieved = median([r["send_rate"] for r in pick])
            label = "max" if rate == "0" else rate
            s, b = figure["server"], figure["baseline"]
            table.append(f"| {prio} | {label} | {achieved} | {pick[0]['senders']} | "
                         f"{s['fraction']} | {s['drops']} | {b['fraction']} | {b['drops']} | "
                         f"{ratio(s['fraction'], b['fraction'], 4)} |")
            if rate == "0":
                saturation.append(f"| {prio} | {s['took']} | {b['took']} | "
                                  f"{ratio(s['took'], b['took'], 4)} |")
            points.append((prio, achieved, s["fraction"], b["fraction"]))
    out.append(f"## Delivered fraction ({args.sweep_count} datagrams a point)")
    out.append("")
    out.append("| priority | rate/s asked | rate/s sent | senders | receiver delivered | "
               "receiver kernel drops | baseline delivered | baseline kernel drops | "
               "receiver / baseline |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    out.extend(table)
    out.append("")
    out.append("At the senders' maximum the receivers are saturated, and the fraction delivered "
               "depends as")
    out.append("much on how fast the senders happened to be. What each took in a second "
               "(received × send")
    out.append("rate / sent, median):")
    out.append("")
    out.append("| priority | receiver datagrams/s | baseline datagrams/s | receiver / baseline |")
    out.append("|---|---|---|---|")
    out.extend(saturation)
    out.append("")
    return prios, points


def long_section(samples, args, out):
    rows = samples["long"]
    loss = {kind: median([str(int(r["sent"]) - int(r["received"])) for r in where(rows, kind=kind)])
            for kind in ("server", "baseline")}
    rss = median([r["rss_kb"] for r in where(rows, kind="server")])
    count = int(args.long_count)
    per_record = "%.2f" % (float(rss) * 1024 / count) if rss != "n/a" else "n/a"
    budget = "%d" % ((RECORD_BYTES * count + ALLOWANCE_BYTES) / 1024)
    out.append(f"## Long run: {args.long_count} datagrams at 100,000/s, priority {args.long_prio}")
    out.append("")
    out.append("| figure | receiver | baseline | target |")
    out.append("|---|---|---|---|")
    out.append(f"| datagrams lost | {loss['server']} | {loss['baseline']} | 0 |")
    out.append(f"| peak resident memory | {rss} KiB ({per_record} bytes a record) | | ≤ {budget} KiB "
               f"({RECORD_BYTES} bytes a record + {ALLOWANCE_BYTES // 1048576} MiB) |")
    out.append("")


def cpu_section(samples, args, out):
    instructions = {kind: median(["%.1f" % (int(r["total"]) / int(r["received"]))
                                  for r in where(samples["instr"], kind=kind)])
                    for kind in ("server", "baseline")}
    cpu = {kind: median(["%.3f" % (int(r["cpu_ns"]) / int(r["received"]) / 1000)
                         for r in where(samples["cpu"], kind=kind)])
           for kind in ("server", "baseline")}
    out.append("## CPU per datagram")
    out.append("")
    out.append("| figure | receiver | baseline | ratio | target |")
    out.append("|---|---|---|---|---|")
    out.append(f"| user-space instructions a datagram (callgrind, {args.callgrind_count} datagrams) "
               f"| {instructions['server']} | {instructions['baseline']} | "
               f"{ratio(instructions['server'], instructions['baseline'], 3)} | "
               f"≤ {INSTRUCTIONS_TARGET} |")
    out.append(f"| CPU µs a datagram at full rate (4 senders, {args.cpu_count} datagrams) | "
               f"{cpu['server']} | {cpu['baseline']} | {ratio(cpu['server'], cpu['baseline'], 3)} "
               f"| ≤ {CPU_RATIO_TARGET} |")
    out.append("")


def delay_section(samples, args, out):
    rows = samples["delay"]
    figure = {(kind, p): median([r[p] for r in where(rows, kind=kind)])
              for kind in ("server", "baseline") for p in ("p50", "p99")}
    out.append(f"## One-way delay at 50,000/s ({args.delay_count} datagrams, "
               f"priority {args.delay_prio})")
    out.append("")
    out.append("| figure | receiver | baseline | target |")
    out.append("|---|---|---|---|")
    out.append(f"| p50 µs | {figure['server', 'p50']} | {figure['baseline', 'p50']} | |")
    out.append(f"| p99 µs | {figure['server', 'p99']} | {figure['baseline', 'p99']} | "
               f"≤ baseline + {DELAY_P99_MARGIN_US} |")
    out.append("")


def export_section(samples, args, out):
    rows = samples["export"]
    export_s = median([r["export_s"] for r in rows])
    minimal_s = median([r["minimal_s"] for r in rows])
    out.append(f"## Export of {args.export_count} records (one write a line)")
    out.append("")
    out.append("| figure | receiver's export | minimal loop | ratio | target |")
    out.append("|---|---|---|---|---|")
    out.append(f"| seconds | {export_s} | {minimal_s} | {ratio(export_s, minimal_s, 3)} | "
               f"≤ {EXPORT_RATIO_TARGET} |")
    tty_rows = samples.get("export_tty", [])
    if tty_rows:
        tty_s = median([r["export_s"] for r in tty_rows])
        out.append("")
        out.append("With standard error a terminal (under script), where the export shows its "
                   "progress, run in turn with the above:")
        out.append("")
        out.append("| figure | standard error a terminal | not a terminal | ratio | target |")
        out.append("|---|---|---|---|---|")
        out.append(f"| seconds | {tty_s} | {export_s} | {ratio(tty_s, export_s, 3)} | "
                   f"≤ {EXPORT_TTY_RATIO_TARGET} |")
    out.append("")


def pairs_of(rows, kind):
    """Each pair's seconds of kind and of parse-baseline, by pair."""
    pairs = defaultdict(dict)
    for r in rows:
        if r.get("kind") in (kind, "baseline") and "pair" in r:
            pairs[r["pair"]][r["kind"]] = float(r["seconds"])
    return {k: p for k, p in pairs.items() if p.get(kind, 0) > 0 and "baseline" in p}


def figure_of(rows, kind):
    return median([r["seconds"] for r in where(rows, kind=kind)])


def report_section(samples, args, out):
    rows = samples["report"]
    kinds = ("today", "timeline", "baseline", "random")
    figure = {(kind, f): median([r[f] for r in where(rows, kind=kind)])
              for kind in kinds for f in ("seconds", "max_rss_kb")}
    out.append(f"## capture-report on {args.report_count} lines")
    out.append("")
    out.append("An ordinary loadgen stream (0.1 % lost, 0.1 % reordered), today's against the "
               "one before (reference) and against parse-baseline, which only reads the same "
               "file in 1 MiB blocks and parses three numbers a line. capture-report and "
               "parse-baseline run in turn, pair by pair; the reference is revision "
               f"{REPORT_REFERENCE['revision']}, measured once on "
               f"{REPORT_REFERENCE['lines']} lines and recorded, so its ratio is only a guide "
               "at other sizes:")
    out.append("")
    # The ratio to parse-baseline pair by pair, so that a drift of the
    # machine's speed between pairs cancels.
    pairs = defaultdict(dict)
    for r in rows:
        if r.get("kind") in ("today", "baseline") and "pair" in r:
            pairs[r["pair"]][r["kind"]] = float(r["seconds"])
    pair_ratios = [p["today"] / p["baseline"] for p in pairs.values()
                   if p.get("baseline", 0) > 0 and "today" in p]
    out.append("| figure | today's | before (reference) | ratio | target | parse-baseline | "
               "ratio to it | target | today's with --interval 1 |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for name, key in (("seconds", "seconds"), ("peak memory KB", "max_rss_kb")):
        # The recorded figure says nothing of a file of another size.
        same_size = int(args.report_count) == REPORT_REFERENCE["lines"]
        today, before, base = (figure["today", key],
                               REPORT_REFERENCE[key] if same_size else "n/a",
                               figure["baseline", key])
        target = f"≤ {REPORT_RATIO_TARGET}" if key == "seconds" else ""
        base_target = f"≤ {REPORT_BASELINE_TARGET}" if key == "seconds" else ""
        to_base = (("%.2f" % float(median(pair_ratios))) if key == "seconds" and pair_ratios
                   else ratio(today, base, 2))
        out.append(f"| {name} | {today} | {before} | {ratio(today, before, 2)} | {target} | "
                   f"{base} | {to_base} | {base_target} | "
                   f"{figure['timeline', key]} |")
    out.append("")
    if pair_ratios:
        out.append(f"capture-report / parse-baseline over {len(pair_ratios)} pairs, each pair "
                   f"on one core in turn and timed to the microsecond: median "
                   f"{float(median(pair_ratios)):.3f}, from {min(pair_ratios):.3f} to "
                   f"{max(pair_ratios):.3f}.")
        out.append("")
    # The line reader alone, against parse-baseline pair by pair, as a speed.
    readers = []
    for kind in ("reader", "reader_scalar"):
        speeds = [p["baseline"] / p[kind] for p in pairs_of(rows, kind).values()]
        paths = [r.get("path", "?") for r in where(rows, kind=kind)]
        if speeds:
            readers.append((paths[0], figure_of(rows, kind), speeds))
    if readers:
        out.append("capture-report's line reader alone (bench/line-reader: its blocks split "
                   "into records, their numbers summed, no analysis), in the same pairs, as "
                   "parse-baseline's time over its own:")
        out.append("")
        out.append("| path | seconds | × parse-baseline's speed | from | to | target |")
        out.append("|---|---|---|---|---|---|")
        for path, seconds, speeds in readers:
            out.append(f"| {path} | {seconds} | {float(median(speeds)):.2f} | "
                       f"{min(speeds):.2f} | {max(speeds):.2f} | ≥ {REPORT_READER_SPEED} |")
        out.append("")
        out.append(f"capture-report's stretch target: ≤ {REPORT_BASELINE_STRETCH} times "
                   "parse-baseline's time.")
        out.append("")
    out.append("Random sequence numbers and random delays over an hour, with --interval 1:")
    out.append("")
    out.append("| figure | today's | target |")
    out.append("|---|---|---|")
    out.append(f"| seconds | {figure['random', 'seconds']} | ≤ {REPORT_RANDOM_SECONDS} |")
    out.append(f"| peak memory KB | {figure['random', 'max_rss_kb']} | "
               f"< {REPORT_RANDOM_KB} |")
    out.append("")
    one = median([r["seconds"] for r in where(rows, kind="files1")])
    side = median([r["seconds"] for r in where(rows, kind="files")])
    if one != "n/a" and side != "n/a":
        cores = int(args.report_cores)
        goal = REPORT_FILES_SPEEDUP * min(cores, 8)
        out.append(f"Eight files, the ordinary stream's {args.report_count} lines cut into "
                   f"eight, one thread reading them in turn (--jobs 1) against a "
                   f"thread a file up to the CPU set's {cores} cores, each run on all "
                   f"{cores}, alternately:")
        out.append("")
        out.append("| figure | one thread | side by side | speed-up | target |")
        out.append("|---|---|---|---|---|")
        out.append(f"| seconds | {one} | {side} | {ratio(one, side, 2)} | "
                   f"≥ {goal:.1f} ({REPORT_FILES_SPEEDUP} × {min(cores, 8)} cores) |")
        out.append("")


def wakeup_section(samples, args, out):
    rows = samples["wakeup"]
    out.append(f"## The receiver's own share of a delay ({args.wakeup_count} datagrams a round)")
    out.append("")
    out.extend(textwrap.wrap(
        "bench/wakeup_receiver.cpp takes, per datagram, the kernel's receive stamp "
        "(SO_TIMESTAMPNS) and the wall clock read right after its receive call, the "
        "moment the receiver stamps a datagram. Wake-up: the clock after the call minus "
        "the kernel's stamp. Path: the kernel's stamp minus loadgen's send time (whole "
        "microseconds, so up to 1 µs long). Delay: the clock after the call, in whole "
        "microseconds, minus the send time, which is what the receiver records and "
        "capture-report reads. One loadgen on 127.0.0.1, the receiver on core "
        f"{args.recv_cpu}, the sender on core {args.send_cpus.split()[0]}; the two rates "
        "alternate round by round. Beside it, the receiver itself at the same rate and "
        "priority right after, its one-way delay as capture-report gives it from the CSV. "
        "Medians of the rounds, in µs:", 90))
    out.append("")
    out.append("| priority | rate/s | wake-up p50 | wake-up p99 | path p50 | path p99 | "
               "delay p50 | delay p99 | kernel drops | wake-up p50 of each round | "
               "receiver's delay p50 | receiver's delay p99 |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for prio in dict.fromkeys(row["prio"] for row in rows):
        for rate in dict.fromkeys(row["rate"] for row in rows):
            pick = where(rows, prio=prio, rate=rate)
            if not pick:
                continue
            figure = {key: median([r[key] for r in pick if r.get(key, "n/a") != "n/a"])
                      for key in ("wakeup_p50", "wakeup_p99", "path_p50", "path_p99",
                                  "delay_p50", "delay_p99", "drops", "server_p50",
                                  "server_p99")}
            rounds = " ".join(r.get("wakeup_p50", "n/a") for r in pick)
            out.append(f"| {prio} | {rate} | {figure['wakeup_p50']} | {figure['wakeup_p99']} | "
                       f"{figure['path_p50']} | {figure['path_p99']} | {figure['delay_p50']} | "
                       f"{figure['delay_p99']} | {figure['drops']} | {rounds} | "
                       f"{figure['server_p50']} | {figure['server_p99']} |")
    out.append("")


def merge_section(samples, args, out):
    shapes = {"loopback": "loopback (the ordinary stream)",
              "path": "emulated path (normal delays, 4 ms deviation)"}
    states = {r["shape"]: r for r in samples["merge_state"]}
    outputs = {(r["shape"], r["format"]): r for r in samples["merge_output"]}
    rows = samples["merge"]
    out.append(f"## capture-report --merge of {args.merge_count} documents")
    out.append("")
    out.extend(textwrap.wrap(
        "The state one capture of each shape carries in its --format json document (one "
        "capture of the shape's records, reported with --label bench): the state as the "
        "document has it (indented), the same compact, and the whole document.", 90))
    out.append("")
    out.append("| shape | records | distinct delays | state bytes | state bytes compact | "
               "document bytes |")
    out.append("|---|---|---|---|---|---|")
    for shape, name in shapes.items():
        if shape in states:
            r = states[shape]
            out.append(f"| {name} | {r['records']} | {r['distinct_delays']} | {r['state_bytes']} | "
                       f"{r['state_compact_bytes']} | {r['document_bytes']} |")
    out.append("")
    runs = len({r["run"] for r in rows})
    out.extend(textwrap.wrap(
        f"That document copied {args.merge_count} times, each copy a capture of its own (a "
        "label, a file and a random fingerprint: bench/synthesise.py documents), and merged "
        "by capture-report --merge, to text and to --format json; the shapes and the outputs "
        f"in turn, round by round, on core {args.recv_cpu}, timed to the microsecond, output "
        f"to /dev/null. Medians of {runs} runs; the output's size from a run apart:", 90))
    out.append("")
    out.append("| shape | input bytes | output | seconds | peak memory KB | output bytes | target |")
    out.append("|---|---|---|---|---|---|---|")
    for shape, name in shapes.items():
        for fmt in ("text", "json"):
            pick = where(rows, shape=shape, format=fmt)
            if not pick:
                continue
            seconds = median([r["seconds"] for r in pick])
            kb = median([r["max_rss_kb"] for r in pick])
            o = outputs.get((shape, fmt), {})
            target = (f"< {number(MERGE_LOOPBACK_SECONDS)} s, < {MERGE_LOOPBACK_KB} KB"
                      if shape == "loopback" else "")
            out.append(f"| {name} | {o.get('input_bytes', 'n/a')} | {fmt} | {seconds} | {kb} | "
                       f"{o.get('output_bytes', 'n/a')} | {target} |")
    out.append("")
    spread = {key: sorted(float(r["seconds"]) for r in where(rows, shape=key[0], format=key[1]))
              for key in (("loopback", "text"), ("path", "text"))}
    for (shape, fmt), values in spread.items():
        if values:
            out.append(f"{shape} to {fmt}: from {values[0]:.4f} to {values[-1]:.4f} s.")
    out.append("")
    # The fingerprint and the document against the text report, pair by pair.
    prints = samples.get("fingerprint", [])
    pairs = defaultdict(dict)
    for r in prints:
        pairs[r["pair"]][r["format"]] = r
    ratios = [float(p["json"]["seconds"]) / float(p["text"]["seconds"]) for p in pairs.values()
              if "json" in p and "text" in p and float(p["text"]["seconds"]) > 0]
    if ratios:
        out.extend(textwrap.wrap(
            f"What the fingerprint and the document cost a report: capture-report --format json "
            f"against --format text on the loopback capture of {args.merge_lines} lines, in "
            f"turn, pair by pair, on core {args.recv_cpu}, output to /dev/null:", 90))
        out.append("")
        out.append("| figure | --format json | --format text | ratio |")
        out.append("|---|---|---|---|")
        for name, key in (("seconds", "seconds"), ("peak memory KB", "max_rss_kb")):
            a = median([r[key] for r in where(prints, format="json")])
            b = median([r[key] for r in where(prints, format="text")])
            shown = "%.3f" % float(median(ratios)) if key == "seconds" else ratio(a, b, 3)
            out.append(f"| {name} | {a} | {b} | {shown} |")
        out.append("")
        out.append(f"json / text over {len(ratios)} pairs: median {float(median(ratios)):.3f}, "
                   f"from {min(ratios):.3f} to {max(ratios):.3f}.")
        out.append("")


def limit_section(samples, args, out):
    results = [row for row in samples["limit"] if row["result"] != "unscored"]
    unscored = len(samples["limit"]) - len(results)
    steps = samples["limit_step"]
    sweep_from, sweep_to, sweep_steps = args.limit_sweep.split(":")
    out.append("## The highest rate without loss: sweeps on loopback")
    out.append("")
    out.extend(textwrap.wrap(
        f"`loadgen --parallel {args.limit_senders} --sweep {args.limit_sweep} --step-time "
        f"{args.limit_step}` (geometric steps, {args.limit_pause_ms} ms apart), the senders on "
        f"cores {args.limit_send_cpus}, into the receiver (`server 127.0.0.1 0 limit`, its "
        "capture read by `capture-report --steps`) and into the bare receive loop "
        f"(`bench/baseline --steps {int(args.limit_pause_ms) // 2}`, which stores nothing and "
        "counts each step's arrivals; a step's loss is loadgen's count less that), each on core "
        f"{args.recv_cpu}, one sweep each in turn (A B, then B A). The result of a sweep: the "
        "highest step at or below which every step lost nothing (capture-report's \"highest "
        "rate without loss\"), and with a loss bound of 0.001 the highest at or below which "
        "none lost more than that share of its count (`--loss-bound 0.001`, as RFC 9097 allows). "
        f"Medians of the {args.limit_sweeps} sweeps:", 90))
    out.append("")
    out.append("| priority | loss bound | receiver: highest step asked/s | its rate sent/s | "
               "bare loop: highest step asked/s | its rate sent/s | receiver / bare loop | "
               "each sweep's step asked, receiver; bare loop |")
    out.append("|---|---|---|---|---|---|---|---|")
    prios = list(dict.fromkeys(row["prio"] for row in results))
    for prio in prios:
        for bound, prefix in (("0", ""), ("0.001", "bounded_")):
            cells, each = [], []
            for kind in ("server", "baseline"):
                pick = where(results, prio=prio, kind=kind)
                cells += [median([r[prefix + "asked"] for r in pick]),
                          median([r[prefix + "rate"] for r in pick])]
                each.append(" ".join(
                    ("%.0f" % float(r[prefix + "asked"]))
                    + ("+" if r[prefix + "result"] == "above" else "")
                    + ("*" if r["fell_short_steps"] != "0" else "") for r in pick))
            shown = [number(round(float(c))) if c != "n/a" else c for c in cells]
            out.append(f"| {prio} | {bound} | {shown[0]} | {shown[1]} | {shown[2]} | {shown[3]} | "
                       f"{ratio(cells[0], cells[2], 3)} | {'; '.join(each)} |")
    out.append("")
    out.extend(textwrap.wrap(
        "A + marks a sweep in which no step lost (the limit lies above its highest step), a * "
        "one in which the senders fell more than 1 % short of a step's rate (loadgen's mark): "
        "there the senders, not the receiver, set how far the sweep went. 0 means even the "
        "first step lost."
        + (f" {unscored} sweep(s) of the bare loop were left out: their runs of arrivals were "
           "not their steps." if unscored else ""), 90))
    out.append("")
    out.append("Each step's loss ratio (median of the sweeps) and the sweeps in which the senders "
               "fell short of it:")
    out.append("")
    header = "| step | asked/s |"
    rule = "|---|---|"
    for prio in prios:
        header += f" receiver, {prio} | bare loop, {prio} | sweeps short, {prio} |"
        rule += "---|---|---|"
    out.append(header)
    out.append(rule)
    numbers = list(dict.fromkeys(row["step"] for row in steps))
    for step in numbers:
        asked = where(steps, step=step)[0]["asked"]
        line = f"| {step} | {number(round(float(asked)))} |"
        for prio in prios:
            short = 0
            for kind in ("server", "baseline"):
                pick = where(steps, prio=prio, kind=kind, step=step)
                line += " %.6f |" % float(median([r["loss"] for r in pick])) if pick else " |"
                short += sum(1 for r in pick if r["fell_short"] == "1")
            line += f" {short} |"
        out.append(line)
    out.append("")
    out.extend(textwrap.wrap(
        "What it means: on loopback nothing limits the path, and a step loses only when the "
        "receiving socket's queue (net.core.rmem_default bytes) fills while the receiver is not "
        "reading, that is while it waits for its core or is slowed by what else the machine "
        "runs. So the highest rate without loss measures the host's scheduling against that "
        "queue more than either receiver's throughput, and varies from sweep to sweep; the "
        "bare loop, which does the least work a receiver can, is what it is compared with. It "
        "is a stepped search, not a binary one: the limit lies between the result and the next "
        "step, one step (a ratio of "
        f"{(float(sweep_to) / float(sweep_from)) ** (1 / (int(sweep_steps) - 1)):.3f}) wide.", 90))
    out.append("")
    out.append("Each sweep's result, in the order run:")
    out.append("")
    out.append("```")
    out.extend("limit " + " ".join(f"{key}={value}" for key, value in row.items())
               for row in samples["limit"])
    out.append("```")
    out.append("")


FINDINGS = "## Findings from earlier runs"


def kept_findings(results):
    """The hand-written section at the end of the results, which a new run keeps."""
    try:
        with open(results) as old:
            text = old.read()
    except FileNotFoundError:
        return ""
    start = text.find(FINDINGS)
    return "\n" + text[start:] if start >= 0 else ""


def machine(args, sections):
    # The limit section's senders are a set of their own (--parallel).
    senders = (args.limit_send_cpus.replace(",", " ") if sections == ["limit"]
               else args.send_cpus)
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/sys/net/core/rmem_default") as rmem:
        rmem_default = rmem.read().strip()
    return (f"Machine: {os.cpu_count()} cores ({model}), kernel {os.uname().release},",
            f"net.core.rmem_default {rmem_default}. Receiver on core {args.recv_cpu}, "
            f"senders on cores {senders}.")


def plot(prios, points, args, work):
    data = os.path.join(work, "plot.dat")
    with open(data, "w") as out:
        for prio in prios:  # one block a priority: the rate reached, receiver, baseline
            for point in points:
                if point[0] == prio:
                    out.write(" ".join(point[1:]) + "\n")
            out.write("\n\n")
    last = len(prios) - 1
    script = f"""set terminal png size 900,540
set output "{args.plot}"
set title "Delivered fraction against send rate ({args.sweep_count} datagrams a point, median of {args.pairs})"
set xlabel "datagrams sent a second (the last point: the senders' maximum)"
set ylabel "delivered fraction"
set logscale x
set key bottom left
set grid
plot for [i=0:{last}] "{data}" index i using 1:2 with linespoints title sprintf("receiver, %s", i == 0 ? "normal priority" : "real-time"), \\
     for [i=0:{last}] "{data}" index i using 1:3 with linespoints dashtype 2 title sprintf("baseline, %s", i == 0 ? "normal priority" : "real-time")
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("samples", "results", "plot", "command", "date", "pairs", "sections",
                 "recv-cpu", "send-cpus", "rt", "long-prio", "delay-prio", "sweep-count",
                 "long-count", "callgrind-count", "cpu-count", "delay-count", "export-count",
                 "report-count", "wakeup-count"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--report-cores", default="1")
    parser.add_argument("--merge-count", default="1000")
    parser.add_argument("--merge-lines", default="10000000")
    for name in ("limit-sweeps", "limit-sweep", "limit-step", "limit-senders", "limit-send-cpus",
                 "limit-pause-ms"):
        parser.add_argument("--" + name, default="")
    args = parser.parse_args()
    samples = read_samples(args.samples)
    sections = args.sections.split(",")

    first, second = machine(args, sections)
    out = [
        "# Benchmark results",
        "",
        f"Produced by `{args.command}` on {args.date}.",
        first,
        second,
        (f"Every figure is the median of {args.limit_sweeps} sweep(s) of each receiver, "
         "the receiver's and the bare loop's in turn." if sections == ["limit"] else
         f"Every figure is the median of {args.pairs} pair(s), "
         + ("receiver and baseline run alternately."
            if set(sections) - {"report", "wakeup", "merge", "limit"}
            else "low and high rate run alternately." if sections == ["wakeup"]
            else "each command run in turn.")),
        "Real-time priority (chrt -f 50): "
        + ("available." if args.rt == "1" else "not available, rt rows skipped."),
        "",
    ]
    prios, points = [], []
    if "sweep" in sections:
        prios, points = sweep_section(samples, args, out)
    if "long" in sections:
        long_section(samples, args, out)
    if "cpu" in sections:
        cpu_section(samples, args, out)
    if "delay" in sections:
        delay_section(samples, args, out)
    if "export" in sections:
        export_section(samples, args, out)
    if "report" in sections:
        report_section(samples, args, out)
    if "wakeup" in sections:
        wakeup_section(samples, args, out)
    if "merge" in sections:
        merge_section(samples, args, out)
    if "limit" in sections:
        limit_section(samples, args, out)
    if "sweep" in sections:
        out.append(f"![delivered fraction against send rate]({os.path.basename(args.plot)})")
    text = "\n".join(out) + "\n" + kept_findings(args.results)  # read before it is replaced
    with open(args.results, "w") as results:
        results.write(text)
    if "sweep" in sections:
        plot(prios, points, args, os.path.dirname(args.samples))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
