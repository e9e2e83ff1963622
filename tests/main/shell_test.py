#!/usr/bin/env python3
"""The launcher's window, page and bridge under a virtual X server.

Runs the test build of the launcher (the real shell over a stand-in operation
table, with tests/main/probe.js loaded into the page) twice under Xvfb with
the openbox window manager, reads what the probe reports and looks at the
window from outside; then once to play a game and once to work the folder
chooser. A screenshot of the first run is left in --out.
"""

import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

TITLE = "Талвенор"
POLICY = ("default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
          "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'")
ARGUMENT_ERROR = "Неверные аргументы команды action: нужны строки op и channel"
DEADLINE = 90  # seconds any one wait may take before the test gives up
APP_ID = "org.talvenor.Launcher"
ICON_SIZES = (16, 32, 48, 64, 128, 256)

ARGS = None


def wait_for(what, check):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


class Display:
    """Xvfb on a display it picks itself, with openbox managing the windows."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.env = dict(os.environ, DISPLAY=self.name, NO_AT_BRIDGE="1")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.manager = subprocess.Popen(["openbox"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run("xprop", "-root"))

    def run(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=DEADLINE).stdout

    def close(self):
        for process in (self.manager, self.server):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Launcher:
    """One run of the test build; collects the probe's reports from its output."""

    def __init__(self, display, data_home, probe, extra_env=None):
        env = dict(display.env, XDG_DATA_HOME=data_home, TALVENOR_TEST_SCRIPT=probe, **(extra_env or {}))
        self.process = subprocess.Popen([ARGS.launcher], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.reports = {}
        self.calls = []
        self.lines = []
        self.stderr = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.errors = threading.Thread(target=self._read_errors, daemon=True)
        self.errors.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                if line.startswith("REPORT "):
                    report = json.loads(line[len("REPORT "):])
                    self.reports[report["name"]] = report["value"]
                elif line.startswith("work "):
                    self.calls.append(line.split()[1])
                    self.lines.append(line.rstrip("\n"))

    def _read_errors(self):
        self.stderr = self.process.stderr.read()

    def report(self, name):
        with self.lock:
            return self.reports.get(name)

    def wait_done(self):
        wait_for("the probe's reports", lambda: self.report("done") or self.report("crash"))
        if self.report("crash"):
            raise AssertionError("probe failed: " + self.report("crash"))

    def wait_exit(self):
        status = self.process.wait(timeout=DEADLINE)
        self.reader.join(timeout=DEADLINE)
        self.errors.join(timeout=DEADLINE)
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Listener:
    """A local TCP port that counts connections: no one may ever connect."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen()
        self.port = self.socket.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections += 1
            connection.close()

    def close(self):
        self.socket.close()


def script_file(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    return path


def probe_file(directory, name, storage, port):
    with open(ARGS.probe, encoding="utf-8") as source:
        text = source.read().replace("{{STORAGE}}", storage).replace("{{PORT}}", str(port))
    return script_file(directory, name, text)


# The third run's page only starts the game; "play" is the real operation.
PLAY_PROBE = """
window.talvenor.invoke("action", { op: "play", channel: "stable" });
window.talvenor.invoke("action", { op: "report", channel: JSON.stringify({ name: "done", value: true }) });
"""


# The fourth run's page asks three times for a new games folder: the player
# cancels the first choice, picks a folder in the second and takes the third
# where the chooser opens. Then it asks twice for a folder to take files
# from, cancelled and chosen, and installs twice.
MOVE_PROBE = """
(async () => {
    const report = (name, value) =>
        window.talvenor.invoke("action", { op: "report", channel: JSON.stringify({ name, value }) });
    const move = () => window.talvenor.invoke("action", { op: "move", channel: "stable" })
        .then((value) => ({ value }), (error) => ({ error }));
    const events = [];
    let arrived = null;
    await window.talvenor.listen("progress", (message) => { events.push(message.payload); if (arrived) arrived(); });
    await report("cancelled", await move());
    const chosen = await move();
    if (!events.length) await new Promise((resolve) => { arrived = resolve; });
    await report("chosen", { reply: chosen, events });
    await report("current", await move());
    const source = () => window.talvenor.invoke("action", { op: "source", channel: "stable" })
        .then((value) => ({ value }), (error) => ({ error }));
    await report("sourceCancelled", await source());
    await report("sourceChosen", await source());
    await window.talvenor.invoke("action", { op: "apply", channel: "{{FIRST}}" });
    await window.talvenor.invoke("action", { op: "apply", channel: "{{SECOND}}" });
    await report("done", true);
})().catch((error) => window.talvenor.invoke("action",
    { op: "report", channel: JSON.stringify({ name: "crash", value: String(error) }) }));
"""
CHOOSER = "^Папка игры$"
SOURCE_CHOOSER = "^Взять файлы из папки$"

# The fifth run's page installs twice; each installation ends when the test
# creates the file its channel names, whose name is the version it reports.
APPLY_PROBE = """
(async () => {
    const report = (name, value) =>
        window.talvenor.invoke("action", { op: "report", channel: JSON.stringify({ name, value }) });
    const apply = (file) => window.talvenor.invoke("action", { op: "apply", channel: file })
        .then((value) => ({ value }), (error) => ({ error }));
    await report("focused", await apply("{{FOCUSED}}"));
    await report("unfocused", await apply("{{UNFOCUSED}}"));
    await report("done", true);
})().catch((error) => window.talvenor.invoke("action",
    { op: "report", channel: JSON.stringify({ name: "crash", value: String(error) }) }));
"""


class SessionBus:
    """A D-Bus session bus of the test's own, with a desktop's notification
    server on it that tells what it was asked to show."""

    def __init__(self, directory):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                        "--address=unix:path=" + os.path.join(directory, "bus")],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.server = None
        try:
            self.address = self.daemon.stdout.readline().strip()
            if not self.address:
                raise RuntimeError("dbus-daemon did not start")
            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
            self.server = subprocess.Popen([ARGS.notifications], env=env, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, text=True)
            self.shown = []
            self.ready = threading.Event()
            threading.Thread(target=self._read, daemon=True).start()
            if not self.ready.wait(DEADLINE):
                raise RuntimeError("the notification server did not start")
        except BaseException:
            self.close()
            raise

    def _read(self):
        for line in self.server.stdout:
            if line.startswith("READY"):
                self.ready.set()
            elif line.startswith("NOTIFY "):
                self.shown.append(line[len("NOTIFY "):].rstrip("\n").split("\t"))

    def click(self):
        self.server.stdin.write("invoke\n")
        self.server.stdin.flush()

    def close(self):
        for process in (self.server, self.daemon):
            if process and process.poll() is None:
                process.terminate()
                process.wait(timeout=DEADLINE)


def install_game(data_home):
    """A managed 1.0.0 on "stable" whose game first runs the child that
    reports what it inherited, then says it runs and waits for "go"."""
    channel = os.path.join(data_home, APP_ID, "games", "stable")
    game = os.path.join(channel, "1.0.0")
    os.makedirs(game)
    with open(os.path.join(channel, "state.json"), "w", encoding="utf-8") as state:
        state.write('{"current":"1.0.0","previous":null,"newest":"1.0.0"}')
    executable = os.path.join(game, "talvenor.x86_64")
    with open(executable, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n'%s' || exit 1\n: > running\n"
                     "i=0\nwhile [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                     % os.path.abspath(ARGS.inheritance_probe))
    os.chmod(executable, 0o755)
    return channel, game


def lock_is_free(channel):
    with open(os.path.join(channel, "update.lock"), "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(lock, fcntl.LOCK_UN)
        return True


def png_pixels(path):
    """The pixels of an 8-bit RGBA PNG without interlace, as the icons are,
    each as the cardinal _NET_WM_ICON holds: 0xAARRGGBB."""
    with open(path, "rb") as source:
        data = source.read()
    chunks, at = {}, 8
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8]
        chunks[kind] = chunks.get(kind, b"") + data[at + 8:at + 8 + length]
        at += 12 + length
    width, height = int.from_bytes(chunks[b"IHDR"][0:4], "big"), int.from_bytes(chunks[b"IHDR"][4:8], "big")
    assert chunks[b"IHDR"][8:10] == b"\x08\x06" and chunks[b"IHDR"][12] == 0, path + " is not 8-bit RGBA"
    raw, stride, rows, previous = zlib.decompress(chunks[b"IDAT"]), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up, corner = previous[x], previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xff
            elif kind == 2:
                line[x] = (line[x] + up) & 0xff
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xff
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xff
        rows.append(line)
        previous = line
    return width, [(r[x + 3] << 24) | (r[x] << 16) | (r[x + 1] << 8) | r[x + 2]
                   for r in rows for x in range(0, stride, 4)]


def window_icons(display, window):
    """The images of a window's _NET_WM_ICON: {size: pixels}."""
    text = display.run("xprop", "-len", str(1 << 24), "-id", window, "-notype", "32c", "_NET_WM_ICON")
    if "=" not in text:
        return {}
    numbers = [int(n) for n in text.split("=", 1)[1].replace(",", " ").split()]
    images, at = {}, 0
    while at + 2 <= len(numbers):
        width, height = numbers[at], numbers[at + 1]
        images[width] = numbers[at + 2:at + 2 + width * height]
        at += 2 + width * height
    return images


def icon_theme(directory):
    """A data directory whose hicolor theme holds the icons as the package installs them."""
    for size in ICON_SIZES:
        apps = os.path.join(directory, "icons", "hicolor", "%dx%d" % (size, size), "apps")
        os.makedirs(apps)
        shutil.copy(os.path.join(ARGS.icons, "%d.png" % size), os.path.join(apps, APP_ID + ".png"))
    return directory


def hints(display, window):
    return display.run("xprop", "-id", window, "WM_NORMAL_HINTS")


def size(display, window):
    info = display.run("xwininfo", "-id", window)
    fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
    return int(fields["Width"]), int(fields["Height"])


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="talvenor-shell-")
        cls.data_home = os.path.join(cls.temp, "data")
        cls.display = None
        cls.listener = Listener()
        launchers = []
        try:
            cls.display = Display()
            # The icons where the desktop finds installed ones, and the
            # user's cache directory of this test.
            cls.cache_home = os.path.join(cls.temp, "cache")
            cls.display.env.update(XDG_DATA_DIRS=icon_theme(os.path.join(cls.temp, "share")) + ":/usr/share",
                                   XDG_CACHE_HOME=cls.cache_home)

            first = Launcher(cls.display, cls.data_home,
                             probe_file(cls.temp, "first.js", "kept", cls.listener.port))
            launchers.append(first)
            first.wait_done()
            cls.windows = wait_for("the window", lambda: cls.display.run(
                "xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$").split())
            window = cls.windows[0]
            cls.opened = size(cls.display, window)
            cls.hints = hints(cls.display, window)
            cls.icons = window_icons(cls.display, window)
            shot = os.path.join(ARGS.out, "launcher.png")

            # The page may paint a moment after its script has reported, on
            # a loaded machine: take the picture again until it shows the page.
            def painted():
                cls.display.run("import", "-window", "root", shot)
                return os.path.getsize(shot) > 10000
            try:
                wait_for("the painted page", painted)
            except AssertionError:
                pass  # test_screenshot_written reports it
            cls.display.run("xdotool", "windowsize", window, "500", "400")
            cls.shrunk = wait_for("the resize", lambda: (s := size(cls.display, window)) != cls.opened and s)
            cls.display.run("xdotool", "windowsize", window, "1200", "760")
            cls.grown = wait_for("the resize", lambda: (s := size(cls.display, window)) != cls.shrunk and s)
            cls.display.run("wmctrl", "-i", "-c", window)
            cls.first_status = first.wait_exit()
            cls.first = first

            # The second run is a handed-off child with a staged update directory:
            # it must never try to hand over, and opens its window as usual.
            os.makedirs(os.path.join(cls.data_home, APP_ID, "launcher"), exist_ok=True)
            second = Launcher(cls.display, cls.data_home,
                              probe_file(cls.temp, "second.js", "again", cls.listener.port),
                              {"TALVENOR_LAUNCHER_CHILD": "1"})
            launchers.append(second)
            second.wait_done()
            cls.close_window("the second window")
            cls.second_status = second.wait_exit()
            cls.second = second

            # The third starts a game and has its window closed while the
            # game runs: the process stays, without a window, until it ends.
            channel, game = install_game(cls.data_home)
            third = Launcher(cls.display, cls.data_home, script_file(cls.temp, "play.js", PLAY_PROBE))
            launchers.append(third)
            third.wait_done()
            wait_for("the game", lambda: os.path.exists(os.path.join(game, "running")))
            cls.close_window("the third window")
            wait_for("the window to close", lambda: not cls.display.run(
                "xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$").split())
            try:
                # A launcher that ended with its window would be gone by now.
                third.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
            cls.stayed = third.process.poll() is None
            cls.lock_free_while_running = lock_is_free(channel)
            with open(os.path.join(game, "go"), "w", encoding="utf-8"):
                pass
            cls.third_status = third.wait_exit()
            cls.lock_free_after = lock_is_free(channel)
            with open(os.path.join(game, "inherited.txt"), encoding="utf-8") as inherited:
                cls.inherited = inherited.read()
            cls.third = third

            # The fourth works the desktop's folder chooser as the player
            # does; with no portal on this display it is GTK's own dialog.
            cls.target = os.path.join(cls.temp, "games-disk")
            os.makedirs(cls.target)
            # A copy of the game on another disk, and the two installations
            # that follow its choice, which end at once.
            cls.source = os.path.join(cls.temp, "usb-copy")
            os.makedirs(cls.source)
            cls.installs = [os.path.join(cls.temp, name) for name in ("1.5.0", "1.6.0")]
            for name in cls.installs:
                open(name, "w").close()
            probe = MOVE_PROBE.replace("{{FIRST}}", cls.installs[0]).replace("{{SECOND}}", cls.installs[1])
            fourth = Launcher(cls.display, cls.data_home, script_file(cls.temp, "move.js", probe))
            launchers.append(fourth)
            chooser = cls.chooser()
            cls.chooser_parent = cls.display.run("xprop", "-id", chooser, "WM_TRANSIENT_FOR")
            cls.launcher_window = cls.display.run(
                "xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$").split()
            cls.display.run("xdotool", "windowfocus", "--sync", chooser)
            cls.display.run("xdotool", "key", "Escape")
            wait_for("the cancelled choice", lambda: fourth.report("cancelled"))
            cls.display.run("xdotool", "windowfocus", "--sync", cls.chooser())
            # Ctrl+L opens the location entry, which takes the typed path;
            # Enter chooses the folder it names.
            cls.display.run("xdotool", "key", "ctrl+l")
            cls.display.run("xdotool", "type", cls.target)
            cls.display.run("xdotool", "key", "Return")
            wait_for("the chosen folder", lambda: fourth.report("chosen"))
            # The third choice is taken as the chooser opens: it opens at
            # the games folder.
            cls.display.run("xdotool", "windowfocus", "--sync", cls.chooser())
            cls.display.run("xdotool", "key", "ctrl+l")
            cls.display.run("xdotool", "key", "Return")
            wait_for("the current folder", lambda: fourth.report("current"))
            cls.display.run("xdotool", "windowfocus", "--sync", cls.chooser(SOURCE_CHOOSER))
            cls.display.run("xdotool", "key", "Escape")
            wait_for("the cancelled source", lambda: fourth.report("sourceCancelled"))
            cls.display.run("xdotool", "windowfocus", "--sync", cls.chooser(SOURCE_CHOOSER))
            cls.display.run("xdotool", "key", "ctrl+l")
            cls.display.run("xdotool", "type", cls.source)
            cls.display.run("xdotool", "key", "Return")
            fourth.wait_done()
            cls.close_window("the fourth window")
            cls.fourth_status = fourth.wait_exit()
            cls.fourth = fourth

            # The fifth installs twice, once while its window has the focus
            # and once while another window has it; only the second is told
            # by the desktop, and a click on that brings the launcher back.
            cls.bus = SessionBus(cls.temp)
            focused = os.path.join(cls.temp, "1.3.0")
            unfocused = os.path.join(cls.temp, "1.4.0")
            probe = APPLY_PROBE.replace("{{FOCUSED}}", focused).replace("{{UNFOCUSED}}", unfocused)
            fifth = Launcher(cls.display, cls.data_home, script_file(cls.temp, "apply.js", probe),
                             {"DBUS_SESSION_BUS_ADDRESS": cls.bus.address})
            launchers.append(fifth)
            window = wait_for("the fifth window", lambda: cls.display.run(
                "xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$").split())[0]
            cls.display.run("xdotool", "windowactivate", "--sync", window)
            open(focused, "w").close()
            wait_for("the focused installation", lambda: fifth.report("focused"))
            other = subprocess.Popen(["xmessage", "-title", "другое окно", "другое окно"], env=cls.display.env)
            cls.others = [other]
            other_window = wait_for("the other window", lambda: cls.display.run(
                "xdotool", "search", "--onlyvisible", "--name", "^другое окно$").split())[0]
            cls.display.run("xdotool", "windowactivate", "--sync", other_window)
            open(unfocused, "w").close()
            wait_for("the unfocused installation", lambda: fifth.report("unfocused"))
            wait_for("the notification", lambda: cls.bus.shown)
            cls.active_before_click = cls.display.run("xdotool", "getactivewindow").strip()
            cls.bus.click()
            cls.raised = wait_for("the raised window", lambda: cls.display.run(
                "xdotool", "getactivewindow").strip() == window)
            cls.fifth_window = window
            fifth.wait_done()
            cls.close_window("the fifth window")
            cls.fifth_status = fifth.wait_exit()
            cls.fifth = fifth

            env = dict(os.environ, XDG_DATA_HOME=cls.data_home)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            cls.headless = subprocess.run([ARGS.launcher], env=env, capture_output=True, text=True,
                                          timeout=DEADLINE)
        except BaseException:
            for launcher in launchers:
                sys.stderr.write(launcher.stderr)
            cls.tearDownClass()
            raise
        finally:
            for launcher in launchers:
                launcher.kill()

    @classmethod
    def close_window(cls, what):
        window = wait_for(what, lambda: cls.display.run(
            "xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$").split())[0]
        cls.display.run("wmctrl", "-i", "-c", window)

    @classmethod
    def chooser(cls, title=CHOOSER):
        return wait_for("the folder chooser", lambda: cls.display.run(
            "xdotool", "search", "--onlyvisible", "--name", title).split())[0]

    @classmethod
    def tearDownClass(cls):
        for other in getattr(cls, "others", []):
            other.kill()
            other.wait()
        if getattr(cls, "bus", None):
            cls.bus.close()
            cls.bus = None
        if cls.display:
            cls.display.close()
            cls.display = None
        cls.listener.close()
        shutil.rmtree(cls.temp, ignore_errors=True)

    def test_one_window_of_the_table(self):
        self.assertEqual(len(self.windows), 1)
        self.assertEqual(self.opened, (1040, 680))
        self.assertIn("program specified minimum size: 760 by 550", self.hints)
        self.assertNotIn("maximum size", self.hints)

    def test_the_window_shows_the_installed_icon_of_the_application_id(self):
        # GTK puts what fits into one X request, so the largest sizes may be
        # left out; taskbars and window switchers ask for the small ones.
        sizes = sorted(self.icons)
        for size in (16, 32, 48):
            self.assertIn(size, sizes)
        for size in sizes:
            with self.subTest(size=size):
                self.assertIn(size, ICON_SIZES)
                width, pixels = png_pixels(os.path.join(ARGS.icons, "%d.png" % size))
                self.assertEqual(width, size)
                differ = sum(a != b for a, b in zip(self.icons[size], pixels))
                self.assertEqual((len(self.icons[size]), differ), (len(pixels), 0), "pixels that differ")

    def test_the_web_cache_is_in_the_users_cache_directory(self):
        self.assertTrue(os.path.isdir(os.path.join(self.cache_home, APP_ID)))
        self.assertFalse(os.path.exists(os.path.join(self.data_home, APP_ID, "webview", "cache")))

    def test_window_cannot_shrink_below_minimum_but_grows(self):
        self.assertEqual(self.shrunk, (760, 550))
        self.assertEqual(self.grown, (1200, 760))

    def test_closing_the_window_ends_with_status_0(self):
        self.assertEqual(self.first_status, 0, self.first.stderr)
        self.assertEqual(self.second_status, 0, self.second.stderr)

    def test_a_running_game_keeps_the_process_and_the_lock_after_the_window(self):
        self.assertIn("play", self.third.calls)
        self.assertTrue(self.stayed, "the launcher ended while its game ran")
        self.assertFalse(self.lock_free_while_running)
        self.assertEqual(self.third_status, 0, self.third.stderr)
        self.assertTrue(self.lock_free_after)

    def test_the_game_inherits_only_the_standard_streams_and_default_signals(self):
        self.assertEqual(self.inherited, "descriptors 0 1 2\nnot default\nblocked\n")

    def test_page_runs_under_the_policy_in_a_secure_origin(self):
        self.assertEqual(self.first.report("policy"), POLICY)
        bridge = self.first.report("bridge")
        self.assertEqual(bridge["origin"], "talvenor://app")
        self.assertTrue(bridge["secure"])

    def test_only_the_page_files_are_served(self):
        self.assertEqual(self.first.report("files"), {"cover": True, "builtInScript": False, "missing": False})

    def test_bridge_shape_and_private_handler(self):
        bridge = self.first.report("bridge")
        self.assertEqual(bridge["keys"], ["invoke", "listen"])
        self.assertTrue(bridge["frozen"])
        self.assertFalse(bridge["handlerInMainWorld"])

    def test_replies_and_errors(self):
        report = self.first.report
        cases = [
            ("state record", "local", {"value": {"installed": False, "launcher": "0.1.2", "managed": False,
                                                 "platform": "linux", "previous": False, "server": True,
                                                 "version": None}}),
            ("pause answers null", "pause", {"value": None}),
            ("error chain as text", "fail", {"error": "Не удалось запустить игру: No such file or directory"}),
            ("exception as text", "throws", {"error": "сбой внутри операции"}),
            ("bytes that are not UTF-8 in a reply", "rawReply", {"value": {"kind": "a\ufffd\ufffdb"}}),
            ("bytes that are not UTF-8 in an error", "rawError",
             {"error": "Неверный манифест: syntax error; last read: '\ufffd'"}),
            ("bytes that are not UTF-8 in an event", "rawEvent", {"text": "a\ufffdb"}),
            ("a busy lock keeps its cause", "busy", {"error": "Лаунчер уже занят: Ресурс временно недоступен"}),
            ("a system cause in Russian", "noSpace", {"error": "Нет файла data/x: Недостаточно места на диске"}),
            ("no channel", "missingChannel", {"error": ARGUMENT_ERROR}),
            ("op not a string", "numberOp", {"error": ARGUMENT_ERROR}),
            ("no arguments", "noArgs", {"error": ARGUMENT_ERROR}),
            ("other command", "otherCommand", {"error": "Неизвестная команда other"}),
            ("other command before its arguments", "otherCommandBadArgs", {"error": "Неизвестная команда other"}),
            ("command not a string", "numberCommand", {"error": "Неизвестная команда"}),
            ("no command", "noCommand", {"error": "Неизвестная команда"}),
            ("arguments not an object", "argsNotObject", {"error": ARGUMENT_ERROR}),
            ("negative limit", "negativeLimit", {"error": ARGUMENT_ERROR}),
            ("fractional limit", "fractionalLimit", {"error": ARGUMENT_ERROR}),
            ("unknown local network setting", "unknownLan", {"error": ARGUMENT_ERROR}),
        ]
        for name, key, expected in cases:
            with self.subTest(name):
                self.assertEqual(report(key), expected)

    def test_original_error_words_go_to_the_log(self):
        for line in ("talvenor-launcher: busy: Лаунчер уже занят: Resource temporarily unavailable",
                     "talvenor-launcher: no_space: Нет файла data/x: No space left on device"):
            self.assertIn(line, self.first.stderr.splitlines())

    def test_long_operation_blocks_neither_pause_nor_others(self):
        concurrency = self.first.report("concurrency")
        self.assertEqual(concurrency["pauseDuringHold"], {"value": None})
        self.assertEqual(concurrency["localDuringHold"]["value"]["launcher"], "0.1.2")
        self.assertFalse(concurrency["holdSettledEarly"])
        self.assertEqual(concurrency["hold"], {"value": "held"})

    def test_events_reach_listeners_until_unlisten(self):
        events = self.first.report("events")
        self.assertEqual(events["first"], [{"event": "progress", "payload": {
            "phase": "download", "done": 1, "total": 2, "downloaded": 3, "reused": 4}}])
        self.assertEqual(events["second"], 2)
        self.assertEqual(events["unlistenType"], "function")

    def test_local_storage_outlives_the_process(self):
        self.assertIsNone(self.first.report("storage"))
        self.assertEqual(self.second.report("storage"), "kept")

    def test_navigation_away_is_refused(self):
        self.assertEqual(self.first.report("stayed"), "talvenor://app/index.html")
        self.assertEqual(self.listener.connections, 0)

    def test_page_itself_calls_action(self):
        self.assertIn("local", self.first.calls)

    def test_move_takes_its_folder_from_the_chooser_alone(self):
        folder = {"available": True, "free": "Свободно 120.5 ГиБ", "path": "/games"}
        self.assertEqual(self.fourth.report("cancelled"), {"value": folder})
        chosen = self.fourth.report("chosen")
        self.assertEqual(chosen["reply"], {"value": {"available": True, "free": None, "path": self.target}})
        self.assertEqual(chosen["events"][0]["phase"], "Переносим игру")
        moves = [line[len("work move "):] for line in self.fourth.lines if line.startswith("work move")]
        self.assertEqual(len(moves), 2, moves)
        self.assertEqual(moves[0], self.target, "a move into the chosen folder")
        # The third choice was taken where the chooser opened (GTK's location
        # entry may complete it to a folder inside).
        games = os.path.join(self.data_home, "org.talvenor.Launcher", "games")
        self.assertTrue(moves[1] == games or moves[1].startswith(games + os.sep), moves[1])
        self.assertEqual(self.fourth_status, 0, self.fourth.stderr)

    def test_chooser_stays_above_the_launcher(self):
        self.assertEqual(len(self.launcher_window), 1)
        parent = self.chooser_parent.rsplit("#", 1)[-1].strip()
        self.assertEqual(int(parent, 16), int(self.launcher_window[0]), self.chooser_parent)

    def test_an_installation_ending_in_the_background_is_told_by_the_desktop(self):
        self.assertEqual(self.fifth.report("focused"), {"value": {"version": "1.3.0"}})
        self.assertEqual(self.fifth.report("unfocused"), {"value": {"version": "1.4.0"}})
        self.assertEqual(self.bus.shown, [["Готово к запуску", "Талвенор, версия 1.4.0", "default,"]],
                         "one notification, of the installation that ended unfocused")
        self.assertNotEqual(self.active_before_click, self.fifth_window)
        self.assertTrue(self.raised)
        self.assertEqual(self.fifth_status, 0, self.fifth.stderr)

    def test_the_source_folder_comes_from_the_chooser_and_serves_one_install(self):
        self.assertEqual(self.fourth.report("sourceCancelled"), {"value": False})
        self.assertEqual(self.fourth.report("sourceChosen"), {"value": True})
        self.assertNotIn("source", self.fourth.calls, "the chooser is the shell's, not an operation")
        calls = [line for line in self.fourth.lines if not line.startswith("work report")]
        at = calls.index("work with-source " + self.source)
        wanted = ["work with-source " + self.source] + ["work apply " + name for name in self.installs]
        self.assertEqual(calls[at:], wanted, "the chosen folder serves the next install alone")

    def test_no_display_is_fatal_with_status_101(self):
        self.assertEqual(self.headless.returncode, 101)
        self.assertTrue(self.headless.stderr.startswith("Не удалось открыть лаунчер: "), self.headless.stderr)

    def test_screenshot_written(self):
        self.assertGreater(os.path.getsize(os.path.join(ARGS.out, "launcher.png")), 10000)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--inheritance-probe", required=True)
    parser.add_argument("--notifications", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--icons", required=True)
    ARGS, rest = parser.parse_known_args()
    # A time-out of the test runner terminates us; the clean-up must still run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
