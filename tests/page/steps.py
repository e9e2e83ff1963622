"""Replies, state records and checks shared by the page tests."""

PAUSE_MESSAGE = "На паузе. Загрузка продолжится с сохранённого блока."


def record(**changes):
    """A state record as "local" returns it, with a release server."""
    value = {"installed": False, "launcher": "0.1.2", "managed": False, "platform": "linux",
             "previous": False, "server": True, "version": None}
    value.update(changes)
    return value


MISSING = record()
INSTALLED = record(installed=True, managed=True, version="1.2.0", previous=True)
ITCH_MISSING = record(server=False)
ITCH_BESIDE = record(server=False, installed=True, version="1.0.0")


def checked(base, latest, update, **changes):
    value = dict(base, latest=latest, update=update)
    value.update(changes)
    return value


def ok(value):
    return {"ok": value}


def error(text):
    return {"error": text}


HOLD = {"hold": True}

FOLDER = {"available": True, "free": "Свободно 120.5 ГиБ",
          "path": "/home/player/.local/share/org.talvenor.Launcher/games"}

LAUNCHER_SAME = ok({"current": "0.1.2", "ready": False, "version": "0.1.2"})


def replies(local, **more):
    """Replies for a page with a release server: the start sequence asks for
    the statistics setting and, with the automatic check, for the launcher."""
    value = {"local": local, "stats_status": ok(False), "launcher_check": LAUNCHER_SAME, "folder": ok(FOLDER)}
    value.update(more)
    return value


def start(browser, replies_, storage=None):
    """Opens the page for one case and returns its view once it has settled."""
    browser.open({"storage": storage if storage is not None else {"check": "no"}, "replies": replies_})
    return settle(browser)


def settle(browser):
    view = browser.idle()
    assert not view["violations"], "content security policy violated: %s" % view["violations"]
    assert not view["unexpected"], "calls without a scripted reply: %s" % view["unexpected"]
    for call in view["calls"]:
        # Only "apply", "limit" and "lan" carry the download limit, and only
        # "apply" and "lan" the local network setting.
        keys = ["channel", "op"]
        if call["op"] in ("apply", "limit", "lan") and "limit" in call["keys"]:
            keys.append("limit")
        if call["op"] in ("apply", "lan") and "lan" in call["keys"]:
            keys.append("lan")
        keys.sort()
        assert call["command"] == "action" and call["keys"] == keys, "malformed call %s" % call
    return view


def ops(view):
    return [c["op"] for c in view["calls"]]


def shown(view, id_):
    return not view["ids"][id_]["hidden"]


def text(view, id_):
    return view["ids"][id_]["text"]


def expect(name, got, wanted):
    assert got == wanted, "%s: got %r, wanted %r" % (name, got, wanted)


def expect_status(name, view, status, detail, ok_led):
    expect(name + " status", text(view, "status"), status)
    expect(name + " detail", text(view, "detail"), detail)
    expect(name + " led", "ok" in view["ids"]["led"]["classes"], ok_led)


def open_settings(browser):
    browser.click("#options")
    browser.wait_for("return document.getElementById('settings').open;")


def press(browser, id_):
    """Clicks an element the way the player does, a moment after the page
    last changed, and waits for the page to settle."""
    advance(browser, 1000)
    browser.click("#" + id_)
    return settle(browser)


def advance(browser, milliseconds):
    """Moves the page's clock on."""
    browser.run("window.fakeBridge.advance(arguments[0]);", milliseconds)


def release(browser, op, entry):
    assert browser.run("return window.fakeBridge.release(arguments[0], arguments[1]);", op, entry), \
        "no held %s call" % op
    return settle(browser)


def emit_progress(browser, **payload):
    browser.run("window.fakeBridge.emit('progress', arguments[0]);", payload)
    return settle(browser)
