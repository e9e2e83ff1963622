"""Runs clang-tidy 16 with the root's .clang-tidy on every source under src/
and tools/ of a configured and built build directory, JOBS at once.

    tidy.py ROOT BUILD OUT JOBS

It writes OUT/compile_commands.json from BUILD's, with the flags clang needs
for g++'s C++23 build, and keeps in OUT/cache one empty file per source that
was clean, named by a hash of everything clang-tidy reads for it (the
preprocessed source, the project's own files it includes as written, with
their suppression comments, the flags, the checks and the tool's version), so
that a later run checks again only what changed. Prints every warning and
exits 1 if there is any.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

TIDY = "clang-tidy-16"
LINE_MARKER = re.compile(rb'^# \d+ "([^"]+)"', re.M)


def database(root, build, out):
    """The entries clang-tidy checks, one per source file."""
    entries, seen = [], set()
    for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(path, root)
        if not rel.startswith(("src/", "tools/")) or path in seen or not os.path.isfile(path):
            continue
        seen.add(path)
        # Warning options are g++'s business, and some (-Wshadow=local,
        # -Wno-restrict) are unknown to clang.
        args = [a for a in shlex.split(entry["command"]) if not a.startswith("-W")]
        if path.endswith(".cpp"):
            # clang 16 calls C++23 c++2b, and lacks the __cpp_concepts value
            # libstdc++ 12 asks for before it offers std::expected, though it
            # implements what <expected> needs.
            args = ["-std=gnu++2b" if a == "-std=gnu++23" else a for a in args]
            args[1:1] = ["-U__cpp_concepts", "-D__cpp_concepts=202002L"]
            args[0] = "clang++-16"
        else:
            args[0] = "clang-16"
        entries.append({"directory": entry["directory"], "file": path, "arguments": args})
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "compile_commands.json"), "w") as f:
        json.dump(entries, f, indent=1)
    return entries


def preprocess_args(args):
    """The compile command turned into one that prints the preprocessed source."""
    result, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            result.append(a)
    return result + ["-E"]


def cache_key(entry, root, salt):
    """The hash naming a clean result, or None when the source does not even preprocess."""
    # Into a file: megabytes through a pipe per thread cost more than the
    # preprocessing itself.
    with tempfile.NamedTemporaryFile(suffix=".i") as out:
        run = subprocess.run(preprocess_args(entry["arguments"]) + ["-o", out.name], cwd=entry["directory"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if run.returncode != 0:
            return None
        text = out.read()
    digest = hashlib.sha256(salt)
    digest.update(json.dumps(entry["arguments"]).encode())
    digest.update(text)
    # The preprocessor drops comments, and NOLINT comments change the result.
    named = {os.path.realpath(os.path.join(entry["directory"], p.decode())) for p in LINE_MARKER.findall(text)}
    own = sorted(p for p in named if p.startswith(root + os.sep) and os.path.isfile(p))
    for path in own:
        digest.update(path.encode())
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def check(entry, out):
    run = subprocess.run([TIDY, "-p", out, "--quiet", entry["file"]], capture_output=True, text=True)
    # clang-tidy prints a count of the warnings it suppressed on stderr, and
    # its findings on stdout.
    return run.returncode == 0, run.stdout.strip() or run.stderr.strip()


def main():
    root, build, out, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    root = os.path.realpath(root)
    started = time.monotonic()
    entries = database(root, build, out)
    version = subprocess.run([TIDY, "--version"], capture_output=True, check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        salt = version + f.read()
    cache = os.path.join(out, "cache")
    os.makedirs(cache, exist_ok=True)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        keys = list(pool.map(lambda e: cache_key(e, root, salt), entries))
        todo = [(e, k) for e, k in zip(entries, keys) if not (k and os.path.exists(os.path.join(cache, k)))]
        results = pool.map(lambda item: check(item[0], out), todo)
        failed = 0
        for (entry, key), (clean, text) in zip(todo, results):
            if clean and key:
                open(os.path.join(cache, key), "w").close()
            elif not clean:
                failed += 1
                print(text or "clang-tidy failed on " + entry["file"], file=sys.stderr)

    # Only this run's results stay, so the cache never outgrows the tree.
    wanted = set(k for k in keys if k)
    for name in os.listdir(cache):
        if name not in wanted:
            os.remove(os.path.join(cache, name))
    print("clang-tidy: %d sources, %d checked, %d from earlier runs, %d with findings, %.0f s"
          % (len(entries), len(todo), len(entries) - len(todo), failed, time.monotonic() - started),
          file=sys.stderr)
    return 1 if failed else 0


sys.exit(main())
