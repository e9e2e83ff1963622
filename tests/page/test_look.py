"""The launcher panel, the keyboard, the markup as shipped and the look."""

import os

from steps import (FOLDER, HOLD, INSTALLED, ITCH_MISSING, LAUNCHER_SAME, checked, error, expect, ok,
                   open_settings, ops, press, record, release, replies, settle, shown, start, text)


def launcher(version, ready=False):
    return ok({"current": "0.1.2", "ready": ready, "version": version})


def panel(view):
    button = view["ids"]["launcherButton"]
    return (text(view, "launcherVersion"), button["text"], button["hidden"], button["disabled"],
            "notice" in view["ids"]["options"]["classes"])


def test_launcher_panel_states(page, out):
    rows = [
        # name, storage, check replies, update replies, panel after start, ops sent
        ("current", {}, LAUNCHER_SAME, None, ("Лаунчер 0.1.2", "Проверить", False, False, False), ["launcher_check"]),
        ("newer, no automatic download", {}, launcher("0.2.0"), None,
         ("Лаунчер 0.1.2", "Обновить до 0.2.0", False, False, True), ["launcher_check"]),
        ("newer, automatic download", {"background": "yes"}, launcher("0.2.0"), launcher("0.2.0", True),
         ("Версия 0.2.0 откроется при следующем запуске", "Проверить", True, False, True),
         ["launcher_check", "launcher_update"]),
        ("already downloaded", {"background": "yes"}, launcher("0.2.0", True), None,
         ("Версия 0.2.0 откроется при следующем запуске", "Проверить", True, False, True), ["launcher_check"]),
        ("unavailable", {}, error("Сервер недоступен"), None,
         ("Обновление лаунчера недоступно", "Повторить", False, False, False), ["launcher_check"]),
        ("no automatic check", {"check": "no"}, None, None, ("Лаунчер 0.1.2", "Проверить", False, False, False), []),
    ]
    for name, storage, check, update, wanted, sent in rows:
        rep = replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.2.0", False)))
        rep["launcher_check"] = check if check is not None else LAUNCHER_SAME
        if update is not None:
            rep["launcher_update"] = update
        view = start(page, rep, storage=storage)
        expect(name + " shown", shown(view, "launcherPanel"), True)
        expect(name, panel(view), wanted)
        expect(name + " ops", [op for op in ops(view) if op.startswith("launcher")], sent)


def test_launcher_button_downloads_then_retries(page, out):
    rep = replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.2.0", False)),
                  launcher_check=[launcher("0.2.0"), error("Сервер недоступен"), launcher("0.2.0")],
                  launcher_update=[HOLD, error("Подпись не сошлась")])
    view = start(page, rep, storage={})
    open_settings(page)
    view = press(page, "launcherButton")
    expect("downloading", panel(view), ("Лаунчер 0.1.2", "Загружаем…", False, True, True))
    view = release(page, "launcher_update", launcher("0.2.0", True))
    expect("ready", panel(view), ("Версия 0.2.0 откроется при следующем запуске", "Проверить", True, False, True))

    # A failed check keeps the marker and offers a retry that only checks.
    page.run("document.getElementById('settings').close();")
    view = press(page, "refresh")
    expect("failed", panel(view), ("Обновление лаунчера недоступно", "Повторить", False, False, True))
    open_settings(page)
    view = press(page, "launcherButton")
    expect("retry checks", ops(view)[-1], "launcher_check")
    expect("after retry", panel(view), ("Лаунчер 0.1.2", "Обновить до 0.2.0", False, False, True))
    view = press(page, "launcherButton")
    expect("download fails", panel(view), ("Обновление лаунчера недоступно", "Повторить", False, False, True))


