"""The games folder: its row in the settings, a move to another folder, and a
folder that is missing at start."""

import os

from test_look import LAYOUT, SIZES, check_layout
from steps import (FOLDER, HOLD, INSTALLED, MISSING, checked, emit_progress, error, expect, expect_status, ok,
                   open_settings, ops, press, release, replies, shown, start, text)

GIB = 1073741824
CARD = "/media/player/card/Игры"
BIG = "/mnt/big/Игры"
MOVED = {"available": True, "free": "Свободно 812.0 ГиБ", "path": BIG}
UNPLUGGED = {"available": False, "free": None, "path": CARD}
GONE = "Папка игры недоступна: " + CARD
HINT = "Подключите диск и нажмите «Повторить» или выберите другую папку"


# The path as the row shows it: whether it is cut, how it starts and ends,
# and whether it fits its line.
SHOWN_PATH = r"""
const shown = document.getElementById('folderShown');
const line = shown.parentElement;
return {text: shown.textContent, fits: line.scrollWidth <= line.clientWidth + 1};
"""


def row(page, view):
    """The row as a screen reader reads it: path, free space, and whether
    the path on screen is cut in its middle."""
    shown_path = page.run(SHOWN_PATH)
    assert shown_path["fits"], "the path runs past its line: %r" % shown_path
    cut = "…" in shown_path["text"]
    if cut:
        head, tail = shown_path["text"].split("…")
        path = text(view, "folderPath")
        assert path.startswith(head) and path.endswith(tail) and len(tail) >= len(head) > 0, shown_path
    else:
        expect("path shown whole", shown_path["text"], text(view, "folderPath"))
    return text(view, "folderPath"), text(view, "folderFree"), cut


def busy_controls(view):
    return {id_: view["ids"][id_]["disabled"] for id_ in ("refresh", "options", "action", "folderButton", "verify")}


def test_folder_row_in_settings(page, out):
    rows = [
        # name, "folder" replies (at start, on opening), row shown, path, free space, path faded
        ("long default path", [ok(FOLDER), ok(dict(FOLDER, free="Свободно 118.0 ГиБ"))], True, FOLDER["path"],
         "Свободно 118.0 ГиБ", True),
        ("long path of one word", ok(dict(MOVED, path="/mnt/" + "Д" * 120)), True, "/mnt/" + "Д" * 120,
         "Свободно 812.0 ГиБ", True),
        ("short path", ok(MOVED), True, BIG, "Свободно 812.0 ГиБ", False),
        ("free space unknown", ok(dict(MOVED, free=None)), True, BIG, "", False),
        ("unavailable", ok(UNPLUGGED), True, CARD, "Папка недоступна", False),
        # A failure changes nothing on the page: the row just is not there.
        ("failing", error("Повреждён файл games.json"), False, "", "", False),
    ]
    for name, answers, visible, path, free, fades in rows:
        view = start(page, replies(ok(INSTALLED), folder=answers))
        expect(name + " asked at start", ops(view).count("folder"), 1)
        open_settings(page)
        view = page.idle()
        expect(name + " asked again on opening", ops(view).count("folder"), 2)
        expect(name + " shown", shown(view, "folder"), visible)
        expect(name + " row", row(page, view), (path, free, fades))
        expect(name + " tooltip", page.run("return document.querySelector('.path').title;"), path)
        expect(name + " status untouched", text(view, "status"), "Можно играть")
        expect(name + " can be opened", shown(view, "folder") and shown(view, "folderOpen"), visible and path != CARD)


def test_folder_opens_in_the_file_manager(page, out):
    view = start(page, replies(ok(INSTALLED), open_folder=ok(None)))
    open_settings(page)
    page.idle()
    view = press(page, "folderOpen")
    expect("sent", ops(view)[-1], "open_folder")
    expect("dialog stays", view["ids"]["settings"]["open"], True)
    # A window narrowed with the dialog open cuts the path afresh.
    page.viewport(760, 550)
    page.wait_for("return document.getElementById('folderShown').textContent.includes('…');")
    row(page, page.idle())
    page.viewport(1040, 680)


