#!/usr/bin/env python3
"""Runs COMMAND (a fresh install by talvenor-action apply) to its end and
prints its download rate in bytes a second: the bytes it downloaded over
the time from its start to the first "progress" event that shows them all.

The rate is taken over the whole download, not over a window inside it:
the "downloaded" count grows only a whole block at a time, and with 8
requests sharing 1 MiB/s a block takes seconds, so counts taken in the
middle would be off by the blocks still in flight. Events come at most
every 120 ms, so the end is late by at most that.

usage: rate.py COMMAND...
"""

import json
import subprocess
import sys
import time


def main():
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    events = []  # (seconds since the start, downloaded bytes)
    for line in child.stderr:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "progress":
            events.append((time.monotonic() - start, event["payload"]["downloaded"]))
    if child.wait() != 0:
        sys.exit(f"rate.py: {' '.join(sys.argv[1:])} failed")
    if not events or events[-1][1] == 0:
        sys.exit("rate.py: no download seen")
    total = events[-1][1]
    end = next(at for at, downloaded in events if downloaded == total)
    print(f"{total / end:.0f}")


if __name__ == "__main__":
    main()