def test_launcher_check_runs_once_at_a_time(page, out):
    rep = replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.2.0", False)), launcher_check=HOLD)
    view = start(page, rep, storage={})
    expect("checking", panel(view), ("Лаунчер 0.1.2", "Проверяем…", False, True, False))
    view = press(page, "refresh")
    expect("one check", ops(view).count("launcher_check"), 1)
    view = release(page, "launcher_check", LAUNCHER_SAME)
    expect("done", panel(view), ("Лаунчер 0.1.2", "Проверить", False, False, False))


FOCUS_STYLE = "const s = getComputedStyle(document.activeElement);" \
              "return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];"
ORANGE_RING = ("solid", "2px", "rgb(255, 130, 72)", "2px")
# On the orange main button and the ticked boxes an orange ring would vanish.
LIGHT_RING = ("solid", "2px", "rgb(250, 248, 243)", "3px")
LIGHT = ("action", "launcherButton", "auto", "background", "usage")

# A Tab on the last control (Shift+Tab on the first) as the page sees it:
# whether the page kept it and where the focus went.
TAB_AT = r"""
const e = document.getElementById(arguments[0]);
e.focus();
const tab = new KeyboardEvent('keydown', {key: 'Tab', shiftKey: arguments[1], bubbles: true, cancelable: true});
e.dispatchEvent(tab);
return [tab.defaultPrevented, document.activeElement.id];
"""


def tab_through(page, count):
    seen = []
    for _ in range(count):
        page.keys("\ue004")
        seen.append(page.run(FOCUS_STYLE))
    return seen


def test_keyboard_reaches_every_button(page, out):
    rep = replies(ok(checked(INSTALLED, "1.3.0", True)), stats_status=ok(True), stats_open=ok(None))
    start(page, rep)
    page.run("document.activeElement.blur(); window.focus();")
    seen = tab_through(page, 7)
    expect("page order", [s[0] for s in seen], ["site", "options", "news", "later", "refresh", "action", "site"])
    for id_, *ring in seen:
        expect(id_ + " focus ring", tuple(ring), LIGHT_RING if id_ in LIGHT else ORANGE_RING)
    # Focus never leaves the page for the window around it, where a press
    # would land on nothing visible.
    expect("tab past the last", page.run(TAB_AT, "action", False), [True, "site"])
    expect("shift-tab before the first", page.run(TAB_AT, "site", True), [True, "action"])
    expect("tab in between left to the browser", page.run(TAB_AT, "news", False), [False, "news"])

    page.run("document.getElementById('options').focus();")
    page.keys("\ue007")
    page.wait_for("return document.getElementById('settings').open;")
    first = page.run(FOCUS_STYLE)
    seen = [first] + tab_through(page, 15)
    wanted = ["close", "launcherButton", "channel", "auto", "background", "limit", "lan", "usage", "privacy", "verify",
              "repair", "rollback", "folderButton", "sourceButton", "folderOpen", "close"]
    expect("dialog order", [s[0] for s in seen], wanted)
    page.run("document.getElementById('usage').checked = true; document.getElementById('usage').focus();")
    seen.append(page.run(FOCUS_STYLE))
    for id_, *ring in seen:
        expect(id_ + " focus ring", tuple(ring), LIGHT_RING if id_ in LIGHT else ORANGE_RING)
    expect("tab past the dialog's last", page.run(TAB_AT, "folderOpen", False), [True, "close"])
    page.keys("\ue00c")
    expect("escape closes", page.run("return document.getElementById('settings').open;"), False)


