#!/usr/bin/env python3
"""The bytes of the blocks of catalogue NEW that the installed OLD does not
have in the same file: what an update by this cut rule must download."""

import json
import sys

SIGNATURE = 64


def files(path):
    with open(path, "rb") as f:
        release = json.loads(f.read()[SIGNATURE:])
    return {a["path"]: a for a in release["files"]}


def blocks(asset):
    return [(c["size"], c["hash"]) if isinstance(c, dict) else (c[0], c[1]) for c in asset["chunks"]]


def main():
    old, new = files(sys.argv[1]), files(sys.argv[2])
    total = 0
    for path, asset in new.items():
        have = {h for _, h in blocks(old[path])} if path in old else set()
        total += sum(size for size, h in blocks(asset) if h not in have)
    print(total)


if __name__ == "__main__":
    main()
