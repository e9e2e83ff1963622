"""The long-link tables of report.py (scenario 9 of bench/run.sh) and the
data files of link.gp, from the medians of the result rows.

Rows are keyed "link-install/SIZE/RTT/CAP" and "link-update/SIZE/RTT/CAP"
(plain HTTP) or "link-install-https/..." and "link-update-https/..." (HTTPS
from an nginx offering HTTP/2): the release's size in MiB, the round trip in
ms and the per-connection cap in bytes a second (0 for none).
"""

import os

MB = 1e6
MiB = 1 << 20
INSTALL_PEERS = (("talvenor-action", "talvenor-action apply"), ("aria2c", "aria2c, 8 connections"),
                 ("curl", "curl, 1 connection"))
# The kinds of rows with the words of their tables' titles.
PROTOCOLS = (("", "plain HTTP/1.1"), ("-https", "HTTPS, nginx offering HTTP/2 and TLS 1.3"))
UPDATE_PEERS = (("talvenor-action", "talvenor-action apply"), ("zsync", "zsync -i"),
                ("casync", "casync extract --seed"))


def keys(med, kind):
    """(size, rtt, cap) of every row of KIND, ordered by size, cap, round trip."""
    found = set()
    for scenario, _, _ in med:
        parts = scenario.split("/")
        if parts[0] == f"link-{kind}" and len(parts) == 4:
            found.add(tuple(int(p) for p in parts[1:]))
    return sorted(found, key=lambda k: (k[0], k[2], k[1]))


def cap_text(cap):
    return "none" if cap == 0 else f"{cap / MB:g} MB/s"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else ""


def seconds(v):
    return "" if v is None else f"{v:.2f}"


def getter(med):
    """get(scenario, subject, metric): one median, None when not measured."""
    return lambda scenario, subject, metric: med.get((scenario, subject, metric))


def count_cell(v):
    return "" if v is None else f"{v:.0f}"


def tables(med, count):
    """The Markdown of the long-link tables, or "" when the scenario did not run."""
    out = []
    for suffix, words in PROTOCOLS:
        out += install_table(med, count, suffix, words)
    for suffix, words in PROTOCOLS:
        out += update_table(med, count, suffix, words)
    ceiling = [med.get(("link-ceiling", subject, f"GB_s_{n}")) for subject in ("direct", "through the proxy")
               for n in (1, 8)]
    if all(v is not None for v in ceiling):
        out += ["", f"The proxy's own ceiling (curl of the largest file, the proxy at no delay and no cap): "
                f"{ceiling[2]:.2f} GB/s on one connection ({ratio(ceiling[2], ceiling[0])} of direct, "
                f"{ceiling[0]:.2f} GB/s), {ceiling[3]:.2f} GB/s on eight at once "
                f"({ratio(ceiling[3], ceiling[1])} of direct, {ceiling[1]:.2f} GB/s)."]
    return "\n".join(out)


def install_table(med, count, suffix, words):
    installs = keys(med, "install" + suffix)
    if not installs:
        return []
    get = getter(med)
    https = bool(suffix)
    out = ["", f"**9 long link, fresh install, {words}** (seconds; through talvenor-link-proxy: half the round "
           "trip of delay each way, the cap on each connection; the peers download the same objects and then run "
           "`sync` and `openssl dgst -sha256` on them, the download alone in brackets; conn. = the launcher's most "
           "connections open at once, req. = requests nginx logged"
           + ("; spread = object requests on the busiest and the idlest connection, resumed = connections that "
              "resumed the catalogue's TLS session; RSS = the launcher's peak resident size" if https else "")
           + ")", ""]
    if https:
        out += ["| release | round trip | cap | talvenor-action | conn. | req. | spread | resumed | RSS MiB "
                "| aria2c, 8 connections | of aria2c | target | runs |",
                "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---|---:|"]
    else:
        out += ["| release | round trip | cap | talvenor-action | conn. | req. | aria2c, 8 connections "
                "| curl, 1 connection | of aria2c | of curl | target | runs |",
                "|---|---:|---|---:|---:|---:|---:|---:|---|---|---|---:|"]
    for size, rtt, cap in installs:
        s = f"link-install{suffix}/{size}/{rtt}/{cap}"
        ours = get(s, "talvenor-action", "wall_s")
        aria = get(s, "aria2c", "wall_s")
        curl = get(s, "curl", "wall_s")
        objects = get(s, "objects", "count")
        conn = count_cell(get(s, "talvenor-action", "connections"))
        requests = count_cell(get(s, "talvenor-action", "requests"))
        release = f"{size} MiB, {objects:.0f} objects" if objects else f"{size} MiB"
        peers = {p: f"{seconds(get(s, p, 'wall_s'))} ({seconds(get(s, p, 'download_s'))})" for p in ("aria2c", "curl")}
        runs = count.get((s, "talvenor-action", "wall_s"), "")
        if https:
            spread = (f"{count_cell(get(s, 'talvenor-action', 'most_per_connection'))}–"
                      f"{count_cell(get(s, 'talvenor-action', 'fewest_per_connection'))}")
            resumed = (f"{count_cell(get(s, 'talvenor-action', 'resumed_connections'))} of "
                       f"{count_cell(get(s, 'talvenor-action', 'object_connections'))}")
            rss = get(s, "talvenor-action", "peak_rss_kib")
            out.append(f"| {release} | {rtt} ms | {cap_text(cap)} | {seconds(ours)} | {conn} | {requests} | "
                       f"{spread} | {resumed} | {'' if rss is None else f'{rss / 1024:.1f}'} | {peers['aria2c']} | "
                       f"{ratio(ours, aria)} | ≤ 1.0 of aria2c | {runs} |")
        else:
            out.append(f"| {release} | {rtt} ms | {cap_text(cap)} | {seconds(ours)} | {conn} | {requests} | "
                       f"{peers['aria2c']} | {peers['curl']} | {ratio(ours, aria)} | "
                       f"{ratio(ours, curl)} | ≤ 1.1 of aria2c | {runs} |")
    return out


