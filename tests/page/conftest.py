"""Fixtures of the page tests: the launcher page in WebKitGTK against a fake
bridge, one browser for the whole run, the page at 1040 × 680 for each test.

pytest-3 tests/page --page-dir PAGE_DIR --screenshots OUTPUT_DIR
"""

import os
import shutil
import signal
import sys
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

# The modules beside this file are imported from the source tree, which must
# stay free of compiled caches.
sys.dont_write_bytecode = True

import pagedriver  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_addoption(parser):
    parser.addoption("--page-dir", default=os.path.join(HERE, "..", "..", "page"), help="the page's files")
    parser.addoption("--screenshots", default=None, help="where the screenshots go (default: a temporary folder)")


def pytest_configure(config):
    # ctest ends a test that runs too long with SIGTERM; turning it into an
    # interrupt lets pytest tear the fixtures down, which stops the browser
    # and the X server.
    def stop(signum, frame):
        raise KeyboardInterrupt("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)


@pytest.fixture(scope="session")
def page_dir(request):
    return os.path.abspath(request.config.getoption("--page-dir"))


@pytest.fixture(scope="session")
def out(request, tmp_path_factory):
    path = request.config.getoption("--screenshots") or str(tmp_path_factory.mktemp("screenshots"))
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture(scope="session")
def server(page_dir):
    value = pagedriver.PageServer(page_dir, os.path.join(HERE, "fake-bridge.js"))
    yield value
    value.close()


@pytest.fixture(scope="session")
def browser():
    """MiniBrowser under WebKitWebDriver on an X server of its own, with a
    home of its own. The driver inherits this process's environment."""
    home = tempfile.mkdtemp(prefix="talvenor-page-")
    saved = dict(os.environ)
    x = pagedriver.Xvfb()
    try:
        os.environ.update(DISPLAY=x.display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                          XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                          XDG_RUNTIME_DIR=home, NO_AT_BRIDGE="1", GTK_A11Y="none")
        os.environ.pop("WAYLAND_DISPLAY", None)
        options = Options()
        options.binary_location = pagedriver.MINIBROWSER
        options.add_argument("--automation")
        driver = webdriver.WebKitGTK(options=options)
        try:
            yield driver
        finally:
            driver.quit()
    finally:
        os.environ.clear()
        os.environ.update(saved)
        x.close()
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def page(browser, server):
    value = pagedriver.Page(browser, server)
    value.viewport(1040, 680)
    return value
