#!/usr/bin/env python3
"""Start-up time and idle memory of the launcher beside WebKitGTK's MiniBrowser.

Both load the same page under one Xvfb with openbox, alternately, several
times. Time to first paint is the page's own first-contentful-paint time
(performance.timeOrigin + startTime, a wall-clock stamp) minus the wall
clock just before the process was started. Memory is sampled after the page
has been idle for a few seconds: resident and proportional set sizes of the
UI process alone and of it with every process it started (web, network and
sandbox helper processes).

The launcher is the test build (the real shell over the stand-in operation
table of tests/main), since the release build carries no probe. Run:
    python3 bench/shell/startup.py --launcher build-shell/tests/main/talvenor-launcher-test
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "main"))
import shell_test  # noqa: E402  (Display and wait_for)

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
SETTLE = 3.0  # seconds of idleness before memory is sampled

PAINT_OBSERVER = """
new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
        if (entry.name === "first-contentful-paint") PAINTED(performance.timeOrigin + entry.startTime);
}).observe({ type: "paint", buffered: true });
"""

LAUNCHER_PROBE = PAINT_OBSERVER.replace("PAINTED(", "((t) => window.talvenor.invoke(\"action\", "
                                        "{ op: \"report\", channel: JSON.stringify({ name: \"paint\", value: t }) }))(")

# The local copy for MiniBrowser: the stamp goes into the title, and a bridge
# that never answers stands in for the launcher's.
BROWSER_PROBE = ("window.talvenor = { invoke: () => new Promise(() => {}), "
                 "listen: () => Promise.resolve(() => {}) };\n" +
                 PAINT_OBSERVER.replace("PAINTED(", "((t) => { document.title = \"painted \" + t; })("))


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def memory(pid):
    """(rss, pss) in KiB."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def sample(pid):
    own = memory(pid)
    tree = [memory(p) for p in descendants(pid)]
    return {"ui_rss": own[0], "ui_pss": own[1],
            "all_rss": sum(m[0] for m in tree), "all_pss": sum(m[1] for m in tree),
            "processes": len(tree)}


def close(display, process, pattern):
    for window in display.run("xdotool", "search", "--onlyvisible", "--name", pattern).split():
        display.run("wmctrl", "-i", "-c", window)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run_launcher(display, launcher, temp):
    probe = os.path.join(temp, "paint.js")
    with open(probe, "w") as out:
        out.write(LAUNCHER_PROBE)
    shell_test.ARGS = argparse.Namespace(launcher=launcher)
    data = tempfile.mkdtemp(dir=temp)
    start = time.time() * 1000
    run = shell_test.Launcher(display, data, probe)
    try:
        painted = shell_test.wait_for("the launcher's paint", lambda: run.report("paint"))
        time.sleep(SETTLE)
        figures = sample(run.process.pid)
        close(display, run.process, "^Талвенор$")
    finally:
        run.kill()
    figures["paint_ms"] = painted - start
    return figures


def run_browser(display, temp):
    page = os.path.join(temp, "page")
    if not os.path.isdir(page):
        shutil.copytree(os.path.join(ROOT, "page"), page)
        with open(os.path.join(page, "bench-paint.js"), "w") as out:
            out.write(BROWSER_PROBE)
        index = os.path.join(page, "index.html")
        with open(index, encoding="utf-8") as source:
            html = source.read()
        with open(index, "w", encoding="utf-8") as out:
            out.write(html.replace("<head>", "<head>\n<script src=\"bench-paint.js\"></script>", 1))
    env = dict(display.env, XDG_DATA_HOME=tempfile.mkdtemp(dir=temp))
    start = time.time() * 1000
    process = subprocess.Popen([MINIBROWSER, "file://" + os.path.join(page, "index.html")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def title():
            for window in display.run("xdotool", "search", "--name", "^painted ").split():
                name = display.run("xdotool", "getwindowname", window).strip()
                if name.startswith("painted "):
                    return float(name.split()[1])
            return None
        painted = shell_test.wait_for("MiniBrowser's paint", title)
        time.sleep(SETTLE)
        figures = sample(process.pid)
        close(display, process, "^painted ")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    figures["paint_ms"] = painted - start
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", default=os.path.join(ROOT, "build", "tests", "main", "talvenor-launcher-test"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    temp = tempfile.mkdtemp(prefix="talvenor-startup-")
    display = shell_test.Display()
    results = {"launcher": [], "MiniBrowser": []}
    try:
        for _ in range(args.runs):
            results["launcher"].append(run_launcher(display, args.launcher, temp))
            results["MiniBrowser"].append(run_browser(display, temp))
    finally:
        display.close()
        shutil.rmtree(temp, ignore_errors=True)

    print(f"median of {args.runs} runs; memory in MiB after {SETTLE:.0f} s idle")
    print(f"{'':12} {'first paint ms':>14} {'UI RSS':>8} {'UI PSS':>8} {'all RSS':>8} {'all PSS':>8} {'procs':>6}")
    for name, runs in results.items():
        def median(key):
            return statistics.median(run[key] for run in runs)
        print(f"{name:12} {median('paint_ms'):14.0f} {median('ui_rss') / 1024:8.1f} {median('ui_pss') / 1024:8.1f} "
              f"{median('all_rss') / 1024:8.1f} {median('all_pss') / 1024:8.1f} {median('processes'):6.0f}")


if __name__ == "__main__":
    main()
