#!/usr/bin/env python3
"""A full disk at different points of an install and of an update.

The data directory is a small tmpfs mounted in a private mount namespace
(the script runs itself again under `unshare -m`; it needs root). A filler
file leaves a chosen amount of free space, from none to just short of what
the operation needs, so the disk fills in a different step each time. Each
time "apply" must fail: refused before its first request with "Недостаточно
места" (nginx then logs no object request), or with the system's "No space
left on device" when the space goes during the run. The installed version
must still verify and start, and once the filler is gone "apply" must
finish.

    full_disk.py --action BIN --publisher BIN --key FILE --port N --work DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

MIB = 1 << 20
NO_SPACE = "No space left on device"
REFUSED = "Недостаточно места: "
POINTS = 14


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def used_bytes(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def fill(data, leave):
    """Takes all free space of the tmpfs but `leave` bytes."""
    filler = os.path.join(data, "filler")
    size = free_bytes(data) - leave
    if size > 0:
        with open(filler, "wb") as f:
            f.truncate(0)
            chunk = bytes(MIB)
            while size > 0:
                n = min(size, MIB)
                f.write(chunk[:n])
                size -= n
    return filler


def restore(data, base):
    for name in os.listdir(data):
        fl.remove(os.path.join(data, name))
    if base:
        for name in os.listdir(base):
            src = os.path.join(base, name)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(data, name), symlinks=True)
            else:
                shutil.copy2(src, os.path.join(data, name))


def case(kind, args, nginx, data, base, target, before, leave):
    """One full-disk run with `leave` bytes free; returns the error's kind."""
    restore(data, base)
    channel = fl.Channel(args.action, data)
    filler = fill(data, leave)
    started = time.time()
    failed = channel.run("apply")
    text = failed.stdout.decode().strip()
    fl.check(failed.returncode == 1, "%s with %d KiB free: apply did not fail (%s)" % (kind, leave >> 10, text))
    fl.check(NO_SPACE in text or text.startswith(REFUSED),
             "%s with %d KiB free: the error is %r" % (kind, leave >> 10, text))
    if text.startswith(REFUSED):
        fetched = [e for e in nginx.entries() if e["start"] >= started - 0.001 and "/objects/" in e["uri"]]
        fl.check(not fetched, "%s with %d KiB free: refused after %d object requests" % (kind, leave >> 10,
                                                                                         len(fetched)))
    fl.remove(filler)
    if before:
        channel.check_startable(before)
    else:
        fl.check(channel.state() is None, "%s: a failed first install wrote a state" % kind)
    done = channel.run("apply")
    fl.check(done.returncode == 0, "%s: apply after freeing space failed: %s" % (kind, done.stdout.decode()))
    channel.check_startable(target)
    return REFUSED.strip(": ") if text.startswith(REFUSED) else NO_SPACE


def inside(args):
    work = os.path.abspath(args.work)
    data = os.path.join(work, "data")
    www = os.path.join(work, "www")
    server = os.path.join(www, "updates")
    game = os.path.join(work, "game")
    fl.write_game(game, {"data/a.bin": 5 * MIB, "data/b.bin": 3 * MIB, "levels/c.bin": MIB}, args.seed)
    fl.publish(args.publisher, args.key, game, server, "1.0.0")
    signed = os.path.join(server, "stable-linux.signed")
    shutil.copy(signed, os.path.join(work, "1.0.0.signed"))
    fl.edit_game(game, args.seed + 1, rewrite=["data/b.bin"], edit=["data/a.bin"], add={"data/d.bin": 2 * MIB})
    fl.publish(args.publisher, args.key, game, server, "1.1.0")
    shutil.copy(signed, os.path.join(work, "1.1.0.signed"))
    nginx = fl.Nginx(www, os.path.join(work, "nginx"), args.port)
    try:
        # What an install and an update take when nothing is in the way.
        shutil.copy(os.path.join(work, "1.0.0.signed"), signed)
        restore(data, None)
        empty = used_bytes(data)
        channel = fl.Channel(args.action, data)
        fl.check(channel.run("apply").returncode == 0, "the first install failed")
        install_need = used_bytes(data) - empty
        base = os.path.join(work, "installed")
        shutil.copytree(data, base, symlinks=True)
        shutil.copy(os.path.join(work, "1.1.0.signed"), signed)
        before = used_bytes(data)
        fl.check(channel.run("apply").returncode == 0, "the update failed")
        update_need = used_bytes(data) - before

        shutil.copy(os.path.join(work, "1.0.0.signed"), signed)
        cases = 0
        texts = set()
        for i in range(POINTS):
            texts.add(case("install", args, nginx, data, None, "1.0.0", None, install_need * i // POINTS))
            cases += 1
        shutil.copy(os.path.join(work, "1.1.0.signed"), signed)
        for i in range(POINTS):
            texts.add(case("update", args, nginx, data, base, "1.1.0", "1.0.0", update_need * i // POINTS))
            cases += 1
        # Space for every block but not for the release record and the state
        # file at the end.
        for short in (4096, 12288):
            texts.add(case("update", args, nginx, data, base, "1.1.0", "1.0.0", update_need - short))
            cases += 1
    finally:
        nginx.close()
    print("full disk: %d runs out of space (install needs %d KiB, update %d KiB), each refused with %r, "
          "the installed version intact, apply finished after freeing space"
          % (cases, install_need >> 10, update_need >> 10, sorted(texts)), file=sys.stderr)
    return 0


def main():
    parser = argparse.ArgumentParser()
    for name in ("action", "publisher", "key", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        try:
            return inside(args)
        except fl.Failure as e:
            print("full-disk test FAILED: %s" % e, file=sys.stderr)
            return 1
    work = os.path.abspath(args.work)
    fl.remove(work)
    os.makedirs(os.path.join(work, "data"))
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("full-disk test SKIPPED: mounting a tmpfs needs root and a private mount namespace "
              "(unshare -m), not available here", file=sys.stderr)
        return 0
    script = ("mount -t tmpfs -o size=48m,mode=0755 talvenor-full %s && exec \"$@\""
              % os.path.join(work, "data"))
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", sys.executable,
                           os.path.abspath(__file__), "--inside"] + sys.argv[1:]).returncode


if __name__ == "__main__":
    sys.exit(main())
