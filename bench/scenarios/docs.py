#!/usr/bin/env python3
"""Puts the last run's table, with the machine, date and commands, between
the markers of docs/performance.md.

usage: docs.py PERFORMANCE.md TABLE.md
"""

import datetime
import os
import platform
import subprocess
import sys

BEGIN, END = "<!-- bench table -->", "<!-- /bench table -->"


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 1024 / 1024
    disk = subprocess.run(["df", "-h", "--output=source,fstype", sys.argv[2]], capture_output=True,
                          text=True).stdout.splitlines()[-1].split()
    return (f"{model}, {os.cpu_count()} logical CPUs, {mem:.0f} GiB RAM, {disk[1]} on {disk[0]}, "
            f"Linux {platform.release()}")


def main():
    doc, table = sys.argv[1], sys.argv[2]
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    with open(table, encoding="utf-8") as f:
        rows = f.read().rstrip("\n")
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    block = (f"{BEGIN}\nMachine: {machine()}. Date: {now}. Command: `./run bench` "
             f"(BENCH_RUNS={os.environ.get('BENCH_RUNS', '3')}).\n\n{rows}\n{END}")
    start, end = text.index(BEGIN), text.index(END) + len(END)
    with open(doc, "w", encoding="utf-8") as f:
        f.write(text[:start] + block + text[end:])


if __name__ == "__main__":
    main()