def test_move_shows_progress_then_the_new_place(page, out):
    rows = [
        # name, record, move's reply, status afterwards, detail, led, dialog open afterwards
        ("installed game moved", INSTALLED, ok(MOVED), "Игра перенесена", BIG, True, False),
        ("nothing installed", MISSING, ok(MOVED), "Папка игры изменена", BIG, False, False),
        # A cancelled choice answers with the folder as it was.
        ("choice cancelled", INSTALLED, ok(FOLDER), "Можно играть", "Версия 1.2.0", True, True),
    ]
    for name, rec, reply, status, detail, led, still_open in rows:
        # "folder" is asked at start, on opening the dialog and after the move.
        view = start(page, replies(ok(rec), move=HOLD, folder=[ok(FOLDER), ok(FOLDER), reply]))
        open_settings(page)
        view = press(page, "folderButton")
        calls = [c for c in view["calls"] if c["op"] == "move"]
        expect(name + " sent", [c["keys"] for c in calls], [["channel", "op"]])
        expect_status(name + " choosing", view, "Выберите папку игры", "", False)
        expect(name + " dialog open while choosing", view["ids"]["settings"]["open"], True)
        expect(name + " controls while choosing", busy_controls(view),
               {"refresh": True, "options": True, "action": True, "folderButton": True, "verify": True})
        if reply["ok"]["path"] != FOLDER["path"]:
            done = 3 * GIB * 42 // 100 + GIB // 100
            view = emit_progress(page, phase="Переносим игру", done=done, total=3 * GIB, downloaded=0, reused=0)
            expect(name + " dialog closed for the progress", view["ids"]["settings"]["open"], False)
            expect_status(name + " moving", view, "Переносим игру  ·  42%", "Перенесено 1.3 ГиБ из 3.0 ГиБ", False)
            expect(name + " bar", (shown(view, "progress"), view["ids"]["progress"]["value"]), (True, str(done)))
            expect(name + " still busy", busy_controls(view)["action"], True)
        count = len(ops(view))
        view = release(page, "move", reply)
        expect(name + " afterwards", ops(view)[count:], ["local", "folder"])
        expect_status(name, view, status, detail, led)
        expect(name + " dialog", view["ids"]["settings"]["open"], still_open)
        expect(name + " not busy", busy_controls(view),
               {"refresh": False, "options": False, "action": False, "folderButton": False, "verify": False})
        expect(name + " progress hidden", shown(view, "progress"), False)
        expect(name + " row", row(page, view)[:2], (reply["ok"]["path"], reply["ok"]["free"]))


def test_source_button_asks_the_shell_and_changes_nothing_here(page, out):
    # The shell answers whether a folder was chosen; the folder itself never
    # reaches the page, and the next "apply" carries nothing more.
    for name, reply in (("chosen", ok(True)), ("cancelled", ok(False))):
        start(page, replies(ok(INSTALLED), source=reply))
        open_settings(page)
        count = len(ops(page.idle()))
        view = press(page, "sourceButton")
        expect(name + " sent", ops(view)[count:], ["source"])
        expect(name + " dialog stays open", view["ids"]["settings"]["open"], True)
        expect_status(name + " status untouched", view, "Можно играть", "Версия 1.2.0", True)


def test_move_refusals_are_errors(page, out):
    rows = [
        # name, refusal
        ("not writable", "Нет прав на запись в папку: /mnt/disk: Отказано в доступе"),
        ("inside the games folder", "Выбранная папка находится внутри папки игры"),
        ("holding the games folder", "Папка игры находится внутри выбранной папки"),
        ("another game there", "В выбранной папке уже есть игра: /mnt/disk/stable"),
        ("too little space", "Не удалось перенести игру: Недостаточно места: нужно 3.2 ГиБ, свободно 1.1 ГиБ"),
        ("busy", "Лаунчер уже занят"),
    ]
    for name, refusal in rows:
        view = start(page, replies(ok(INSTALLED), move=error(refusal)))
        open_settings(page)
        view = press(page, "folderButton")
        expect_status(name, view, "Лаунчер", refusal, False)
        expect(name + " shown outside the dialog", view["ids"]["settings"]["open"], False)
        expect(name + " afterwards", ops(view)[ops(view).index("move") + 1:], ["local", "folder"])
        expect(name + " playable", (text(view, "action"), view["ids"]["action"]["disabled"]), ("▶  Играть", False))