MARKUP = r"""
const get = (id) => document.getElementById(id);
const out = {};
for (const id of arguments[0]) {
    const e = get(id);
    out[id] = e && [e.tagName.toLowerCase(), e.textContent.trim(), e.hidden, Boolean(e.disabled),
                    e.getAttribute('role'), e.getAttribute('aria-label'), e.getAttribute('title'), e.className];
}
const mark = document.querySelector('.brand svg');
out.mark = [mark.getAttribute('viewBox'), mark.getAttribute('width'),
            Array.from(mark.querySelectorAll('[fill]')).map((p) => p.getAttribute('fill'))];
out.brand = document.querySelector('.brand').textContent.trim();
out.close = Array.from(get('settings').querySelectorAll('button'))
    .filter((x) => x.textContent === '×').map((x) => x.getAttribute('aria-label'));
out.storyCloseLabel = Array.from(get('storyDialog').querySelectorAll('button'))
    .filter((x) => x.textContent === '×').map((x) => x.getAttribute('aria-label'));
out.heading = Array.from(get('settings').querySelectorAll('h1, h2, h3')).map((h) => h.textContent);
out.channelOptions = Array.from(get('channel').options).map((o) => [o.value, o.textContent]);
out.limitOptions = Array.from(get('limit').options).map((o) => [o.value, o.textContent]);
out.lanOptions = Array.from(get('lan').options).map((o) => [o.value, o.textContent]);
out.labels = Array.from(document.querySelectorAll('label')).map((l) => l.textContent.trim());
out.lang = document.documentElement.lang;
out.charset = document.characterSet;
out.titleBreak = get('title').querySelectorAll('br').length;
out.newsArrow = get('news').querySelector('span').textContent;
out.usageDescribedBy = get('usage').getAttribute('aria-describedby');
out.inlineScripts = Array.from(document.scripts).filter((s) => !s.src).length;
out.handlers = Array.from(document.querySelectorAll('*')).flatMap((e) =>
    Array.from(e.attributes).filter((a) => a.name.startsWith('on')).map((a) => a.name));
return out;
"""


