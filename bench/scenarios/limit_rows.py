"""The download-limit table of report.py (scenario 10 of bench/run.sh): the
rate achieved against the rate set, from rows keyed "limit", subject
"RATE/REQUESTS" (RATE in MiB/s or "none")."""

MiB = 1 << 20


def table(med, count):
    """The Markdown of the table, or "" when the scenario did not run."""
    rows = []
    for scenario, subject, metric in med:
        if scenario == "limit" and metric == "B_s":
            rate, requests = subject.split("/")
            rows.append((rate == "none", float(rate) if rate != "none" else 0.0, int(requests), subject))
    if not rows:
        return ""
    seconds = med.get(("limit", "window", "seconds"), 10)
    out = ["", "**10 download limit**: fresh install with `talvenor-action --limit` from nginx on 127.0.0.1, "
           f"of a release that takes about {seconds:.0f} s at the set rate (the largest for no limit); the rate is the "
           "bytes downloaded over the time from the start to the progress event that shows them all",
           "", "| set rate | requests in flight | achieved MiB/s | of set | target | runs |",
           "|---|---:|---:|---|---|---:|"]
    for unlimited, rate, requests, subject in sorted(rows):
        achieved = med[("limit", subject, "B_s")] / MiB
        runs = count.get(("limit", subject, "B_s"), "")
        if unlimited:
            out.append(f"| none | {requests} | {achieved:.1f} |  | untouched | {runs} |")
        else:
            out.append(f"| {rate:g} MiB/s | {requests} | {achieved:.2f} | {achieved / rate:.2f} | 0.90 to 1.10 "
                       f"| {runs} |")
    return "\n".join(out)
