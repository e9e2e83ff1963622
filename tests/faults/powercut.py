#!/usr/bin/env python3
"""Power loss at every point of one update.

The update (1.1.0 current, 1.0.0 previous, to 1.2.0, which drops 1.0.0) runs
once under the powercut.c seam, which logs every change to a file or a
directory. A model replays the log and, after each operation, builds the
states a power cut could leave:

  - file contents and modes as of their last fsync (never-flushed files empty);
  - directory entries per directory, as of its last fsync plus any prefix of
    the changes made to it since (a journal keeps one directory's changes in
    order, but nothing orders two directories), combined with every other
    directory either all flushed or all kept.

In each state the channel must have a startable version: state.json parses,
the version it names as current exists, its release record parses, every file
has its size and SHA-256 and the game is executable. A sample of the states
is written out and "apply" must finish the update from there. A few real
crashes (the seam's kill at operation N) check that the model replays the run
as the disk saw it.

    powercut.py --action BIN --publisher BIN --key FILE --port N --shim SO --work DIR
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

VERSIONS = ["1.0.0", "1.1.0", "1.2.0"]


class Inode:
    __slots__ = ("dir", "data", "ddata", "mode", "dmode", "entries", "dentries", "pending")

    def __init__(self, is_dir, data=b"", mode=0o644):
        self.dir = is_dir
        self.data = bytearray(data)
        self.ddata = bytes(data)
        self.mode = mode
        self.dmode = mode
        self.entries = {}
        self.dentries = {}
        self.pending = []  # changes since the last fsync: (name, inode or None)


class Model:
    def __init__(self, root):
        self.root_path = root
        self.root = self._load(root)

    def _load(self, path):
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            node = Inode(True, mode=stat.S_IMODE(st.st_mode))
            for name in os.listdir(path):
                node.entries[name] = self._load(os.path.join(path, name))
            node.dentries = dict(node.entries)
            return node
        with open(path, "rb") as f:
            return Inode(False, f.read(), stat.S_IMODE(st.st_mode))

    def _split(self, path):
        rel = os.path.relpath(path, self.root_path)
        parts = [] if rel == "." else rel.split("/")
        return parts

    def lookup(self, path):
        node = self.root
        for part in self._split(path):
            if not node.dir or part not in node.entries:
                return None
            node = node.entries[part]
        return node

    def parent(self, path):
        parts = self._split(path)
        node = self.root
        for part in parts[:-1]:
            node = node.entries[part]
        return node, parts[-1]

    def _set(self, directory, name, node):
        if node is None:
            directory.entries.pop(name, None)
        else:
            directory.entries[name] = node
        directory.pending.append((name, node))

    def apply(self, op, blob):
        kind, path = op[1], op[2]
        if kind == "open":
            flags = int(op[3])
            node = self.lookup(path)
            if node is None and flags & os.O_CREAT:
                directory, name = self.parent(path)
                self._set(directory, name, Inode(False))
            elif node is not None and flags & os.O_TRUNC:
                del node.data[:]
        elif kind == "write":
            node = self.lookup(path)
            offset, length, at = int(op[3]), int(op[4]), int(op[5])
            if len(node.data) < offset:
                node.data.extend(bytes(offset - len(node.data)))
            node.data[offset:offset + length] = blob[at:at + length]
        elif kind == "truncate":
            node = self.lookup(path)
            length = int(op[3])
            if len(node.data) > length:
                del node.data[length:]
            else:
                node.data.extend(bytes(length - len(node.data)))
        elif kind == "chmod":
            self.lookup(path).mode = int(op[3], 8)
        elif kind == "fsync":
            node = self.lookup(path)
            if node.dir:
                node.dentries = dict(node.entries)
                node.pending = []
            else:
                node.ddata = bytes(node.data)
                node.dmode = node.mode
        elif kind == "rename":
            source_dir, source = self.parent(path)
            node = source_dir.entries[source]
            target_dir, target = self.parent(op[3])
            if source_dir is target_dir:
                # One change of one directory: both names at once.
                source_dir.entries.pop(source)
                source_dir.entries[target] = node
                source_dir.pending.append(((source, None), (target, node)))
            else:
                self._set(source_dir, source, None)
                self._set(target_dir, target, node)
        elif kind in ("unlink", "rmdir"):
            directory, name = self.parent(path)
            self._set(directory, name, None)
        elif kind == "mkdir":
            directory, name = self.parent(path)
            self._set(directory, name, Inode(True, mode=0o755))
        else:
            raise fl.Failure("unknown operation in the log: %r" % (op,))

    def dirty(self):
        """Directories with changes not yet flushed."""
        out, stack, seen = [], [self.root], set()
        while stack:
            node = stack.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            if node.pending:
                out.append(node)
            for child in list(node.entries.values()) + list(node.dentries.values()):
                if child.dir:
                    stack.append(child)
        return out


def prefix_entries(node, count):
    entries = dict(node.dentries)
    for change in node.pending[:count]:
        pairs = change if isinstance(change[0], tuple) else (change,)
        for name, child in pairs:
            if child is None:
                entries.pop(name, None)
            else:
                entries[name] = child
    return entries


def views(model):
    """The directory-entry choices of the states a power cut could leave:
    functions from a directory inode to its entries."""
    yield "flushed", lambda n: n.dentries
    yield "kept", lambda n: n.entries
    for d in model.dirty():
        for count in range(1, len(d.pending)):
            for rest in ("flushed", "kept"):
                def view(n, d=d, count=count, rest=rest):
                    if n is d:
                        return prefix_entries(d, count)
                    return n.dentries if rest == "flushed" else n.entries
                yield "prefix", view


HASHES = {}


def sha(data):
    key = id(data)
    if key not in HASHES:
        HASHES[key] = (data, hashlib.sha256(data).hexdigest())
    return HASHES[key][1]


def walk(node, view, parts):
    for part in parts:
        if node is None or not node.dir:
            return None
        node = view(node).get(part)
    return node


def startable(model, channel_parts, view):
    """None when the state has a startable version, else why not."""
    channel = walk(model.root, view, channel_parts)
    if channel is None:
        return "no channel directory"
    entries = view(channel)
    if "state.json" not in entries:
        return "no state.json"
    try:
        state = json.loads(entries["state.json"].ddata)
        current = state["current"]
    except (ValueError, KeyError, TypeError) as e:
        return "state.json does not parse: %s" % e
    if current not in entries or not entries[current].dir:
        return "current %r is missing" % current
    record = entries.get(current + ".json")
    if record is None:
        return "the release record of %s is missing" % current
    try:
        release = json.loads(record.ddata)
    except ValueError:
        return "the release record of %s does not parse" % current
    version = entries[current]
    for asset in release["files"]:
        node = walk(version, view, asset["path"].split("/"))
        if node is None or node.dir:
            return "%s/%s is missing" % (current, asset["path"])
        if len(node.ddata) != asset["size"] or sha(node.ddata) != asset["hash"]:
            return "%s/%s does not verify" % (current, asset["path"])
        if asset["path"] == fl.GAME and not node.dmode & 0o100:
            return "%s/%s is not executable" % (current, asset["path"])
    return None


def materialize(node, view, path):
    if node.dir:
        os.makedirs(path, exist_ok=True)
        for name, child in view(node).items():
            materialize(child, view, os.path.join(path, name))
        os.chmod(path, node.mode | 0o700)
    else:
        with open(path, "wb") as f:
            f.write(node.ddata)
        os.chmod(path, node.dmode)


def tree(path):
    """Every file below `path` with its SHA-256 and mode, every directory."""
    out = {}
    for base, dirs, files in os.walk(path):
        rel = os.path.relpath(base, path)
        out[rel] = "dir"
        for name in files:
            full = os.path.join(base, name)
            with open(full, "rb") as f:
                out[os.path.join(rel, name)] = (hashlib.sha256(f.read()).hexdigest(),
                                                stat.S_IMODE(os.lstat(full).st_mode) & 0o100)
    return out


def model_tree(node, prefix="."):
    out = {prefix: "dir"}
    for name, child in node.entries.items():
        p = os.path.normpath(os.path.join(prefix, name))
        if child.dir:
            out.update(model_tree(child, p))
        else:
            out[p] = (hashlib.sha256(bytes(child.data)).hexdigest(), child.mode & 0o100)
    return out


def read_log(log):
    ops = []
    with open(log) as f:
        for line in f:
            ops.append(line.rstrip("\n").split("\t"))
    with open(log + ".data", "rb") as f:
        blob = f.read()
    return ops, blob


def main():
    parser = argparse.ArgumentParser()
    for name in ("action", "publisher", "key", "shim", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--resume-every", type=int, default=7)
    parser.add_argument("--seed", type=int, default=21)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    fl.remove(work)
    os.makedirs(work)

    www = os.path.join(work, "www")
    server = os.path.join(www, "updates")
    game = os.path.join(work, "game")
    fl.write_game(game, {"data/a.bin": 3 << 20, "data/b.bin": 2 << 20, "levels/c.bin": 1 << 20}, args.seed)
    signed = {}
    for i, version in enumerate(VERSIONS):
        if i:
            fl.edit_game(game, args.seed + i, rewrite=["data/b.bin"], edit=["data/a.bin"],
                         add={"levels/new%d.bin" % i: 512 << 10})
        fl.publish(args.publisher, args.key, game, server, version)
        signed[version] = os.path.join(work, version + ".signed")
        shutil.copy(os.path.join(server, "stable-linux.signed"), signed[version])
    catalogue = os.path.join(server, "stable-linux.signed")
    nginx = fl.Nginx(www, os.path.join(work, "nginx"), args.port)
    try:
        return explore(args, work, signed, catalogue)
    except fl.Failure as e:
        print("power-loss test FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        nginx.close()


def explore(args, work, signed, catalogue):
    # The starting point: 1.1.0 current, 1.0.0 previous.
    initial = os.path.join(work, "initial")
    base = fl.Channel(args.action, initial)
    for version in VERSIONS[:2]:
        shutil.copy(signed[version], catalogue)
        done = base.run("apply")
        fl.check(done.returncode == 0, "installing %s failed: %s" % (version, done.stdout.decode()))
    fl.remove(base.started)
    shutil.copy(signed["1.2.0"], catalogue)
    channel_parts = [fl.APP_ID, "games", fl.CHANNEL]

    # The recorded run.
    recorded = os.path.join(work, "recorded")
    shutil.copytree(initial, recorded, symlinks=True)
    log = os.path.join(work, "ops.log")
    env = {"LD_PRELOAD": args.shim, "TALVENOR_POWERCUT_ROOT": recorded, "TALVENOR_POWERCUT_LOG": log}
    run = fl.Channel(args.action, recorded).run("apply", env)
    fl.check(run.returncode == 0, "the recorded update failed: %s" % run.stdout.decode())
    ops, blob = read_log(log)

    model = Model(recorded_initial(initial, recorded))
    states = failures = resumed = 0
    examples = []
    checked_real = 0
    sample = set(range(1, len(ops) + 1, max(len(ops) // 12, 1))) | {len(ops)}
    for point in range(len(ops) + 1):
        if point:
            model.apply(ops[point - 1], blob)
        if point + 1 in sample:
            real_crash(args, initial, recorded, point + 1)
            checked_real += 1
        for index, (name, view) in enumerate(views(model)):
            states += 1
            why = startable(model, channel_parts, view)
            if why:
                failures += 1
                if len(examples) < 5:
                    examples.append("after op %d %r (%s): %s" % (point, ops[point - 1][1:3] if point else "", name,
                                                                 why))
                continue
            if index < 2 and point % args.resume_every == 0:
                resume(args, work, model, view)
                resumed += 1
    print("power cuts: %d operations logged, %d crash states explored, %d without a startable version, "
          "%d resumed to 1.2.0, %d real crashes matched the model"
          % (len(ops), states, failures, resumed, checked_real), file=sys.stderr)
    for e in examples:
        print("  " + e, file=sys.stderr)
    if failures:
        return 1
    return strace_check(args, work, initial)


TRACED = re.compile(r"^(\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")
# With several threads, strace splits a call that another thread's call
# interrupts into its start and its end; the end is where it took effect.
UNFINISHED = re.compile(r"^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$")
FD = re.compile(r"^\d+<([^>]*)>")


def strace_check(args, work, initial):
    """Runs the same update under strace and checks the order the disk
    needs: a file is flushed after its last write before the rename that
    commits it, every directory of the staging tree is flushed before it
    becomes a version, and the directory holding a committed name is
    flushed after the rename and before the state file names it."""
    where = os.path.join(work, "traced")
    fl.remove(where)
    shutil.copytree(initial, where, symlinks=True)
    channel = fl.Channel(args.action, where)
    out = os.path.join(work, "strace.txt")
    env = channel.env()
    run = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "0", "-o", out, "-e",
                          "trace=openat,write,pwrite64,copy_file_range,fsync,fdatasync,fchmod,rename,renameat,"
                          "renameat2,mkdir",
                          args.action, "apply", fl.CHANNEL], env=env, capture_output=True)
    fl.check(run.returncode == 0, "the traced update failed: %s" % run.stdout.decode())
    last_write, last_sync, renames, created_dirs = {}, {}, [], {}
    syncs = {}  # every fsync of each path, in trace order
    for seq, call, argv, result in traced_calls(out):
        if result < 0:
            continue
        if not argv.startswith(("\"", "AT_FDCWD")) and not FD.match(argv):
            continue
        fd = FD.match(argv)
        path = fd.group(1) if fd else None
        if call == "copy_file_range":
            # It writes to its second descriptor.
            files = re.findall(r"\d+<([^>]*)>", argv)
            path = files[1] if len(files) > 1 else None
        if call in ("write", "pwrite64", "copy_file_range", "fchmod") and path and path.startswith(where):
            last_write[path] = seq
        elif call in ("fsync", "fdatasync") and path:
            last_sync[path] = seq
            if result == 0:
                syncs.setdefault(path, []).append(seq)
        elif call == "mkdir":
            created_dirs[argv.split('"')[1]] = seq
        elif call.startswith("rename"):
            names = re.findall(r'"([^"]*)"', argv)
            renames.append((seq, names[0], names[1]))
    problems = []
    commits = 0
    for seq, source, target in renames:
        if not source.startswith(where):
            continue
        commits += 1
        if os.path.isdir(target):
            inside = [p for p in last_write if p.startswith(source + "/")]
            for p in inside:
                if last_sync.get(p, -1) < last_write[p] or last_sync[p] > seq:
                    problems.append("%s is renamed before its file %s is flushed" % (source, p))
            for d in [d for d in created_dirs if d == source or d.startswith(source + "/")]:
                if not (created_dirs[d] < last_sync.get(d, -1) < seq):
                    problems.append("%s is renamed before its directory %s is flushed" % (source, d))
        elif last_sync.get(source, -1) < last_write.get(source, 0) or last_sync.get(source, -1) > seq:
            problems.append("%s replaces %s before it is flushed" % (source, target))
        parent = os.path.dirname(target)
        later = [s for s in syncs.get(parent, ()) if s > seq]
        if not later:
            problems.append("the directory of %s is not flushed after the rename" % target)
    fl.check(commits >= 4 and created_dirs,
             "strace saw %d renames and %d new directories" % (commits, len(created_dirs)))
    fl.check(not problems, "strace: " + "; ".join(problems[:5]))
    print("strace: %d renames that commit a file or a version, each after the fsync of what it commits "
          "(%d new directories among it) and followed by a flush of its directory" % (commits, len(created_dirs)),
          file=sys.stderr)
    return 0


def traced_calls(out):
    """Each complete call of an strace log as (line number, call, arguments,
    result), a call split by another thread's joined at its end, where it
    took effect."""
    started = {}
    with open(out) as f:
        for seq, line in enumerate(f):
            line = line.rstrip("\n")
            unfinished = UNFINISHED.match(line)
            if unfinished:
                started[unfinished.group(1)] = (unfinished.group(2), unfinished.group(3))
                continue
            resumed = RESUMED.match(line)
            if resumed and resumed.group(1) in started:
                call, head = started.pop(resumed.group(1))
                line = "%s %s(%s%s" % (resumed.group(1), call, head, resumed.group(3))
            m = TRACED.match(line)
            if m:
                yield seq, m.group(2), m.group(3), int(m.group(4))


def recorded_initial(initial, recorded):
    """A copy of the starting point at the recorded run's path, so the log's
    paths resolve in the model."""
    fresh = recorded + ".model"
    fl.remove(fresh)
    shutil.copytree(initial, fresh, symlinks=True)
    fl.remove(recorded)
    os.rename(fresh, recorded)
    return recorded


def real_crash(args, initial, recorded, at):
    """Kills a fresh copy of the run just before operation `at` and compares
    the disk with the model of that run's own log. The installer works on
    several threads, so two runs need not make their operations in the same
    order; each run's log is its own order."""
    fl.remove(recorded)
    shutil.copytree(initial, recorded, symlinks=True)
    log = recorded + ".crash.log"
    fl.remove(log)
    fl.remove(log + ".data")
    env = {"LD_PRELOAD": args.shim, "TALVENOR_POWERCUT_ROOT": recorded, "TALVENOR_POWERCUT_LOG": log,
           "TALVENOR_POWERCUT_AT": str(at)}
    fl.Channel(args.action, recorded).run("apply", env)
    disk = normal(tree(recorded))
    ops, blob = read_log(log)
    fl.check(len(ops) == at - 1, "the crash before operation %d logged %d operations" % (at, len(ops)))
    model = Model(recorded_initial(initial, recorded))
    for op in ops:
        model.apply(op, blob)
    mine = normal(model_tree(model.root))
    if disk != mine:
        only_disk = sorted(set(disk.items()) - set(mine.items()))[:3]
        only_model = sorted(set(mine.items()) - set(disk.items()))[:3]
        raise fl.Failure("the crash before operation %d left %r on disk, the model has %r"
                         % (at, only_disk, only_model))


def normal(files):
    """Temporary files' random names made equal: the two runs draw their own."""
    out = {}
    for k, v in files.items():
        base, name = os.path.split(k)
        out[os.path.join(base, ".tmp*") if name.startswith(".tmp") else k] = v
    return out


def resume(args, work, model, view):
    where = os.path.join(work, "resume")
    fl.remove(where)
    materialize(model.root, view, where)
    channel = fl.Channel(args.action, where)
    state = channel.state()
    if state["current"] != "1.2.0":
        done = channel.run("apply")
        fl.check(done.returncode == 0, "apply after a power cut failed: %s" % done.stdout.decode().strip())
        state = channel.state()
    fl.check(state["current"] == "1.2.0", "apply after a power cut left %r current" % state)
    channel.check_startable("1.2.0")


if __name__ == "__main__":
    sys.exit(main())
