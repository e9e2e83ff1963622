"""The processes around the real launcher in the end-to-end flows: an X
server with a window manager, nginx serving a release server directory on
127.0.0.1, a stand-in for itch.io's wharf API, and the launcher itself,
started by WebKitWebDriver (through selenium's WebKitGTK driver) by way of a
small wrapper script that records the launcher's exit status.

Everything started here is registered with one `Processes` and stopped by its
close(), which the pytest fixture calls on every path.
"""

import http.server
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.webkitgtk.options import Options
from urllib3.exceptions import HTTPError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "page"))
import pagedriver  # noqa: E402  (the page tests' steps on a selenium session)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "nginx"))
import serve  # noqa: E402  (the nginx configuration shared by tests, benchmarks and the demo)

# A guard against a hung process, not a measurement: every wait polls a
# condition and normally ends long before.
PATIENCE = 60


def wait_until(what, check, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class Processes:
    """Every child process of the run, each the leader of its own process
    group so that stopping it also stops what it started."""

    def __init__(self):
        self.children = []
        self.launchers = []
        self.pages = []

    def start(self, argv, env=None, log=None, **kw):
        out = open(log, "ab") if log else subprocess.DEVNULL
        try:
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True, **kw)
        finally:
            if log:
                out.close()
        self.children.append(proc)
        return proc

    def watch(self, launcher):
        """A launcher started by the driver; killed at the end if it still runs."""
        self.launchers.append(launcher)

    def close(self):
        # A session left open would leave its driver running.
        for page in self.pages:
            page.end()
        for launcher in self.launchers:
            launcher.kill()
        for proc in reversed(self.children):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            # Children may outlive their leader in its group.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.children = []


class Display:
    """Xvfb on a display it picks itself, with openbox managing the windows
    so that a window can be closed the way a player closes it."""

    def __init__(self, processes, home, screen="1280x800x24"):
        read, write = os.pipe()
        processes.start(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp",
                         "-noreset"], pass_fds=[write])
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number, HOME=home, XDG_RUNTIME_DIR=home,
                        XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                        NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.env.pop("WAYLAND_DISPLAY", None)
        processes.start(["openbox"], env=self.env)
        wait_until("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run("xprop", "-root"))

    def run(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=PATIENCE).stdout

    def choose_folder(self, folder, before_enter=None):
        """Chooses `folder` in the launcher's folder chooser (GTK's own
        dialog, since there is no portal here) as a player can with the
        keyboard: Ctrl+L opens the location entry, which takes the typed
        path, and Enter chooses the folder it names."""
        chooser = wait_until("the folder chooser", lambda: self.run(
            "xdotool", "search", "--onlyvisible", "--name", "^Папка игры$").split())[0]
        self.run("xdotool", "windowfocus", "--sync", chooser)
        self.run("xdotool", "key", "ctrl+l")
        self.run("xdotool", "type", folder)
        if before_enter:
            before_enter()
        self.run("xdotool", "key", "Return")

    def close_window(self, title):
        """Asks the window manager to close the window, as its close button does."""
        windows = wait_until("the window " + title, lambda: self.run(
            "xdotool", "search", "--onlyvisible", "--name", "^" + title + "$").split())
        for window in windows:
            self.run("wmctrl", "-i", "-c", window)


class Nginx:
    """nginx on 127.0.0.1 serving `root`: "/updates/" is the release server
    directory with the locations and headers of docs/hosting.md, objects
    throttled so that a download can be paused halfway, and "/download/" the
    launcher's own files, as tools/nginx/serve.py configures it. The access
    log records every request with its range and the bytes sent."""

    def __init__(self, processes, root, prefix, port, rate):
        for name in ("updates", "download"):
            os.makedirs(os.path.join(root, name), exist_ok=True)
        self.log = os.path.join(prefix, "access.log")
        self.port = port
        proc = processes.start(serve.write_config(prefix, root, port, rate=rate))

        def listening():
            if proc.poll() is not None:
                with open(os.path.join(prefix, "error.log")) as f:
                    raise RuntimeError("nginx did not start: " + f.read())
            return serve.bound(prefix, port)
        wait_until("nginx", listening)

    def entries(self):
        """The requests logged so far, oldest first."""
        return serve.read_log(self.log)


class ItchStandIn:
    """Answers GET /wharf/latest like itch.io's wharf API and records the
    queries it was asked."""

    def __init__(self, port, latest):
        self.latest = latest
        self.queries = []
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path != "/wharf/latest":
                    self.send_error(404)
                    return
                stand_in.queries.append(url.query)
                body = json.dumps({"latest": stand_in.latest}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Launcher:
    """One run of the launcher as the driver's browser. The driver starts
    the wrapper, the wrapper starts the launcher with the run's own data
    directory and writes its exit status once it ends."""

    def __init__(self, processes, directory, binary, data_home, played):
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        self.status_file = os.path.join(directory, "status")
        self.pid_file = os.path.join(directory, "pid")
        self.log = os.path.join(directory, "launcher.log")
        self.wrapper = os.path.join(directory, "launcher.sh")
        q = shlex.quote
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"export XDG_DATA_HOME={q(data_home)} TALVENOR_E2E_PLAYED={q(played)}\n"
                    f"{q(binary)} >>{q(self.log)} 2>&1 &\n"
                    f"echo $! >{q(self.pid_file)}\n"
                    "wait $!\n"
                    f"echo $? >{q(self.status_file)}\n")
        os.chmod(self.wrapper, 0o755)
        self.binary = os.path.realpath(binary)
        processes.watch(self)

    def exit_status(self):
        def written():
            try:
                with open(self.status_file) as f:
                    text = f.read()
                return text if text.endswith("\n") else None
            except FileNotFoundError:
                return None
        return int(wait_until("the launcher to exit", written))

    def kill(self):
        """Kills the launcher if it has not ended; the pid is checked against
        the binary first, so a number reused by another process is left alone."""
        if os.path.exists(self.status_file):
            return
        try:
            with open(self.pid_file) as f:
                pid = int(f.read().strip())
            if os.path.realpath("/proc/%d/exe" % pid) == self.binary:
                os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def output(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Page(pagedriver.Page):
    """A selenium session whose browser is the launcher: the page tests'
    steps, pointed at the launcher's own window."""

    def __init__(self, driver, launcher):
        options = Options()
        options.binary_location = launcher.wrapper
        # The name the launcher gives its automation sessions, in place of
        # selenium's default, MiniBrowser.
        options.set_capability("browserName", "talvenor-launcher")
        super().__init__(webdriver.WebKitGTK(options=options, service_log_path=driver.next_log()))
        driver.processes.pages.append(self)

    def until(self, what, script, *args, patience=PATIENCE):
        return wait_until(what, lambda: self.run(script, *args), patience)

    def end(self):
        """Drops the session and its driver; the launcher has gone by then or
        goes with it, so the driver may no longer answer."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except (WebDriverException, HTTPError, OSError):
                pass
            self.driver = None


class Driver:
    """How the sessions start WebKitWebDriver: selenium's WebKitGTK driver
    starts one for each session, in this process's environment, which from
    here on is the display's. Each one logs to a file of its own beside `log`."""

    def __init__(self, processes, env, log):
        os.environ.clear()
        os.environ.update(env)
        self.processes = processes
        self.log = log
        self.count = 0

    def next_log(self):
        self.count += 1
        stem, ext = os.path.splitext(self.log)
        return "%s-%d%s" % (stem, self.count, ext)
