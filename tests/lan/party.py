#!/usr/bin/env python3
"""A LAN party on this machine: launcher hosts in network namespaces on one
bridge (itself in a namespace of its own, so nothing touches the machine's
network), each with its own D-Bus and avahi-daemon in a mount namespace of
its own, and one release server behind the userspace link proxy (20 MB/s,
50 ms round trip). The hosts reach it at 127.0.0.1, as the launcher's build
setting says, through a relay that listens in each host's namespace and
connects in this one.

  party.py --action A --publisher P --key K --port N --proxy X --work DIR

Cases: the first host installs from the server and the others from the
network; a sharer that leaves mid-transfer; peers that serve wrong bytes,
trickle, never stop sending or announce a version they lack; a host with
the setting off, which neither announces, serves nor asks. After each
installation the game verifies and nothing outside that channel directory
has changed."""

import argparse
import asyncio
import ctypes
import hashlib
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "faults"))
import faultlib  # noqa: E402

CLONE_NEWNET = 0x40000000
# Namespaces are named by the process, so that parties of several checkouts
# on one machine never meet.
PREFIX = "tvlan%d" % os.getpid()
SERVICE = "_talvenor-blocks._tcp"
# The release server's line, in bytes a second.
RATE = 20e6
AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
"""


def say(*args):
    print("lan:", *args, file=sys.stderr, flush=True)


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True)


def setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


class Network:
    """The bridge and the hosts; host i has 10.77.0.i on its link eth0."""

    def __init__(self, count, work):
        self.work = work
        self.names = ["%s-h%d" % (PREFIX, i) for i in range(1, count + 1)]
        self.holders = []
        self.bridge = PREFIX + "-br"
        self.close()
        conf = os.path.join(work, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF)
        ip("netns", "add", self.bridge)
        ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
        ip("-n", self.bridge, "link", "set", "br0", "up")
        for i, name in enumerate(self.names, 1):
            ip("netns", "add", name)
            ip("-n", self.bridge, "link", "add", "v%d" % i, "type", "veth", "peer", "name", "eth0", "netns", name)
            ip("-n", self.bridge, "link", "set", "v%d" % i, "master", "br0", "up")
            ip("-n", name, "addr", "add", "10.77.0.%d/24" % i, "dev", "eth0")
            ip("-n", name, "link", "set", "eth0", "up")
            ip("-n", name, "link", "set", "lo", "up")
            # The host's own /run keeps its bus and daemon apart from the others'.
            script = ("hostname %s && mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon && "
                      "dbus-daemon --system --fork && avahi-daemon -D --no-chroot --no-drop-root -f %s && "
                      "echo ready && exec sleep 100000") % (name, conf)
            holder = subprocess.Popen(["ip", "netns", "exec", name, "unshare", "-m", "-u", "--propagation",
                                       "private", "sh", "-c", script], stdout=subprocess.PIPE)
            faultlib.check(holder.stdout.readline().strip() == b"ready", "host %s did not start" % name)
            self.holders.append(holder)

    def cmd(self, host, argv):
        return ["nsenter", "-t", str(self.holders[host].pid), "-m", "-n", "-u"] + argv

    def address(self, host):
        return "10.77.0.%d" % (host + 1)

    def browse(self, host):
        """The services host `host` sees: (address, port, txt) each."""
        out = subprocess.run(self.cmd(host, ["avahi-browse", "-rpt", SERVICE]), capture_output=True, timeout=30)
        found = []
        for line in out.stdout.decode().splitlines():
            parts = line.split(";")
            if parts[0] == "=" and len(parts) >= 10:
                found.append((parts[7], int(parts[8]), parts[9]))
        return found

    def close(self):
        for host, holder in enumerate(self.holders):
            # The daemons left their holder behind when they forked.
            for pidfile in ("/run/avahi-daemon/pid", "/run/dbus/pid"):
                out = subprocess.run(self.cmd(host, ["cat", pidfile]), capture_output=True)
                if out.returncode == 0 and out.stdout.strip().isdigit():
                    try:
                        os.kill(int(out.stdout), signal.SIGTERM)
                    except ProcessLookupError:
                        pass
            holder.kill()
            holder.wait()
        self.holders = []
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True).stdout.decode()
        for line in listed.splitlines():
            name = line.split()[0] if line.strip() else ""
            if name.startswith(PREFIX + "-"):
                subprocess.run(["ip", "netns", "del", name])


def relay(args):
    """Listens on 127.0.0.1:PORT in each host's namespace and carries every
    connection to 127.0.0.1:TO in this one, the answers of all of them
    together at most RATE bytes a second: the release server's one line."""
    home = "/proc/self/ns/net"
    home_fd = os.open(home, os.O_RDONLY)
    listeners = []
    for name in args.hosts:
        setns("/run/netns/" + name)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", args.port))
        s.listen(64)
        s.setblocking(False)
        listeners.append(s)
        setns("/proc/%d/fd/%d" % (os.getpid(), home_fd))

    line = {"free": 0.0}

    async def pipe(reader, writer, paced):
        try:
            while data := await reader.read(1 << 16):
                if paced and args.rate:
                    now = time.monotonic()
                    start = max(now, line["free"])
                    line["free"] = start + len(data) / args.rate
                    await asyncio.sleep(start - now)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def carry(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", args.to)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, up_writer, False), pipe(up_reader, writer, True))

    async def main():
        for s in listeners:
            await asyncio.start_server(carry, sock=s)
        print("ready", flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())


def block_map(channel_dir):
    """hash -> (path, offset, size) of the current version's blocks."""
    state = json.load(open(os.path.join(channel_dir, "state.json")))
    name = state["current"]
    release = json.load(open(os.path.join(channel_dir, name + ".json")))
    blocks = {}
    for asset in release["files"]:
        offset = 0
        for chunk in asset["chunks"]:
            blocks[chunk["hash"]] = (os.path.join(channel_dir, name, asset["path"]), offset, chunk["size"])
            offset += chunk["size"]
    return blocks


def peer(args):
    """A hostile block server of one kind, on 10.77.0.x:PORT of its host."""
    blocks = block_map(args.blocks)
    log = open(args.log, "a")
    log.flush()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            log.write(self.path + "\n")
            log.flush()
            found = blocks.get(self.path.rsplit("/", 1)[-1])
            if args.kind == "lacks" or not found:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path, offset, size = found
            with open(path, "rb") as f:
                f.seek(offset)
                data = f.read(size)
            try:
                if args.kind == "wrong":
                    data = bytes([data[0] ^ 1]) + data[1:]
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                elif args.kind == "trickle":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    for at in range(0, len(data), 64):
                        self.wfile.write(data[at:at + 64])
                        self.wfile.flush()
                        time.sleep(0.2)
                elif args.kind == "endless":
                    # The block's bytes are garbled, and they never end.
                    self.send_response(200)
                    self.end_headers()
                    self.close_connection = True
                    junk = b"\x5a" * 65536
                    while True:
                        self.wfile.write(junk)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    server = http.server.ThreadingHTTPServer(("0.0.0.0", args.port), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()


class Party:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        faultlib.remove(self.work)
        os.makedirs(self.work)
        self.net = Network(args.hosts, self.work)
        self.procs = []
        # Names the homes of one round of installations.
        self.tag = ""
        self.server_dir = os.path.join(self.work, "www", "updates")
        os.makedirs(self.server_dir)
        nginx_port = faultlib.free_port()
        self.nginx = faultlib.Nginx(os.path.dirname(self.server_dir), os.path.join(self.work, "nginx"), nginx_port)
        proxy_port = faultlib.free_port()
        # The proxy gives the link its round trip, the relay its rate.
        self.proxy = self.spawn([args.proxy, "--listen", str(proxy_port), "--to", str(nginx_port), "--delay-ms", "25"],
                                "ready")
        self.spawn([sys.executable, __file__, "relay", "--port", str(args.port), "--to", str(proxy_port),
                    "--rate", str(RATE), "--hosts"] + self.net.names, "ready")

    def spawn(self, argv, ready):
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = proc.stdout.readline().decode()
        faultlib.check(ready in line, "%s did not start: %r" % (argv[0], line))
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.nginx.close()
        self.net.close()

    def home(self, host):
        return os.path.join(self.work, "home%d%s" % (host, self.tag))

    def action(self, host, argv, **kw):
        env = ["env", "XDG_DATA_HOME=" + self.home(host), "HOME=" + self.home(host)]
        return self.net.cmd(host, env + [self.args.action] + argv)

    def channel_dir(self, host):
        return os.path.join(self.home(host), faultlib.APP_ID, "games", "stable")

    def serve(self, host, extra=()):
        os.makedirs(self.home(host), exist_ok=True)
        proc = subprocess.Popen(self.action(host, list(extra) + ["--lan", "share", "serve"]), stdout=subprocess.PIPE)
        line = proc.stdout.readline().decode()
        faultlib.check('"port"' in line, "host %d does not serve: %r" % (host, line))
        self.procs.append(proc)
        return proc

    def server_bytes(self):
        return sum(e["sent"] for e in self.nginx.entries() if "/objects/" in e["uri"])

    def snapshot(self):
        """Every file of the party's homes: path -> digest of its bytes."""
        files = {}
        for top in sorted(os.listdir(self.work)):
            if not top.startswith("home"):
                continue
            for base, _, names in os.walk(os.path.join(self.work, top)):
                for name in names:
                    path = os.path.join(base, name)
                    with open(path, "rb") as f:
                        files[path] = hashlib.sha256(f.read()).hexdigest()
        return files

    def apply(self, host, mode, name, during=None):
        """Installs on `host` with the setting `mode`, runs `during` while it
        does, and checks the result."""
        os.makedirs(self.home(host), exist_ok=True)
        before = self.snapshot()
        sent_before = self.server_bytes()
        proc = subprocess.Popen(self.action(host, ["--lan", mode, "apply", "stable"]), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        if during:
            during()
        stdout, _ = proc.communicate(timeout=600)
        faultlib.check(proc.returncode == 0, "%s: apply failed: %s" % (name, stdout.decode().strip()))
        reply = json.loads(stdout)
        verified = subprocess.run(self.action(host, ["verify", "stable"]), capture_output=True)
        faultlib.check(verified.returncode == 0, "%s: verify failed: %s" % (name, verified.stdout.decode()))
        after = self.snapshot()
        inside = self.channel_dir(host) + os.sep
        changed = sorted(p for p in set(before) | set(after)
                         if before.get(p) != after.get(p) and not p.startswith(inside))
        faultlib.check(not changed, "%s: changed outside the channel directory: %s" % (name, changed[:5]))
        sent = self.server_bytes() - sent_before
        network = reply.get("network", 0)
        faultlib.check(network + reply["downloaded"] == self.total,
                       "%s: %d from the network and %d downloaded of %d" % (name, network, reply["downloaded"],
                                                                            self.total))
        say("%s: %d bytes from the network, %d from the server" % (name, network, sent))
        return network, sent

    def run(self):
        game = os.path.join(self.work, "game")
        faultlib.write_game(game, {"data/world.pak": 12 << 20, "data/music.ogg": 3 << 20}, 7)
        faultlib.publish(self.args.publisher, self.args.key, game, self.server_dir, "1.0.0")
        self.total = sum(a["size"] for a in
                         faultlib.catalogue(os.path.join(self.server_dir, "stable-linux.signed"))
                         ["files"])

        network, sent = self.apply(0, "share", "first host")
        faultlib.check(network == 0 and sent >= self.total, "the first host installs from the server")
        sharers = [self.serve(0)]
        faultlib.check(self.net.address(0) in [s[0] for s in self.net.browse(1)], "the first host is announced")
        for host in (1, 2):
            network, sent = self.apply(host, "share", "host %d" % (host + 1))
            faultlib.check(network == self.total and sent == 0, "host %d installs from the network" % (host + 1))
            sharers.append(self.serve(host))
        # What an installer announced may linger in the others' caches for
        # a moment after it has gone; it says no more than the sharers do.
        seen = self.net.browse(3)
        said = {entry for s in seen for entry in s[2].split(" ")}
        keepers = sorted({s[0] for s in seen if '"stable=1.0.0"' in s[2]})
        faultlib.check(said <= {'"txtvers=1"', '"stable=1.0.0"', '"stable-partial=1.0.0"'} and
                       keepers == [self.net.address(h) for h in range(3)],
                       "three sharers announce their version and nothing else: %s" % seen)

        # A sharer that leaves mid-transfer: the only one left, slowed down,
        # is killed while the next host takes its blocks.
        # SIGTERM ends a sharer cleanly; the others just vanish.
        sharers[0].terminate()
        faultlib.check(sharers[0].wait(timeout=30) == 0, "a sharer ends cleanly on SIGTERM")
        for proc in sharers[1:]:
            proc.kill()
            proc.wait()
        slow = self.serve(1, ["--limit", "3000000"])

        def leave():
            time.sleep(3)
            slow.kill()
            slow.wait()
        network, sent = self.apply(3, "receive", "host 4, its peer leaving", during=leave)
        faultlib.check(0 < network < self.total and sent > 0, "part from the peer, the rest from the server")

        # Hosts that start together split the release among themselves.
        self.tag = "-together"
        sent_before = self.server_bytes()
        hosts = (1, 2, 3)
        procs = [subprocess.Popen(self.action(h, ["--lan", "share", "apply", "stable"]), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) for h in hosts]
        for host, proc in zip(hosts, procs):
            out, _ = proc.communicate(timeout=600)
            faultlib.check(proc.returncode == 0, "host %d, together: %s" % (host + 1, out.decode().strip()))
            faultlib.check(subprocess.run(self.action(host, ["verify", "stable"]), capture_output=True).returncode == 0,
                           "host %d, together, verifies" % (host + 1))
        sent = self.server_bytes() - sent_before
        faultlib.check(sent <= 1.1 * self.total, "three hosts together took %.2f× the game from the server"
                       % (sent / self.total))
        say("three hosts together: the server sent %.2f× the game" % (sent / self.total))
        self.tag = ""

        # Hostile peers on the last host, each announcing the version.
        rogue = self.args.hosts - 1
        log = os.path.join(self.work, "hostile.log")
        for n, kind in enumerate(("wrong", "trickle", "endless", "lacks")):
            port = 9100 + n
            self.spawn(self.net.cmd(rogue, [sys.executable, __file__, "peer", "--kind", kind, "--port", str(port),
                                            "--blocks", self.channel_dir(0), "--log", log]), "ready")
            publisher = subprocess.Popen(self.net.cmd(rogue, ["avahi-publish", "-s", "hostile-" + kind, SERVICE,
                                                              str(port), "txtvers=1", "stable=1.0.0"]),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            publisher.stderr.readline()
            self.procs.append(publisher)
        faultlib.check(len(self.net.browse(4)) == 4, "the hostile peers are announced")

        # The setting off: nothing announced, nothing served, no peer asked.
        network, sent = self.apply(4, "off", "host 5, setting off")
        faultlib.check(network == 0 and os.path.getsize(log) == 0, "the setting off asks no peer")
        faultlib.check(self.net.address(4) not in [s[0] for s in self.net.browse(0)], "host 5 announces nothing")

        network, sent = self.apply(5 if rogue != 5 else 4, "receive", "host 6 among hostile peers")
        faultlib.check(os.path.getsize(log) > 0, "the hostile peers were asked")
        say("the party verified")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode")
    r = sub.add_parser("relay")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--to", type=int, required=True)
    r.add_argument("--rate", type=float, default=0)
    r.add_argument("--hosts", nargs="+", required=True)
    p = sub.add_parser("peer")
    p.add_argument("--kind", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--blocks", required=True)
    p.add_argument("--log", required=True)
    party = sub.add_parser("run")
    for name in ("--action", "--publisher", "--key", "--proxy", "--work"):
        party.add_argument(name, required=True)
    party.add_argument("--port", type=int, required=True)
    party.add_argument("--hosts", type=int, default=7)
    args = parser.parse_args()
    if args.mode == "relay":
        return relay(args)
    if args.mode == "peer":
        return peer(args)
    for name in ("action", "publisher", "key", "proxy"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    started = time.monotonic()
    rig = Party(args)
    try:
        rig.run()
    except faultlib.Failure as failure:
        say("FAILED:", failure)
        return 1
    finally:
        rig.close()
    say("done in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
