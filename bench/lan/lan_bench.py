#!/usr/bin/env python3
"""The LAN party as a benchmark: six hosts install a release of SIZE MiB
from a release server behind one 20 MB/s line with a 50 ms round trip, one
after another and all at once, with the setting "Получать и раздавать" and,
for reference, with it off (the server alone). Prints per run the bytes the
release server sent against the game's size and the time against the same
run from the server alone.

  lan_bench.py --action A --publisher P --key K --port N --proxy X --work DIR [--size MiB]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "lan"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "faults"))
import faultlib  # noqa: E402
import party  # noqa: E402

HOSTS = 6


class Bench(party.Party):
    def reset(self):
        for proc in self.sharers:
            proc.kill()
            proc.wait()
        self.sharers = []
        for host in range(HOSTS):
            faultlib.remove(self.home(host))
            os.makedirs(self.home(host))

    def install(self, hosts, mode):
        """Installs on `hosts` at once; checks every reply."""
        procs = [subprocess.Popen(self.action(h, ["--lan", mode, "apply", "stable"]), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) for h in hosts]
        for h, proc in zip(hosts, procs):
            out, _ = proc.communicate(timeout=3600)
            faultlib.check(proc.returncode == 0, "host %d: %s" % (h + 1, out.decode().strip()))

    def measure(self, name, mode, together):
        self.reset()
        sent = self.server_bytes()
        started = time.monotonic()
        if together:
            self.install(range(HOSTS), mode)
        else:
            for host in range(HOSTS):
                self.install([host], mode)
                if mode == "share":
                    self.sharers.append(self.serve(host))
        seconds = time.monotonic() - started
        for host in range(HOSTS):
            verified = subprocess.run(self.action(host, ["verify", "stable"]), capture_output=True)
            faultlib.check(verified.returncode == 0, "%s: host %d does not verify" % (name, host + 1))
        return self.server_bytes() - sent, seconds

    def bench(self, size):
        game = os.path.join(self.work, "game")
        files = {"data/pack%02d.pak" % i: (size << 20) // 16 for i in range(16)}
        faultlib.write_game(game, files, 11)
        faultlib.publish(self.args.publisher, self.args.key, game, self.server_dir, "1.0.0")
        faultlib.remove(game)
        release = faultlib.catalogue(os.path.join(self.server_dir, "stable-linux.signed"))
        total = sum(a["size"] for a in release["files"])
        self.sharers = []
        rows = []
        for order, together in (("one after another", False), ("all at once", True)):
            alone_sent, alone_time = self.measure("server alone, " + order, "off", together)
            sent, seconds = self.measure("peers, " + order, "share", together)
            rows.append((order, sent / total, alone_sent / total, seconds, alone_time))
        self.reset()
        for order, ratio, alone_ratio, seconds, alone_time in rows:
            print("lan: six hosts, %s, %d MiB: the release server sent %.2f× the game (server alone %.2f×); "
                  "%.0f s against %.0f s from the server alone (%.2f×)"
                  % (order, total >> 20, ratio, alone_ratio, seconds, alone_time, seconds / alone_time), flush=True)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--action", "--publisher", "--key", "--proxy", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--size", type=int, default=512)
    args = parser.parse_args()
    for name in ("action", "publisher", "key", "proxy"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    args.hosts = HOSTS
    rig = Bench(args)
    try:
        rig.bench(args.size)
    except faultlib.Failure as failure:
        print("lan: FAILED:", failure, file=sys.stderr)
        return 1
    finally:
        rig.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
