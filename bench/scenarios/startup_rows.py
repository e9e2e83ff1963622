#!/usr/bin/env python3
"""Result rows from the table bench/shell/startup.py prints."""

import sys


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 7:
                continue
            try:
                paint, ui_rss, _, all_rss = (float(x) for x in fields[-6:-2])
            except ValueError:
                continue
            subject = " ".join(fields[:-6])
            print(f"startup\t{subject}\tfirst_paint_ms\t{paint}")
            print(f"startup\t{subject}\tui_rss_mib\t{ui_rss}")
            print(f"startup\t{subject}\tall_rss_mib\t{all_rss}")


if __name__ == "__main__":
    main()