def update_table(med, count, suffix, words):
    updates = keys(med, "update" + suffix)
    if not updates:
        return []
    get = getter(med)
    size = updates[0][0]
    new_blocks = get(f"link-update/{size}", "new blocks (cut rule)", "block_bytes")
    tunnel = (" zsync and casync go through socat, which speaks TLS to the proxy for them." if suffix else "")
    out = ["", f"**9 long link, update, {words}** of the {size} MiB release: 20 rewrites of 4 KiB and one "
           f"insertion of 1 MiB in its {size // 2} MiB file, nothing else (new blocks by the cut rule: "
           f"{new_blocks / MB:.2f} MB). zsync fetches only that file, as an updater that knew which file "
           "changed would; casync extracts the whole new tree over the installed one." + tunnel
           + " Seconds, with the requests nginx logged in brackets.", "",
           "| round trip | cap | talvenor-action | block MB | conn. | zsync | casync | of zsync | of casync "
           "| target | runs |",
           "|---:|---|---:|---:|---:|---:|---:|---|---|---|---:|"]
    for size, rtt, cap in updates:
        s = f"link-update{suffix}/{size}/{rtt}/{cap}"
        walls = {p: get(s, p, "wall_s") for p, _ in UPDATE_PEERS}
        cells = {p: f"{seconds(walls[p])} ({count_cell(get(s, p, 'requests'))})" for p, _ in UPDATE_PEERS}
        blocks = get(s, "talvenor-action", "block_bytes")
        block_cell = "" if blocks is None else f"{blocks / MB:.2f}"
        if blocks is not None and blocks != new_blocks:
            block_cell += f" ({ratio(blocks, new_blocks)} of new)"
        conn = count_cell(get(s, "talvenor-action", "connections"))
        target = "≤ 1.0 of zsync; block MB = new" if rtt == 100 else "block MB = new"
        out.append(f"| {rtt} ms | {cap_text(cap)} | {cells['talvenor-action']} | {block_cell} | {conn} | "
                   f"{cells['zsync']} | {cells['casync']} | {ratio(walls['talvenor-action'], walls['zsync'])} | "
                   f"{ratio(walls['talvenor-action'], walls['casync'])} | {target} | "
                   f"{count.get((s, 'talvenor-action', 'wall_s'), '')} |")
    return out


def plot_files(med, directory):
    """Writes one data file per panel of link.gp into DIRECTORY and returns
    the gnuplot settings that name them, or None when there is nothing to
    plot. A panel is one release and one cap: time against round trip, one
    line per subject."""
    panels = []
    caps = sorted({k[2] for kind in ("install", "update") for k in keys(med, kind)})
    columns = []
    for kind, peers in (("install", INSTALL_PEERS), ("update", UPDATE_PEERS)):
        for size in sorted({k[0] for k in keys(med, kind)}):
            columns.append((kind, size, peers))
    for cap in caps:
        for kind, size, peers in columns:
            rows = [k for k in keys(med, kind) if k[0] == size and k[2] == cap]
            name = f"link-{kind}-{size}-{cap}"
            what = "fresh install" if kind == "install" else "update"
            title = f"{what}, {size} MiB, " + ("no cap" if cap == 0 else f"cap {cap_text(cap)} per connection")
            with open(os.path.join(directory, name + ".tsv"), "w") as f:
                f.write(f"# {title}\n")
                f.write("round_trip_ms\t" + "\t".join(label for _, label in peers) + "\n")
                for _, rtt, _ in sorted(rows, key=lambda k: k[1]):
                    s = f"link-{kind}/{size}/{rtt}/{cap}"
                    values = [med.get((s, p, "wall_s")) for p, _ in peers]
                    f.write(f"{rtt}\t" + "\t".join("NaN" if v is None else f"{v:.3f}" for v in values) + "\n")
            panels.append(name)
    if not panels:
        return None
    return f"rows={len(caps)}; cols={len(columns)}; panels='{' '.join(panels)}'"
