"""The options of the end-to-end tests: the two automation builds of the
launcher as tests/stages/50-e2e.sh makes them, and where the run's
screenshots and logs go."""

import signal


def pytest_addoption(parser):
    parser.addoption("--launcher", required=True, help="the automation build with a release server")
    parser.addoption("--itch-launcher", required=True, help="the automation build without one")
    parser.addoption("--app-id", required=True, help="the builds' application id")
    parser.addoption("--publisher", required=True)
    parser.addoption("--key", required=True, help="the secret key the server build trusts")
    parser.addoption("--port", type=int, required=True, help="nginx's port, built into --launcher")
    parser.addoption("--itch-port", type=int, required=True, help="the stand-in's port, built into --itch-launcher")
    parser.addoption("--out", required=True)


def pytest_configure(config):
    # A runner stopped from outside still stops everything it started: an
    # interrupt lets pytest tear the fixtures down.
    def stop(signum, frame):
        raise KeyboardInterrupt("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)
