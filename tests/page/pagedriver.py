"""The page under test: an X server of its own, a local HTTP server that serves
the page files with the launcher's content security policy and a fake bridge
in front of app.js, and the few steps the cases take on a selenium WebKitGTK
session (WebKitWebDriver driving MiniBrowser, or the launcher itself in the
end-to-end tests).

Every process started here is stopped by the close() of what started it,
which the pytest fixtures call on every path.
"""

import http.server
import json
import os
import signal
import subprocess
import threading
import time

from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By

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


class Xvfb:
    """An X server of its own; `display` is its name, such as ":5"."""

    def __init__(self, screen="1920x1200x24"):
        read, write = os.pipe()
        try:
            # The server leads its own process group, so that close() stops
            # it whatever it started.
            self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen,
                                          "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(write)
            write = None
            number = b""
            with os.fdopen(read, "rb") as f:
                read = None
                while not number.endswith(b"\n"):
                    chunk = f.read(1)
                    if not chunk:
                        self.close()
                        raise RuntimeError("Xvfb did not report a display")
                    number += chunk
            self.display = ":" + number.decode().strip()
        finally:
            for fd in (read, write):
                if fd is not None:
                    os.close(fd)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Page:
    """The steps the cases take on a selenium session. Input goes through the
    driver, so that hidden, covered or disabled elements cannot be pressed."""

    def __init__(self, driver, server=None):
        self.driver = driver
        self.server = server

    # Navigation and scripts.

    def open(self, scenario, page="/index.html"):
        self.server.scenario = scenario
        self.driver.get(self.server.origin + page)

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def run_async(self, script, *args):
        return self.driver.execute_async_script(script, *args)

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

    # Input.

    def click(self, css):
        self.driver.find_element(By.CSS_SELECTOR, css).click()

    def keys(self, *keys):
        actions = ActionBuilder(self.driver)
        for key in keys:
            actions.key_action.key_down(key)
            actions.key_action.key_up(key)
        actions.perform()
        actions.clear_actions()

    # Window and pictures.

    def viewport(self, width, height):
        """Sizes the window so that the page itself is width × height."""
        for _ in range(4):
            inner = self.run("return [window.innerWidth, window.innerHeight];")
            if inner == [width, height]:
                return
            rect = self.driver.get_window_rect()
            self.driver.set_window_rect(width=rect["width"] + width - inner[0],
                                        height=rect["height"] + height - inner[1])
            self.wait_for("return window.innerWidth > 0;")
        inner = self.run("return [window.innerWidth, window.innerHeight];")
        if inner != [width, height]:
            raise AssertionError("viewport is %s, not %dx%d" % (inner, width, height))

    def screenshot(self, path):
        data = self.driver.get_screenshot_as_png()
        with open(path, "wb") as f:
            f.write(data)
        return data