def test_markup_as_shipped(page, out):
    """The page exactly as it ships, without any bridge: the start fails in
    the status line, and every other element still shows its markup."""
    page.open({"storage": {}, "replies": {}}, page="/shipped.html")
    page.wait_for("return document.getElementById('status').textContent === 'Ошибка запуска';")
    expect("error detail", bool(page.run("return document.getElementById('detail').textContent;")), True)
    rows = {
        # id: tag, text, hidden, disabled, role, aria-label, title, class
        "site": ["button", "Страница игры ↗", False, False, None, None, None, ""],
        "options": ["button", "⚙", False, False, None, "Настройки", "Настройки", "square"],
        "date": ["p", "18 ДЕКАБРЯ 2025", False, False, None, None, None, "date"],
        "news": ["button", "Дневник разработки ↗", False, False, None, None, None, "more"],
        "story": ["button", "Подробнее", True, False, None, None, None, "more"],
        "progress": ["progress", "", True, False, None, "Ход установки", None, ""],
        "channelTag": ["p", "Тестовый канал", True, False, None, None, None, "tag"],
        "refresh": ["button", "↻", False, False, None, "Проверить обновления", "Проверить обновления", "square"],
        "later": ["button", "Играть сейчас", True, False, None, None, None, "secondary"],
        "action": ["button", "Запуск", False, True, None, None, None, "primary"],
        "launcherPanel": ["section", "Проверить", True, False, None, None, None, "panel"],
        "launcherVersion": ["p", "", False, False, "status", None, None, ""],
        "launcherButton": ["button", "Проверить", False, False, None, None, None, ""],
        "bgLabel": ["label", "Загружать обновления автоматически", False, False, None, None, None, "switch"],
        "analytics": ["div", None, True, False, None, None, None, "analytics"],
        "usageNote": ["span", "Запуски, установки, обновления, скорость загрузки, тип ошибки и время до сбоя. "
                      "Случайный код можно удалить, выключив статистику.", False, False, None, None, None, ""],
        "privacy": ["button", "Подробнее ↗", False, False, None, None, None, "link"],
        "verify": ["button", "Проверить файлы", False, False, None, None, None, ""],
        "repair": ["button", "Восстановить", False, False, None, None, None, ""],
        "rollback": ["button", "Вернуть предыдущую версию", False, False, None, None, None, ""],
        "explain": ["p", "", False, False, None, None, None, "explain"],
        "status": ["p", "Ошибка запуска", False, False, "status", None, None, ""],
        "settings": ["dialog", None, False, False, None, None, None, ""],
        "tools": ["div", None, False, False, None, None, None, "tools"],
        "choose": ["button", "Выбрать папку", True, False, None, None, None, "secondary"],
        "folder": ["section", None, True, False, "group", None, None, "folder"],
        "folderLabel": ["p", "Папка игры", False, False, None, None, None, "caption"],
        "folderButton": ["button", "Изменить…", False, False, None, None, None, ""],
        "folderOpen": ["button", "Открыть папку", False, False, None, None, None, "link"],
        "channelBusy": ["p", "Недоступно во время установки", True, False, None, None, None, "busy-note"],
        "storyDialog": ["dialog", None, False, False, None, None, None, "story"],
        "storyClose": ["button", "×", False, False, None, "Закрыть", None, "square"],
        "sourceButton": ["button", "Взять файлы из папки…", False, False, None, None, None, ""],
    }
    got = page.run(MARKUP, list(rows) + ["auto", "background", "usage", "channel", "led", "title", "notes"])
    for id_, wanted in rows.items():
        have = got[id_]
        assert have is not None, "no element " + id_
        if wanted[1] is None:
            have = have[:1] + [None] + have[2:]
        expect(id_, have, wanted)
    for id_ in ("auto", "background", "usage"):
        expect(id_ + " kind", got[id_][0], "input")
    expect("channel kind", got["channel"][0], "select")
    expect("channel options", got["channelOptions"], [["stable", "Основной"], ["beta", "Тестовый"]])
    assert got["labels"][0].startswith("Канал обновлений"), got["labels"]
    expect("switch labels", got["labels"][1:3], ["Проверять при запуске", "Загружать обновления автоматически"])
    assert got["labels"][3].startswith("Ограничение скорости загрузки"), got["labels"]
    assert got["labels"][4].startswith("Локальная сеть"), got["labels"]
    expect("statistics label", got["labels"][5], "Статистика лаунчера")
    expect("limit options", got["limitOptions"], [
        ["0", "Без ограничения"], ["524288", "512 КиБ/с · 4.2 Мбит/с"], ["1048576", "1 МиБ/с · 8.4 Мбит/с"],
        ["2097152", "2 МиБ/с · 17 Мбит/с"], ["5242880", "5 МиБ/с · 42 Мбит/с"], ["10485760", "10 МиБ/с · 84 Мбит/с"],
        ["20971520", "20 МиБ/с · 168 Мбит/с"], ["52428800", "50 МиБ/с · 419 Мбит/с"]])
    expect("local network options", got["lanOptions"],
           [["off", "Выключено"], ["receive", "Только получать"], ["share", "Получать и раздавать"]])
    expect("mark", got["mark"], ["0 0 42 32", "38", ["#fa642e", "#fa642e"]])
    expect("brand", got["brand"], "ТАЛВЕНОР")
    expect("close button", got["close"], ["Закрыть"])
    expect("story close button", got["storyCloseLabel"], ["Закрыть"])
    expect("dialog heading", got["heading"], ["Настройки"])
    expect("language", (got["lang"], got["charset"]), ("ru", "UTF-8"))
    expect("heading has two lines", got["titleBreak"], 1)
    expect("news arrow", got["newsArrow"], "↗")
    expect("usage described", got["usageDescribedBy"], "usageNote")
    expect("no inline script", got["inlineScripts"], 0)
    expect("no inline handlers", got["handlers"], [])
    expect("window title", page.run("return document.title;"), "Талвенор")


