#!/usr/bin/env python3
"""Kills "apply" with SIGKILL at chosen and random moments of an install and
of an update, then resumes it until the version is in place.

After every kill: state.json parses, the version that was current before
verifies and starts. After each resumed run: no object range it fetched
covers a block that lay complete in the staging files when the previous run
was killed (nginx's access log against the staging files' good prefix). At
the end: the new version verifies and starts and nothing is left behind but
the versions the state file names.

    kill.py --action BIN --publisher BIN --key FILE --port N --work DIR [--kills 50] [--seed 11]
"""

import argparse
import os
import random
import shutil
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

MIB = 1 << 20
PHASES = {
    "install": ["Подготовка", "Загружаем", "Проверяем установку"],
    "update": ["Подготовка", "Проверяем файлы", "Собираем игру", "Загружаем", "Проверяем установку"],
}
# Delays after the last progress event, which comes just before the rename
# of the staging directory, the release record and the state file.
COMMIT_DELAYS = [0.0, 0.0003, 0.001, 0.004]


def make_server(args, cache):
    """Two releases of about `--mib` MiB from a fixed seed, made once per
    size and seed: 1.0.0 and 1.1.0, whose catalogues are kept aside."""
    stamp = os.path.join(cache, "done")
    if os.path.exists(stamp):
        return
    fl.remove(cache)
    server = os.path.join(cache, "updates")
    game = os.path.join(cache, "game")
    pack = args.mib * MIB // 8
    files = {"data/pack%d.bin" % i: pack for i in range(7)}
    files["data/small.bin"] = 4096
    files["levels/map.bin"] = pack - 4096
    fl.write_game(game, files, args.seed)
    fl.publish(args.publisher, args.key, game, server, "1.0.0")
    shutil.copy(os.path.join(server, "stable-linux.signed"), os.path.join(cache, "1.0.0.signed"))
    fl.edit_game(game, args.seed + 1, rewrite=["data/pack1.bin", "data/pack4.bin"],
                 edit=["data/pack0.bin", "data/pack2.bin", "levels/map.bin"], remove=["data/pack6.bin"],
                 add={"data/extra.bin": pack // 2})
    fl.publish(args.publisher, args.key, game, server, "1.1.0")
    shutil.copy(os.path.join(server, "stable-linux.signed"), os.path.join(cache, "1.1.0.signed"))
    shutil.rmtree(game)
    open(stamp, "w").close()


def schedule(kind, kills, rng):
    """The kill triggers of one scenario, in order: one at each phase's first
    event, then random byte counts and random times, then the commit point."""
    triggers = [("phase", p) for p in PHASES[kind]]
    commits = [("commit", d) for d in COMMIT_DELAYS]
    left = max(kills - len(triggers) - len(commits), 0)
    at_bytes = sorted(rng.random() for _ in range(left - left // 3))
    at_times = [rng.uniform(0.02, 0.5) for _ in range(left // 3)]
    randoms = [("done", f) for f in at_bytes]
    for t in at_times:
        randoms.insert(rng.randrange(len(randoms) + 1), ("time", t))
    triggers = triggers[:1] + randoms[: len(randoms) // 2] + triggers[1:] + randoms[len(randoms) // 2:]
    return (triggers + commits)[: max(kills, 0)]


def run_once(channel, trigger):
    """One "apply", killed when `trigger` fires. Returns (killed, start time,
    stdout of a finished run)."""
    start = time.time()
    proc = channel.spawn("apply")
    killed = threading.Event()

    def kill():
        if proc.poll() is None:
            killed.set()
            proc.send_signal(signal.SIGKILL)

    timer = None
    if trigger and trigger[0] == "time":
        timer = threading.Timer(trigger[1], kill)
        timer.start()
    verifying = 0
    for line in proc.stderr:
        if not trigger or killed.is_set():
            continue
        event = fl.json.loads(line)
        progress = event["payload"]
        kind, value = trigger
        if kind == "phase" and progress["phase"] == value:
            kill()
        elif kind == "done" and progress["total"] and progress["done"] >= value * progress["total"]:
            kill()
        elif kind == "commit" and progress["phase"] == "Проверяем установку":
            verifying += 1
            if verifying == 2:
                until = time.perf_counter() + value
                while time.perf_counter() < until:
                    pass
                kill()
    out = proc.stdout.read()
    proc.wait()
    if timer:
        timer.cancel()
    if not killed.is_set() and proc.returncode != 0:
        raise fl.Failure("apply failed: %s" % out.decode().strip())
    return killed.is_set(), start, out


def leftovers(channel, state):
    """Entries of the channel directory that no state names."""
    keep = {"state.json", "update.lock", "staging.sha256"}
    for name in (state["current"], state["previous"]):
        if name:
            keep |= {name, name + ".json"}
    # A kill inside the atomic writer leaves its temporary file behind.
    return sorted(n for n in set(os.listdir(channel.dir)) - keep if not n.startswith(".tmp"))


def scenario(kind, channel, nginx, target, before, triggers, totals):
    """Runs "apply" with each trigger in turn, then to the end."""
    with open(os.path.join(nginx_root(nginx), "updates", "stable-linux.signed"), "rb") as f:
        release = fl.json.loads(f.read()[64:])
    good = []
    last = None
    index = 0
    while True:
        trigger = triggers[index] if index < len(triggers) else None
        index += 1
        killed, start, _ = run_once(channel, trigger)
        fetched = fl.fetched_ranges([e for e in nginx.entries() if e["start"] >= start - 0.001])
        totals["fetched"] += sum(b - a for _, a, b in fetched)
        bad = fl.overlaps(good, fetched)
        fl.check(not bad, "%s: the run after the kill at %r fetched %d blocks that were complete on disk, "
                 "first %r" % (kind, last, len(bad), bad[:1]))
        state = channel.state()
        committed = state is not None and state["current"] == target
        if killed:
            totals["kills"] += 1
            totals["by_kind"][trigger[0]] = totals["by_kind"].get(trigger[0], 0) + 1
            if before:
                if committed:
                    channel.check_startable(target)
                else:
                    channel.check_startable(before)
            else:
                fl.check(state is None or committed, "%s: state.json names %r before the install ended"
                         % (kind, state))
            last = (trigger, sorted(os.listdir(channel.dir)))
            # What the next run must not fetch again.
            good = []
            for place in ("." + target + ".partial", target):
                path = os.path.join(channel.dir, place)
                if os.path.isdir(path) and not (state and path.endswith("/" + target) and committed):
                    good += fl.good_ranges(release, path)
            totals["good_bytes"] = max(totals["good_bytes"], sum(b - a for _, a, b in good))
        if committed:
            break
        fl.check(killed, "%s: apply ended without installing %s" % (kind, target))
    channel.check_startable(target)
    state = channel.state()
    fl.check(state["previous"] == before, "%s: previous is %r, not %r" % (kind, state["previous"], before))
    rest = leftovers(channel, state)
    fl.check(not rest, "%s: left in the channel directory: %r" % (kind, rest))


NGINX_ROOTS = {}


def nginx_root(nginx):
    return NGINX_ROOTS[id(nginx)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--action", required=True)
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--mib", type=int, default=200)
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    cache = os.path.join(work, "server-%d-%d" % (args.mib, args.seed))
    make_server(args, cache)
    www = os.path.join(work, "www")
    fl.remove(www)
    os.makedirs(www)
    os.symlink(os.path.join(cache, "updates"), os.path.join(www, "updates"))
    nginx = fl.Nginx(www, os.path.join(work, "nginx"), args.port)
    NGINX_ROOTS[id(nginx)] = www
    signed = os.path.join(cache, "updates", "stable-linux.signed")
    rng = random.Random(args.seed)
    totals = {"kills": 0, "fetched": 0, "good_bytes": 0, "by_kind": {}, "rounds": 0}
    began = time.time()
    try:
        # Rounds of one install and one update, each with half the kills,
        # until the kills asked for have happened.
        while totals["kills"] < args.kills:
            left = args.kills - totals["kills"]
            per = min(max(left // 2, 1), 25)
            data = os.path.join(work, "data")
            fl.remove(data)
            channel = fl.Channel(args.action, data)
            shutil.copy(os.path.join(cache, "1.0.0.signed"), signed)
            scenario("install", channel, nginx, "1.0.0", None, schedule("install", per, rng), totals)
            left = args.kills - totals["kills"]
            shutil.copy(os.path.join(cache, "1.1.0.signed"), signed)
            scenario("update", channel, nginx, "1.1.0", "1.0.0", schedule("update", min(max(left, 1), 25), rng),
                     totals)
            totals["rounds"] += 1
    except fl.Failure as e:
        print("kill test FAILED after %d kills: %s" % (totals["kills"], e), file=sys.stderr)
        return 1
    finally:
        nginx.close()
    kinds = ", ".join("%s %d" % kv for kv in sorted(totals["by_kind"].items()))
    print("kills survived: %d in %d rounds of an install and an update of %d MiB (%s); "
          "blocks fetched again after a kill: 0; fetched %d MiB in all; %.0f s"
          % (totals["kills"], totals["rounds"], args.mib, kinds, totals["fetched"] // MIB, time.time() - began),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