def test_missing_folder_at_start(page, out):
    update = checked(INSTALLED, "1.3.0", True)
    # The automatic check and download are on: neither may start while the
    # folder is missing, and nothing is ever installed elsewhere.
    storage = {"background": "yes"}
    rep = replies([error(GONE), error(GONE), error(GONE), error(GONE), ok(INSTALLED)],
                  folder=ok(UNPLUGGED), check=ok(update), apply=HOLD)
    view = start(page, rep, storage=storage)
    expect_status("missing", view, GONE, HINT, False)
    expect("buttons", (text(view, "action"), view["ids"]["action"]["disabled"], shown(view, "choose"),
                       shown(view, "later")), ("Повторить", False, True, False))
    expect("start waits", ops(view), ["local", "local", "folder"])
    expect("nothing of the server's yet", shown(view, "launcherPanel"), False)
    open_settings(page)
    view = page.idle()
    expect("row", row(page, view), (CARD, "Папка недоступна", False))
    page.run("document.getElementById('settings').close();")

    # "Повторить" looks again; the folder is still not there.
    view = press(page, "action")
    expect("retried", ops(view)[-2:], ["local", "local"])
    expect_status("still missing", view, GONE, HINT, False)

    # Now it is: the start goes on where it stopped, with the check and the
    # automatic download of the update.
    count = len(ops(view))
    view = press(page, "action")
    expect("the rest of the start", [op for op in ops(view)[count:] if op != "launcher_check"],
           ["local", "stats_status", "check", "apply"])
    expect("found", (shown(view, "choose"), text(view, "action")), (False, "Пауза"))
    expect("launcher panel", shown(view, "launcherPanel"), True)


def test_missing_folder_offers_a_move(page, out):
    rep = replies([error(GONE), error(GONE), ok(INSTALLED)], folder=[ok(UNPLUGGED), ok(MOVED)], move=HOLD,
                  check=ok(checked(INSTALLED, "1.2.0", False)))
    view = start(page, rep, storage={})
    view = press(page, "choose")
    expect("move sent", view["held"], ["move"])
    expect("choose hidden while moving", shown(view, "choose"), False)
    expect_status("choosing", view, "Выберите папку игры", "", False)
    view = release(page, "move", ok(MOVED))
    sent = ops(view)
    expect("then local, folder and the rest of the start",
           [op for op in sent[sent.index("move") + 1:] if op != "launcher_check"],
           ["local", "folder", "stats_status", "check"])
    expect_status("found there", view, "Можно играть", "Версия 1.2.0", True)

    # A folder lost while the launcher is open is handled the same way.
    view = start(page, replies([ok(INSTALLED), error(GONE)], play=error(GONE)))
    view = press(page, "action")
    expect_status("lost later", view, GONE, HINT, False)
    expect("play again is no choice", text(view, "action"), "Повторить")


def test_folder_screenshots_and_layout(page, out):
    """The folder row, a move in progress and a missing folder at the
    window's three sizes, each with every control in view."""
    for width, height in SIZES:
        page.viewport(width, height)
        name = "%dx%d" % (width, height)
        start(page, replies([error(GONE), error(GONE)], folder=ok(UNPLUGGED)))
        page.screenshot(os.path.join(out, "folder-missing-%s.png" % name))
        check_layout(name + " missing folder", page.run(LAYOUT), width, height)

        start(page, replies(ok(INSTALLED), move=HOLD, stats_status=ok(True), stats_open=ok(None)))
        open_settings(page)
        page.idle()
        page.run("document.activeElement.blur();")
        page.screenshot(os.path.join(out, "folder-settings-%s.png" % name))
        press(page, "folderButton")
        emit_progress(page, phase="Переносим игру", done=13 * GIB // 10, total=3 * GIB, downloaded=0, reused=0)
        page.screenshot(os.path.join(out, "folder-move-%s.png" % name))
        check_layout(name + " moving", page.run(LAYOUT), width, height)
        release(page, "move", ok(MOVED))
