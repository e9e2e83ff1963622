"""The page test harness: an X server of its own, WebKitGTK's MiniBrowser
driven through WebKitWebDriver's W3C WebDriver interface, and a local HTTP
server that serves the page files with the launcher's content security policy
and a fake bridge in front of app.js.

Standard library only. Every process started here is stopped by close(),
which the runner calls on every path.
"""

import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

# The policy the shell sends with the page; a violation shows up in the
# fake bridge's record.
CSP = ("default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
       "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'")

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
}

# A guard against a hung browser, not a measurement: every wait below polls a
# condition and normally ends within milliseconds.
PATIENCE = 30


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PageServer:
    """Serves the page directory; "/index.html" is the page with the fake
    bridge and the current case's script loaded first, "/shipped.html" the
    page exactly as it ships."""

    def __init__(self, page_dir, bridge_path):
        self.page_dir = page_dir
        self.bridge_path = bridge_path
        self.scenario = {"storage": {}, "replies": {}}
        harness = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body, kind = harness.file(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Security-Policy", CSP)
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def file(self, path):
        if path == "/scenario.js":
            text = "window.pageScenario = " + json.dumps(self.scenario, ensure_ascii=False) + ";\n"
            return text.encode(), TYPES[".js"]
        if path == "/fake-bridge.js":
            with open(self.bridge_path, "rb") as f:
                return f.read(), TYPES[".js"]
        if path in ("/index.html", "/shipped.html"):
            with open(os.path.join(self.page_dir, "index.html"), encoding="utf-8") as f:
                html = f.read()
            if path == "/index.html":
                marker = '<script src="app.js"'
                if marker not in html:
                    raise RuntimeError("index.html does not load app.js")
                html = html.replace(marker, '<script src="scenario.js"></script>\n'
                                    '<script src="fake-bridge.js"></script>\n' + marker, 1)
            return html.encode("utf-8"), TYPES[".html"]
        name = path.lstrip("/")
        if name in ("app.js", "style.css", "cover.png"):
            with open(os.path.join(self.page_dir, name), "rb") as f:
                return f.read(), TYPES[os.path.splitext(name)[1]]
        return None, None

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Browser:
    def __init__(self, page_dir, bridge_path):
        self.procs = []
        self.home = tempfile.mkdtemp(prefix="talvenor-page-")
        self.server = None
        self.session = None
        try:
            self.server = PageServer(page_dir, bridge_path)
            self.display = self._start_x()
            self.port = free_port()
            env = dict(os.environ, DISPLAY=self.display, HOME=self.home,
                       XDG_DATA_HOME=os.path.join(self.home, "data"),
                       XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                       XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                       XDG_RUNTIME_DIR=self.home, NO_AT_BRIDGE="1", GTK_A11Y="none")
            env.pop("WAYLAND_DISPLAY", None)
            self._spawn(["WebKitWebDriver", "--port=%d" % self.port], env)
            self._wait_for_driver()
            reply = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}}}})
            self.session = reply["sessionId"]
        except BaseException:
            self.close()
            raise

    def _spawn(self, argv, env=None, **kw):
        # Each process leads its own group so that close() also reaches the
        # browser and web processes the driver starts.
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def _start_x(self):
        read, write = os.pipe()
        try:
            self._spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1200x24",
                         "-nolisten", "tcp", "-noreset"], pass_fds=(write,))
            os.close(write)
            write = None
            number = b""
            with os.fdopen(read, "rb") as f:
                read = None
                while not number.endswith(b"\n"):
                    chunk = f.read(1)
                    if not chunk:
                        raise RuntimeError("Xvfb did not report a display")
                    number += chunk
            return ":" + number.decode().strip()
        finally:
            for fd in (read, write):
                if fd is not None:
                    os.close(fd)

    def _wait_for_driver(self):
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                self._request("GET", "/status")
                return
            except (OSError, WebDriverError):
                if time.monotonic() > deadline:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=PATIENCE * 2) as f:
                return json.loads(f.read())["value"]
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read())["value"]
            except (ValueError, KeyError):
                raise WebDriverError("%s %s: HTTP %d" % (method, path, e.code))
            raise WebDriverError("%s %s: %s: %s" % (method, path, value.get("error"), value.get("message")))

    def _call(self, method, path, body=None):
        return self._request(method, "/session/%s%s" % (self.session, path), body)

    # Navigation and scripts.

    def open(self, scenario, page="/index.html"):
        self.server.scenario = scenario
        self._call("POST", "/url", {"url": self.server.origin + page})

    def run(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def idle(self):
        """The page's view once every answered call has been acted on."""
        return self.run_async("const done = arguments[arguments.length - 1];"
                              "window.fakeBridge.idle().then(done);")

    def wait_for(self, script, *args):
        deadline = time.monotonic() + PATIENCE
        while True:
            value = self.run(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("page never reached: " + script)
            time.sleep(0.02)

    # Input, through the driver, so that hidden, covered or disabled
    # elements cannot be pressed.

    def element(self, css):
        found = self._call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self._call("POST", "/element/%s/click" % self.element(css), {})

    def keys(self, *keys):
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self._call("DELETE", "/actions")

    # Window and pictures.

    def viewport(self, width, height):
        """Sizes the window so that the page itself is width × height."""
        for _ in range(4):
            inner = self.run("return [window.innerWidth, window.innerHeight];")
            if inner == [width, height]:
                return
            rect = self._call("GET", "/window/rect")
            self._call("POST", "/window/rect", {"width": rect["width"] + width - inner[0],
                                                "height": rect["height"] + height - inner[1]})
            self.wait_for("return window.innerWidth > 0;")
        inner = self.run("return [window.innerWidth, window.innerHeight];")
        if inner != [width, height]:
            raise AssertionError("viewport is %s, not %dx%d" % (inner, width, height))

    def screenshot(self, path):
        data = base64.b64decode(self._call("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(data)
        return data

    def close(self):
        if self.session is not None:
            try:
                self._call("DELETE", "")
            except (OSError, WebDriverError):
                pass
            self.session = None
        for proc in reversed(self.procs):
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
            # Children of the driver may outlive it in its process group.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.procs = []
        if self.server is not None:
            self.server.close()
            self.server = None
        shutil.rmtree(self.home, ignore_errors=True)
