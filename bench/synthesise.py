#!/usr/bin/env python3
"""Captures and documents for bench/run, made the same way at every run (fixed seeds).

    synthesise.py ordinary N       a loadgen stream over loopback as the receiver's CSV:
                                   a record every 10 us, 0.1 % lost, 0.1 % a place late,
                                   delays of 20 us plus an exponential of mean 20 us (a
                                   few hundred distinct values)
    synthesise.py path N           the same stream over an emulated path with jitter: a
                                   record every 100 us, 0.1 % lost, delays normal around
                                   20 ms with a 4 ms deviation (tens of thousands of
                                   distinct values), in the order they arrive
    synthesise.py documents DOCUMENT N DIR
                                   N copies of capture-report's JSON document DOCUMENT
                                   (one capture) in DIR, each a capture of its own: a
                                   label, a file and a random fingerprint of its own

The CSVs go to standard output.
"""

import heapq
import json
import os
import random
import re
import sys

START_US = 1_797_958_162_000_000


def ordinary(count):
    rng = random.Random(1)
    write = sys.stdout.write
    held = None
    for i in range(count):
        if rng.random() < 0.001:
            continue  # lost
        line = "%d,%d,%d\n" % (i, START_US + 10 * i, START_US + 10 * i + 20 + int(rng.expovariate(0.05)))
        if held is None and rng.random() < 0.001:
            held = line  # arrives after the next one
            continue
        write(line)
        if held is not None:
            write(held)
            held = None


def path(count):
    rng = random.Random(3)
    write = sys.stdout.write
    interval_us, mean_us, deviation_us = 100, 20_000, 4_000
    # Delays are clipped to the mean +- 5 deviations: a record sent now
    # arrives no sooner than the shortest delay from now, so whatever would
    # arrive before that can be written.
    shortest = mean_us - 5 * deviation_us
    arriving = []  # (receive time, sequence number, send time)
    for i in range(count):
        sent = START_US + interval_us * i
        while arriving and arriving[0][0] <= sent + shortest:
            write("%d,%d,%d\n" % (arriving[0][1], arriving[0][2], arriving[0][0]))
            heapq.heappop(arriving)
        if rng.random() < 0.001:
            continue  # lost
        delay = min(max(round(rng.gauss(mean_us, deviation_us)), shortest), mean_us + 5 * deviation_us)
        heapq.heappush(arriving, (sent + delay, i, sent))
    while arriving:
        received, i, sent = heapq.heappop(arriving)
        write("%d,%d,%d\n" % (i, sent, received))


def documents(document, count, directory):
    with open(document) as source:
        text = source.read()
    parsed = json.loads(text)
    if len(parsed["captures"]) != 1:
        sys.exit("synthesise.py: %s holds %d captures, not one" % (document, len(parsed["captures"])))
    # The identity is replaced where the document has it, as text: the rest
    # stays byte for byte as capture-report wrote it.
    fields = {}
    for key in ("file", "label", "fingerprint"):
        pattern = re.compile(r'^(      "%s": )"[^"\n]*"(,?)$' % key, re.M)
        if len(pattern.findall(text)) != 1:
            sys.exit('synthesise.py: %s has no one "%s" of a capture' % (document, key))
        fields[key] = pattern
    rng = random.Random(4)
    for n in range(count):
        identity = {"file": "capture-%04d.csv" % n, "label": "host-%04d" % n,
                    "fingerprint": "%032x" % rng.getrandbits(128)}
        copy = text
        for key, pattern in fields.items():
            copy = pattern.sub(lambda m: '%s"%s"%s' % (m.group(1), identity[key], m.group(2)),
                               copy, count=1)
        with open(os.path.join(directory, "document-%04d.json" % n), "w") as out:
            out.write(copy)


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "ordinary":
        ordinary(int(args[1]))
    elif len(args) == 2 and args[0] == "path":
        path(int(args[1]))
    elif len(args) == 4 and args[0] == "documents":
        documents(args[1], int(args[2]), args[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
