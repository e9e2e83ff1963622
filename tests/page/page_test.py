#!/usr/bin/env python3
"""Page tests: the launcher page in WebKitGTK against a fake bridge.

usage: page_test.py PAGE_DIR OUTPUT_DIR [CASE...]
Screenshots go to OUTPUT_DIR. Exit status 0 when every case passes.
"""

import os
import signal
import sys
import traceback

# The modules beside this file are imported from the source tree, which must
# stay free of compiled caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from browser import Browser  # noqa: E402
import cases_folder  # noqa: E402
import cases_look  # noqa: E402
import cases_state  # noqa: E402
import static_checks  # noqa: E402


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    page_dir, out_dir, only = argv[1], argv[2], set(argv[3:])
    os.makedirs(out_dir, exist_ok=True)

    # ctest ends a test that runs too long with SIGTERM; turning it into an
    # exception lets the finally block below stop the browser and X server.
    def stop(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    failures = []
    for name, check in static_checks.CHECKS:
        if only and name not in only:
            continue
        try:
            check(page_dir)
            print("PASS", name)
        except AssertionError as e:
            failures.append(name)
            print("FAIL", name + ":", e)

    browser = Browser(page_dir, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake-bridge.js"))
    try:
        for name, case in cases_state.CASES + cases_folder.CASES + cases_look.CASES:
            if only and name not in only:
                continue
            try:
                browser.viewport(1040, 680)
                case(browser, out_dir)
                print("PASS", name)
            except Exception as e:  # one broken case must not hide the others
                failures.append(name)
                print("FAIL", name + ":", e)
                if not isinstance(e, AssertionError):
                    traceback.print_exc()
    finally:
        browser.close()

    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