LAYOUT = r"""
const px = (v) => parseFloat(v);
const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                       return {l: r.left, t: r.top, r: r.right, b: r.bottom, w: r.width, h: r.height}; };
const stage = document.querySelector('.stage').getBoundingClientRect();
const scene = document.querySelector('.scene').getBoundingClientRect();
const style = (sel) => getComputedStyle(document.querySelector(sel));
const buttons = Array.from(document.querySelectorAll('body > header button, main button'))
    .filter((e) => !e.hidden && e.offsetParent !== null).map((e) => [e.id, e.getBoundingClientRect().toJSON()]);
return {
    header: document.querySelector('header').getBoundingClientRect().height,
    minWidth: style('#action').minWidth,
    heading: px(style('#title').fontSize),
    sceneLeft: Math.round((scene.left - stage.left) / stage.width * 1000) / 10,
    sceneBottom: Math.round((stage.bottom - scene.bottom) / stage.height * 1000) / 10,
    scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
    viewport: [innerWidth, innerHeight],
    buttons,
    article: rect('notes'), news: rect('news'), bar: document.querySelector('.bar').getBoundingClientRect().toJSON(),
    action: rect('action'),
    colours: [style('body').backgroundColor, style('body').color, style('#action').backgroundColor,
              style('#action').color, style('header').backgroundColor, style('#detail').color],
};
"""


def check_layout(name, got, width, height):
    expect(name + " no scrolling", got["scroll"], [width, height])
    for id_, r in got["buttons"]:
        inside = r["left"] >= 0 and r["top"] >= 0 and r["right"] <= width and r["bottom"] <= height
        assert inside, "%s: button %s is cut off: %s" % (name, id_, r)
    assert got["news"]["b"] <= got["bar"]["top"], "%s: the news overlaps the status bar" % name
    assert got["action"]["h"] >= 60, "%s: main button is %s high" % (name, got["action"]["h"])


def test_look_and_responsive_rules(page, out):
    rows = [
        # name, size, header, main button minimum width, heading px, scene left %, scene bottom %
        ("start size", (1040, 680), 72, "192px", 43.16, 16.0, 15.0),
        ("smallest", (760, 550), 56, "148px", 32, 16.0, 15.0),
        ("wide", (1600, 900), 72, "192px", 59, 23.0, 16.0),
        ("narrow", (1000, 800), 72, "192px", 41.5, 20.0, 15.0),
        ("low", (1200, 600), 56, "192px", 32, 23.0, 16.0),
    ]
    title = "Буря над Северной грядой"
    notes = ("Северная гряда открыта: три новых перевала, зимние бури, которые меняют путь каравана, "
             "и крепость, где можно переждать ночь.")
    rep = replies(ok(checked(INSTALLED, "1.3.0", True, title=title, notes=notes)))
    for name, (width, height), header, min_width, heading, left, bottom in rows:
        page.viewport(width, height)
        start(page, rep)
        got = page.run(LAYOUT)
        expect(name + " header", got["header"], header)
        expect(name + " main button width", got["minWidth"], min_width)
        assert abs(got["heading"] - heading) < 0.05, "%s heading %s" % (name, got["heading"])
        expect(name + " scene", (got["sceneLeft"], got["sceneBottom"]), (left, bottom))
        expect(name + " colours", got["colours"], ["rgb(16, 19, 22)", "rgb(250, 248, 243)", "rgb(255, 113, 55)",
                                                   "rgb(27, 25, 22)", "rgb(18, 21, 24)", "rgb(184, 192, 198)"])
        check_layout(name, got, width, height)


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_screenshots(page, out):
    title = "Буря над Северной грядой"
    notes = ("Северная гряда открыта: три новых перевала, зимние бури, которые меняют путь каравана, "
             "и крепость, где можно переждать ночь.")
    update = checked(INSTALLED, "1.3.0", True, title=title, notes=notes)
    rep = replies(ok(update), check=ok(update), stats_status=ok(True), stats_open=ok(None),
                  launcher_check=launcher("0.2.0"), apply=HOLD)
    for width, height in ((1040, 680), (760, 550), (1600, 900)):
        page.viewport(width, height)
        start(page, rep, storage={})
        page.run("document.activeElement.blur();")
        got = png_size(page.screenshot(os.path.join(out, "page-%dx%d.png" % (width, height))))
        expect("screenshot size", got, (width, height))

        press(page, "action")
        emit = dict(phase="Загружаем", done=61 * 1048576, total=148 * 1048576, downloaded=40 * 1048576,
                    reused=21 * 1048576)
        page.run("window.fakeBridge.emit('progress', arguments[0]);", emit)
        settle(page)
        page.screenshot(os.path.join(out, "installing-%dx%d.png" % (width, height)))
        release(page, "apply", error("Сервер выпусков не ответил: соединение сброшено " * 5))
        page.screenshot(os.path.join(out, "failed-%dx%d.png" % (width, height)))

        open_settings(page)
        page.run("document.activeElement.blur();")
        page.screenshot(os.path.join(out, "settings-%dx%d.png" % (width, height)))
        dialog = page.run("const r = document.getElementById('settings').getBoundingClientRect();"
                          "return [r.width, r.top >= 0 && r.bottom <= innerHeight];")
        expect("dialog", dialog, [min(720, width - 32), True])


