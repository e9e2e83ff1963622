#!/usr/bin/env python3
"""Prints the medians of bench/run.sh's result rows as one Markdown table with
the ratios the targets are stated in, and writes the install and update
figures as a TSV for plot.gp. With LINK_DIR, also the long-link tables, and
their plot's data files and link-panels.txt (link.gp's settings) there.

usage: report.py RESULTS.tsv PLOT.tsv [LINK_DIR]
"""

import collections
import os
import statistics
import sys

import limit_rows
import link_rows

MB = 1e6
MiB = 1 << 20


def load(path):
    values = collections.defaultdict(list)
    order = []
    with open(path) as f:
        for line in f:
            scenario, subject, metric, value = line.rstrip("\n").split("\t")
            key = (scenario, subject, metric)
            if key not in values:
                order.append(key)
            values[key].append(float(value))
    return {k: statistics.median(v) for k, v in values.items()}, {k: len(v) for k, v in values.items()}, order


def main():
    med, count, order = load(sys.argv[1])
    rows = []

    def get(scenario, subject, metric):
        return med.get((scenario, subject, metric))

    def row(scenario, subject, figure, value, ratio="", target="", runs=None):
        rows.append((scenario, subject, figure, value, ratio, target, "" if runs is None else str(runs)))

    def n(scenario, subject, metric):
        return count.get((scenario, subject, metric))

    def ratio(a, b):
        return f"{a / b:.2f}" if a is not None and b else ""

    # 1. cut search: against the bandwidth of memory and against the table
    # lookups every exact search of the rule must make
    limit = get("cut", "memory sum (limit)", "GB_s")
    floor = get("cut", "gear lookups alone (floor)", "GB_s")
    for subject in ("cut (several positions)", "cut_scalar (plain rule)", "gear lookups alone (floor)",
                    "memory sum (limit)"):
        v = get("cut", subject, "GB_s")
        if v is not None:
            target = "≥ 4 GB/s" if subject.startswith("cut (") else ""
            ratios = []
            if subject.startswith("cut"):
                ratios.append(ratio(v, floor) + " of lookups")
            if subject != "memory sum (limit)":
                ratios.append(ratio(v, limit) + " of memory sum")
            row("1 cut search, 1 GiB in memory", subject, "GB/s", f"{v:.2f}", ", ".join(ratios), target,
                n("cut", subject, "GB_s"))
    # 2. digest
    peer = get("digest", "openssl dgst -sha256", "GB_s")
    for subject in ("digest (memory)", "verify (cached file)", "openssl dgst -sha256", "sha256sum"):
        v = get("digest", subject, "GB_s")
        if v is not None:
            target = "≥ 0.9× openssl" if subject.startswith(("digest", "verify")) else ""
            row("2 SHA-256, 1 GiB", subject, "GB/s", f"{v:.2f}",
                ratio(v, peer) + " of openssl" if subject != "openssl dgst -sha256" else "", target,
                n("digest", subject, "GB_s"))
    # 3. fresh install
    ours = get("install", "talvenor-action", "wall_s")
    peer = get("install", "curl+sync+openssl", "wall_s")
    if ours is not None:
        row("3 fresh install, 2 GiB", "talvenor-action apply", "wall s", f"{ours:.2f}",
            ratio(ours, peer) + " of peer", "≤ 1.3 (≤ 1.0 overlapped)", n("install", "talvenor-action", "wall_s"))
        row("3 fresh install, 2 GiB", "talvenor-action apply", "sent MB",
            f"{get('install', 'talvenor-action', 'sent_bytes') / MB:.1f}", "", "")
    if peer is not None:
        row("3 fresh install, 2 GiB", "curl -o + sync + openssl dgst", "wall s", f"{peer:.2f}", "1.00", "",
            n("install", "curl+sync+openssl", "wall_s"))
        row("3 fresh install, 2 GiB", "curl -o + sync + openssl dgst", "sent MB",
            f"{get('install', 'curl+sync+openssl', 'sent_bytes') / MB:.1f}", "", "")
    # 4. update
    scen = "4 update, 3 files + 1 GiB file edited"
    new_blocks = get("update", "new blocks (cut rule)", "block_bytes")
    if new_blocks is not None:
        row(scen, "new blocks by the cut rule", "MB", f"{new_blocks / MB:.2f}", "", "")
        zs_wall = get("update", "zsync", "wall_s")
        ca_wall = get("update", "casync", "wall_s")
        blocks = get("update", "talvenor-action", "block_bytes")
        row(scen, "talvenor-action apply", "block MB", f"{blocks / MB:.2f}",
            ratio(blocks, new_blocks) + " of new blocks", "= 1.00 exactly")
        for subject, label in (("talvenor-action", "talvenor-action apply"), ("zsync", "zsync -i (zsyncmake)"),
                               ("casync", "casync extract --seed")):
            sent = get("update", subject, "sent_bytes")
            control = get("update", subject, "control_bytes")
            wall = get("update", subject, "wall_s")
            row(scen, label, "sent MB", f"{sent / MB:.2f}", ratio(sent, new_blocks) + " of new blocks",
                "", n("update", subject, "sent_bytes"))
            if control is not None:
                row(scen, label, "of it control MB", f"{control / MB:.2f}", "", "")
            row(scen, label, "requests", f"{get('update', subject, 'requests'):.0f}", "", "")
            if subject == "talvenor-action":
                row(scen, label, "wall s", f"{wall:.2f}",
                    f"{ratio(wall, zs_wall)} of zsync, {ratio(wall, ca_wall)} of casync", "≤ 0.8 zsync, ≤ 0.5 casync",
                    n("update", subject, "wall_s"))
            else:
                row(scen, label, "wall s", f"{wall:.2f}", "", "", n("update", subject, "wall_s"))
    # 5. repair
    ours = get("repair", "talvenor-action", "wall_s")
    peer = get("repair", "sha256sum", "wall_s")
    if ours is not None:
        row("5 repair of an intact 2 GiB install", "talvenor-action apply", "downloaded bytes",
            f"{get('repair', 'talvenor-action', 'downloaded_bytes'):.0f}", "", "0")
        row("5 repair of an intact 2 GiB install", "talvenor-action apply", "wall s", f"{ours:.2f}",
            ratio(ours, peer) + " of sha256sum", "≤ 2.5", n("repair", "talvenor-action", "wall_s"))
        row("5 repair of an intact 2 GiB install", "sha256sum (read and hash)", "wall s", f"{peer:.2f}", "1.00", "")
        o = get("repair", "openssl dgst", "wall_s")
        row("5 repair of an intact 2 GiB install", "openssl dgst -sha256", "wall s", f"{o:.2f}",
            ratio(o, peer) + " of sha256sum", "")
    # 6. peak RSS
    for size in ("1GiB", "2GiB", "4GiB"):
        v = get("rss", f"talvenor-action-{size}", "peak_rss_kib")
        if v is not None:
            row("6 peak RSS of a fresh install", f"talvenor-action apply, {size[:-3]} GiB", "MiB", f"{v / 1024:.1f}",
                "", "< 32, flat", n("rss", f"talvenor-action-{size}", "peak_rss_kib"))
    # 7. catalogue
    subjects = sorted({k[1] for k in med if k[0] == "catalogue" and k[2] == "ms"})
    base = None
    for subject in subjects:
        ms = get("catalogue", subject, "ms")
        size = get("catalogue", subject, "bytes")
        per = "" if size is None else f"{ms * 1e6 / size:.1f} ns/byte"
        if size is not None and base is None:
            base = ms * 1e6 / size
        scale = "" if size is None else f"{size / MiB:.1f} MiB"
        row("7 catalogue read + validate", f"{subject.strip()} ({scale})" if scale else subject, "ms", f"{ms:.1f}",
            per + (f", {ms * 1e6 / size / base:.2f}× the smallest" if size is not None and base else ""),
            "linear", n("catalogue", subject, "ms"))
    # 8. start-up
    for subject in sorted({k[1] for k in med if k[0] == "startup"}):
        row("8 start-up under Xvfb", subject, "first paint ms", f"{get('startup', subject, 'first_paint_ms'):.0f}",
            "", "")
        row("8 start-up under Xvfb", subject, "idle RSS MiB (UI / all)",
            f"{get('startup', subject, 'ui_rss_mib'):.1f} / {get('startup', subject, 'all_rss_mib'):.1f}", "", "")

    if rows:
        print("| scenario | subject | figure | median | ratio | target | runs |")
        print("|---|---|---|---:|---|---|---:|")
    last = None
    for r in rows:
        scenario = r[0] if r[0] != last else ""
        last = r[0]
        print("| " + " | ".join((scenario,) + r[1:]) + " |")
    link = link_rows.tables(med, count)
    if link:
        print(link)
    limit = limit_rows.table(med, count)
    if limit:
        print(limit)
    if len(sys.argv) > 3:
        settings = link_rows.plot_files(med, sys.argv[3])
        panels = os.path.join(sys.argv[3], "link-panels.txt")
        if settings:
            with open(panels, "w") as f:
                f.write(settings + "\n")
        elif os.path.exists(panels):
            os.remove(panels)

    with open(sys.argv[2], "w") as out:
        out.write("label\twall_s\tsent_MB\n")
        for scenario, subject, label in (
                ("install", "talvenor-action", "install: talvenor-action"),
                ("install", "curl+sync+openssl", "install: curl+sync+openssl"),
                ("update", "talvenor-action", "update: talvenor-action"),
                ("update", "zsync", "update: zsync"),
                ("update", "casync", "update: casync")):
            wall = get(scenario, subject, "wall_s")
            sent = get(scenario, subject, "sent_bytes")
            if wall is not None and sent is not None:
                out.write(f"{label}\t{wall:.3f}\t{sent / MB:.3f}\n")


if __name__ == "__main__":
    main()
