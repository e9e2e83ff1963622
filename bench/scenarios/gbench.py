#!/usr/bin/env python3
"""Turns Google Benchmark JSON into result rows: SCENARIO SUBJECT METRIC VALUE,
one row per repetition."""

import json
import sys

# benchmark name -> (scenario, subject, metric, how)
MICRO = {
    "BM_cut": ("cut", "cut (several positions)", "GB_s", "rate"),
    "BM_cut_scalar": ("cut", "cut_scalar (plain rule)", "GB_s", "rate"),
    "BM_memory_sum": ("cut", "memory sum (limit)", "GB_s", "rate"),
    "BM_gear_lookups": ("cut", "gear lookups alone (floor)", "GB_s", "rate"),
    "BM_digest_memory": ("digest", "digest (memory)", "GB_s", "rate"),
    "BM_verify_file": ("digest", "verify (cached file)", "GB_s", "rate"),
    "BM_openssl_dgst_file": ("digest", "openssl dgst -sha256", "GB_s", "rate"),
    "BM_sha256sum_file": ("digest", "sha256sum", "GB_s", "rate"),
    "BM_read_validate_16MiB": ("catalogue", "16 MiB catalogue", "ms", "time"),
}


def rows(kind, path):
    with open(path) as f:
        report = json.load(f)
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["run_name"].split("/")[0]
        if kind == "micro":
            if name not in MICRO:
                continue
            scenario, subject, metric, how = MICRO[name]
        else:
            files = b["run_name"].split("/")[1]
            scenario, subject, metric, how = "catalogue", f"{int(files):>6} files", "ms", "time"
            yield scenario, subject, "bytes", b["bytes"]
        if how == "rate":
            value = b["bytes_per_second"] / 1e9
        else:
            value = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        yield scenario, subject, metric, value


def main():
    for row in rows(sys.argv[1], sys.argv[2]):
        print("\t".join(str(x) for x in row))


if __name__ == "__main__":
    main()