# The window's smallest, first and a large size.
SIZES = ((760, 550), (1040, 680), (1600, 900))

CLIPPED = r"""
const e = document.getElementById(arguments[0]);
const r = e.getBoundingClientRect();
return {clipped: e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1,
        inside: r.top >= 0 && r.bottom <= innerHeight, bottom: r.bottom, top: r.top};
"""


def test_long_error_shown_whole_at_every_size(page, out):
    message = ("Не удалось загрузить блок data/world.pak: Сервер ответил ошибкой 503 (сервер временно "
               "недоступен), а соединение прервалось на середине ответа; попробуйте ещё раз чуть позже")
    message = (message + " " * 180)[:180]
    assert len(message) == 180
    title = "Очень длинный заголовок выпуска, который никак не помещается в три строки на этом экране"
    notes = "Северная гряда открыта: " + "новые перевалы и зимние бури, " * 10
    rep = replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True, title=title, notes=notes)),
                  play=error(message))
    for width, height in SIZES:
        page.viewport(width, height)
        start(page, rep, storage={})
        view = press(page, "later")
        name = "%dx%d" % (width, height)
        expect(name + " whole", text(view, "detail"), message)
        detail = page.run(CLIPPED, "detail")
        expect(name + " detail clipped", detail["clipped"], False)
        expect(name + " detail inside the window", detail["inside"], True)
        got = page.run(LAYOUT)
        check_layout(name, got, width, height)


HEADING = r"""
const t = document.getElementById('title');
const s = getComputedStyle(t);
return {size: parseFloat(s.fontSize), lines: Math.round(t.scrollHeight / (parseFloat(s.fontSize) * 1.08)),
        clipped: t.scrollHeight > t.clientHeight + 1};
"""


def test_headings_fit(page, out):
    # The placeholder headline keeps its two lines at every size allowed.
    for width, height in SIZES + ((1000, 800), (1200, 600)):
        page.viewport(width, height)
        start(page, replies(ok(INSTALLED)))
        got = page.run(HEADING)
        expect("%dx%d placeholder lines" % (width, height), (got["lines"], got["clipped"]), (2, False))

    rows = [
        # name, title, size at 1040 x 680, clipped
        ("fits", "Буря над Северной грядой", 43.16, False),
        ("shrinks", "Долгая ночь над Северной грядой", None, False),
        ("cut only at the floor", "Очень длинный заголовок выпуска, который никак не помещается в три строки",
         32, True),
    ]
    page.viewport(1040, 680)
    for name, title, size, clipped in rows:
        start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True, title=title, notes=""))),
              storage={})
        got = page.run(HEADING)
        if size is None:
            assert 32 < got["size"] < 43.16, "%s: heading at %s px" % (name, got["size"])
        else:
            assert abs(got["size"] - size) < 0.05, "%s: heading at %s px" % (name, got["size"])
        expect(name + " clipped", got["clipped"], clipped)
        if not clipped:
            expect(name + " lines", got["lines"], 3)
    # A wider window gives a shrunk title its room back.
    start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True, title=rows[1][1], notes=""))),
          storage={})
    page.viewport(1600, 900)
    page.wait_for("return parseFloat(getComputedStyle(document.getElementById('title')).fontSize) > 40;")
    expect("grown, not clipped", page.run(HEADING)["clipped"], False)


