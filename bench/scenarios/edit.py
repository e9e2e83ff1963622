#!/usr/bin/env python3
"""Writes NEW as OLD with edits placed by a fixed seed.

Default: 20 rewrites of 4 KiB and one insertion of 1 MiB, spread over the
file. With --overwrite N: N bytes rewritten in the middle of the file.
"""

import argparse
import random

PIECE = 8 << 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--overwrite", type=int)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("seed", type=int)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    with open(args.old, "rb") as source:
        data_size = source.seek(0, 2)
    # (offset, bytes removed, bytes written) in file order
    edits = []
    if args.overwrite:
        edits.append((data_size // 2, args.overwrite, rng.randbytes(args.overwrite)))
    else:
        offsets = sorted(rng.randrange(0, data_size - 4096) // 4096 * 4096 for _ in range(20))
        edits = [(o, 4096, rng.randbytes(4096)) for o in offsets]
        insertion = rng.randrange(0, data_size)
        edits.append((insertion, 0, rng.randbytes(1 << 20)))
        edits.sort(key=lambda e: e[0])
    with open(args.old, "rb") as source, open(args.new, "wb") as out:
        at = 0
        for offset, removed, written in edits:
            offset = max(offset, at)
            copy(source, out, offset - at)
            out.write(written)
            source.seek(removed, 1)
            at = offset + removed
        copy(source, out, data_size - at)


def copy(source, out, count):
    while count > 0:
        piece = source.read(min(PIECE, count))
        out.write(piece)
        count -= len(piece)


if __name__ == "__main__":
    main()
