"""Shared pieces of the fault drivers: game data from a fixed seed, releases
published with talvenor-publish, nginx on 127.0.0.1 serving them under
"/updates/" with a timed access log, and the checks that every driver makes
on a channel directory."""

import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "nginx"))
import serve  # noqa: E402  (the nginx configuration shared by tests, benchmarks and the demo)

GAME = "talvenor.x86_64"
CHANNEL = "stable"
APP_ID = "org.talvenor.Launcher"

# The game writes the directory it was started in to the file named by this
# variable, so a check can tell which version started.
GAME_SCRIPT = b'#!/bin/sh\nprintf "%s\\n" "$PWD" >> "$TALVENOR_FAULTS_STARTED"\n'


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def write_game(directory, files, seed):
    """A game of `files` (name -> size) with bytes from `seed`."""
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(seed)
    with open(os.path.join(directory, GAME), "wb") as f:
        f.write(GAME_SCRIPT)
    for name, size in sorted(files.items()):
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 24)
                f.write(rng.randbytes(n))
                left -= n


def edit_game(directory, seed, rewrite=(), edit=(), remove=(), add=None):
    """Changes a copy of a game: files in `rewrite` get fresh bytes, files in
    `edit` get a fresh 3 MiB in their middle, `remove` go, `add` are new."""
    rng = random.Random(seed)
    for name in rewrite:
        path = os.path.join(directory, name)
        size = os.path.getsize(path)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
    for name in edit:
        path = os.path.join(directory, name)
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.seek(size // 2)
            f.write(rng.randbytes(3 << 20))
    for name in remove:
        os.remove(os.path.join(directory, name))
    if add:
        write_game_files(directory, add, rng)


def write_game_files(directory, files, rng):
    for name, size in sorted(files.items()):
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))


def publish(publisher, key, game, server, version):
    subprocess.run([publisher, "release", "--key", key, "--game", game, "--server", server,
                    "--version", version, "--channel", CHANNEL, "--title", "Выпуск " + version,
                    "--notes", "Проверка сбоев", "--quiet"], check=True, stdout=subprocess.DEVNULL)


def catalogue(signed_path):
    with open(signed_path, "rb") as f:
        return json.loads(f.read()[64:])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving `root`/updates as "/updates/" on `port`, configured by
    tools/nginx/serve.py; its access log gives each request's start time, so
    requests of a killed run and of the run after it are told apart even
    when nginx logs them late."""

    def __init__(self, root, prefix, port):
        self.log = os.path.join(prefix, "access.log")
        self.proc = serve.start(prefix, root, port)

    def entries(self):
        return serve.read_log(self.log)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Channel:
    """One isolated data directory and the talvenor-action that works on it."""

    def __init__(self, action, data_home):
        self.action = action
        self.data_home = data_home
        self.dir = os.path.join(data_home, APP_ID, "games", CHANNEL)
        self.started = os.path.join(data_home, "started.txt")
        os.makedirs(data_home, exist_ok=True)

    def env(self):
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = self.data_home
        env["HOME"] = self.data_home
        env["TALVENOR_FAULTS_STARTED"] = self.started
        return env

    def run(self, op, extra_env=None, timeout=300):
        env = self.env()
        env.update(extra_env or {})
        return subprocess.run([self.action, op, CHANNEL], env=env, capture_output=True, timeout=timeout)

    def spawn(self, op, extra_env=None):
        env = self.env()
        env.update(extra_env or {})
        return subprocess.Popen([self.action, op, CHANNEL], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def state(self):
        """The parsed state file, None when there is none; a torn or
        malformed file is a failure."""
        path = os.path.join(self.dir, "state.json")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            text = f.read()
        try:
            state = json.loads(text)
        except ValueError as e:
            raise Failure("state.json does not parse (%s): %r" % (e, text[:200]))
        check(isinstance(state, dict) and set(state) == {"current", "previous", "newest"},
              "state.json has other keys: %r" % text)
        return state

    def check_startable(self, expected):
        """The version `expected` is current, verifies and starts."""
        state = self.state()
        check(state is not None and state["current"] == expected,
              "current is %r, not %r" % (state and state["current"], expected))
        verified = self.run("verify")
        check(verified.returncode == 0, "verify of %s failed: %s" % (expected, verified.stdout.decode().strip()))
        if os.path.exists(self.started):
            os.remove(self.started)
        played = self.run("play")
        check(played.returncode == 0, "play of %s failed: %s" % (expected, played.stdout.decode().strip()))
        with open(self.started) as f:
            where = f.read().strip()
        check(where == os.path.join(self.dir, expected), "the game started in %s" % where)


def good_ranges(release, directory):
    """The object byte ranges of the blocks that lie complete at the start of
    each of the release's files in `directory`: (object hash, from, to)."""
    ranges = []
    for asset in release["files"]:
        path = os.path.join(directory, asset["path"])
        if not os.path.exists(path):
            continue
        offsets = []
        with open(path, "rb") as f:
            at = 0
            for block in asset["chunks"]:
                data = f.read(block["size"])
                if len(data) != block["size"] or hashlib.sha256(data).hexdigest() != block["hash"]:
                    break
                offsets.append((at, at + block["size"]))
                at += block["size"]
        starts = []
        at = 0
        for obj in asset["objects"]:
            starts.append((at, at + obj["size"], obj["hash"]))
            at += obj["size"]
        for first, last in offsets:
            for ostart, oend, ohash in starts:
                if ostart <= first and last <= oend:
                    ranges.append((ohash, first - ostart, last - ostart))
    return ranges


def fetched_ranges(entries):
    """(object hash, from, to) of each object request in `entries`, `to`
    excluded; whole-object requests give to=None."""
    out = []
    for e in entries:
        if "/objects/" not in e["uri"]:
            continue
        h = e["uri"].rsplit("/", 1)[1]
        r = e["range"]
        if r.startswith("bytes="):
            a, b = r[6:].split("-")
            first = int(a)
            out.append((h, first, min(int(b) + 1, first + e["sent"])))
        else:
            out.append((h, 0, e["sent"]))
    return out


def overlaps(good, fetched):
    """Pairs of a fetched range and a good block it covers."""
    by_object = {}
    for h, a, b in good:
        by_object.setdefault(h, []).append((a, b))
    bad = []
    for h, a, b in fetched:
        for ga, gb in by_object.get(h, ()):
            if a < gb and ga < b:
                bad.append(((h, a, b), (ga, gb)))
    return bad


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def setting_port(taken=()):
    """A free port for a build setting, below the range the kernel hands out
    to bind(0) and to outgoing connections: the build takes minutes, and in
    that time another test's server or any client could take a port from
    that range."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low > 10001:
        rng = random.Random()
        for _ in range(1000):
            port = rng.randrange(10000, low)
            if port not in taken and is_free(port):
                return port
    while True:
        port = free_port()
        if port not in taken:
            return port


def stored_port(path, taken=()):
    """The port kept in `path` when nothing listens on it and no other
    setting has it, else a fresh one, kept for the next run: the port is a
    build setting, so it should change only when it must."""
    try:
        with open(path) as f:
            port = int(f.read())
    except (OSError, ValueError):
        port = 0
    if not port or port in taken or not is_free(port):
        port = setting_port(taken)
        with open(path, "w") as f:
            f.write("%d\n" % port)
    return port


if __name__ == "__main__":
    print(stored_port(sys.argv[1], {int(port) for port in sys.argv[2:]}))