FOCUS = "const e = document.activeElement; return [e.id, getComputedStyle(e).outlineStyle];"


def test_focus_ring_for_the_keyboard_only(page, out):
    start(page, replies(ok(INSTALLED), stats_status=ok(True), stats_open=ok(None)))
    open_settings(page)
    expect("dialog opened by a click", page.run(FOCUS), ["close", "none"])
    page.keys("\ue004")
    expect("then Tab", page.run(FOCUS), ["launcherButton", "solid"])
    page.click("#close")
    page.wait_for("return !document.getElementById('settings').open;")
    expect("closed by a click", page.run(FOCUS), ["options", "none"])
    page.keys("\ue007")
    page.wait_for("return document.getElementById('settings').open;")
    expect("opened by the keyboard", page.run(FOCUS), ["close", "solid"])

    # A dialog that has to scroll is still no Tab stop of its own.
    page.run("document.getElementById('settings').close();")
    page.viewport(760, 400)
    start(page, replies(ok(INSTALLED), stats_status=ok(True), stats_open=ok(None)))
    open_settings(page)
    scrolls = page.run("const d = document.getElementById('settings'); return d.scrollHeight > d.clientHeight;")
    expect("dialog scrolls", scrolls, True)
    seen = []
    for _ in range(17):
        page.keys("\ue004")
        seen.append(page.run(FOCUS)[0])
    expect("tab stops", "settings" in seen, False)
    expect("cycle", seen[:16], ["launcherButton", "channel", "auto", "background", "limit", "lan", "usage", "privacy",
                                "verify", "repair", "rollback", "folderButton", "sourceButton", "folderOpen",
                                "close", "launcherButton"])


DIALOG = r"""
const d = document.getElementById('settings');
const r = d.getBoundingClientRect();
const within = (id) => { const e = document.getElementById(id);
                         return e.hidden ? null : e.getBoundingClientRect().bottom <= r.bottom; };
return {scrolls: d.scrollHeight > d.clientHeight + 1, inside: r.top >= 0 && r.bottom <= innerHeight,
        tools: within('tools'), folder: within('folder')};
"""


def test_settings_shown_whole(page, out):
    rows = [
        # name, replies, tools shown
        ("with a server", replies(ok(INSTALLED), stats_status=ok(True), stats_open=ok(None),
                                  launcher_check=ok({"current": "0.1.2", "ready": False, "version": "0.2.0"})), True),
        ("without a server", {"local": ok(ITCH_MISSING)}, False),
        ("without a server, managed", {"local": ok(record(installed=True, managed=True, server=False)),
                                       "folder": ok(FOLDER)}, True),
    ]
    for width, height in SIZES:
        page.viewport(width, height)
        for name, rep, tools in rows:
            start(page, rep, storage={"check": "no"} if "stats_status" in rep else {"check": "no", "channel": "stable"})
            open_settings(page)
            got = page.run(DIALOG)
            label = "%s at %dx%d" % (name, width, height)
            expect(label + " scrolls", got["scrolls"], False)
            expect(label + " inside", got["inside"], True)
            # An empty tools block would leave a lone divider.
            expect(label + " tools", got["tools"], True if tools else None)
            # The games folder goes with the game the launcher installs.
            expect(label + " games folder", got["folder"], True if tools else None)
            page.run("document.getElementById('settings').close();")


def test_refresh_stays_in_place(page, out):
    rep = replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True)))
    for width, height in SIZES:
        page.viewport(width, height)
        start(page, rep)
        where = "return document.getElementById('refresh').getBoundingClientRect().toJSON();"
        before = page.run(where)
        view = press(page, "refresh")
        expect("later shown", shown(view, "later"), True)
        expect("%dx%d refresh" % (width, height), page.run(where), before)
