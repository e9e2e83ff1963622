"""What a player trips over after the first look: the sizes before an
installation, the check of the files, the whole release notes, lines that
break, the selectors' lists, the disabled controls and the screen reader."""

import os

from test_look import SIZES
from steps import (HOLD, INSTALLED, ITCH_MISSING, MISSING, checked, emit_progress, expect, expect_status, ok,
                   open_settings, ops, press, release, replies, settle, shown, start, text)

MIB = 1048576
GIB = 1073741824
LONG_TITLE = "Северная гряда: перевал Хельмвард открыт для караванов. "
LONG_NOTES = "Караваны снова идут через перевал. " * 14
# Longer than the notes' dialog at every size.
WHOLE_NOTES = "Караваны снова идут через перевал, и зимние бури меняют их путь. " * 40


def test_sizes_before_the_player_commits(page, out):
    rows = [
        # name, check's reply, detail
        ("first installation", checked(MISSING, "1.3.0", True, game_size=3 * GIB // 2, free_space=120 * GIB),
         "Установите игру, чтобы начать  ·  Размер игры 1.5 ГиБ  ·  Свободно 120.0 ГиБ"),
        ("free space unknown", checked(MISSING, "1.3.0", True, game_size=700 * MIB),
         "Установите игру, чтобы начать  ·  Размер игры 700.0 МиБ"),
        ("update", checked(INSTALLED, "1.3.0", True, download_size=45 * MIB + MIB // 3),
         "Версия 1.2.0  ·  Загрузка 45.3 МиБ"),
        ("update of blocks already kept", checked(INSTALLED, "1.3.0", True, download_size=0),
         "Версия 1.2.0  ·  Загрузка 0.0 МиБ"),
        ("up to date", checked(INSTALLED, "1.2.0", False, download_size=0), "Версия 1.2.0"),
    ]
    for name, reply, detail in rows:
        view = start(page, replies(ok(MISSING if "first" in name or "free" in name else INSTALLED),
                                   check=ok(reply)), storage={})
        expect(name, text(view, "detail"), detail)

    # The sizes belong to the check: another channel forgets them, and
    # without a release server there are none.
    rep = replies([ok(MISSING), ok(MISSING)], check=[ok(checked(MISSING, "1.3.0", True, game_size=GIB)), HOLD])
    view = start(page, rep, storage={})
    expect("before the switch", text(view, "detail"),
           "Установите игру, чтобы начать  ·  Размер игры 1.0 ГиБ")
    open_settings(page)
    page.run("const s = document.getElementById('channel'); s.value = 'beta'; s.dispatchEvent(new Event('change'));")
    view = release(page, "check", ok(checked(MISSING, "2.0.0", True)))
    expect("after the switch", text(view, "detail"), "Установите игру, чтобы начать")
    view = start(page, {"local": ok(ITCH_MISSING), "check": ok(checked(ITCH_MISSING, "1.3.0", True, game_size=GIB))},
                 storage={})
    expect("itch.io", text(view, "detail"), "Установите игру, чтобы начать")


def test_verify_shows_its_progress(page, out):
    view = start(page, replies(ok(INSTALLED), verify=HOLD))
    open_settings(page)
    view = press(page, "verify")
    expect_status("waiting", view, "Проверяем файлы…", "", False)
    view = emit_progress(page, phase="Проверяем файлы", done=10 * GIB + GIB // 2, total=25 * GIB, downloaded=0,
                         reused=0)
    expect_status("checking", view, "Проверяем файлы  ·  42%", "Проверено 10.5 ГиБ из 25.0 ГиБ", False)
    expect("bar", (shown(view, "progress"), view["ids"]["progress"]["value"]), (True, str(10 * GIB + GIB // 2)))
    expect("bar's name", page.run("return document.getElementById('progress').getAttribute('aria-label');"),
           "Ход проверки файлов")
    # A check cannot be paused: the main button stays off.
    expect("main button", (text(view, "action"), view["ids"]["action"]["disabled"]), ("▶  Играть", True))
    view = release(page, "verify", ok(INSTALLED))
    expect_status("done", view, "Файлы в порядке", "Версия 1.2.0", True)
    expect("bar hidden", shown(view, "progress"), False)


def test_whole_release_notes(page, out):
    rows = [
        # name, title, notes, "Подробнее" shown
        ("long title and notes", LONG_TITLE * 2, LONG_NOTES, True),
        ("notes cut by their lines", "Зимнее обновление", "Караваны идут. " * 12, True),
        ("short", "Зимнее обновление", "Новый перевал.", False),
    ]
    for name, title, notes, cut in rows:
        view = start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True, title=title,
                                                                   notes=notes))), storage={})
        expect(name + " more", shown(view, "story"), cut)
    view = start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.2.0", False))), storage={})
    expect("placeholder news", shown(view, "story"), False)

    for width, height in SIZES:
        page.viewport(width, height)
        view = start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True, title=LONG_TITLE * 2,
                                                                   notes=WHOLE_NOTES))), storage={})
        view = press(page, "story")
        expect("open", view["ids"]["storyDialog"]["open"], True)
        expect("whole title", text(view, "storyTitle"), LONG_TITLE * 2)
        expect("whole notes", text(view, "storyNotes"), WHOLE_NOTES)
        got = page.run("const d = document.getElementById('storyDialog').getBoundingClientRect();"
                       "const b = document.querySelector('.story-body');"
                       "return [d.top >= 0 && d.bottom <= innerHeight, b.scrollHeight > b.clientHeight,"
                       " getComputedStyle(b).overflowY];")
        expect("%dx%d inside, scrolling" % (width, height), got, [True, True, "auto"])
        page.run("document.activeElement.blur();")
        page.screenshot(os.path.join(out, "story-%dx%d.png" % (width, height)))
        page.keys("\ue00c")
        view = settle(page)
        expect("closed with Esc", view["ids"]["storyDialog"]["open"], False)
    page.viewport(1040, 680)


# Whether each word of the heading stays on one line, and whether the
# heading hyphenates.
WORDS = r"""
const t = document.getElementById('title');
const range = document.createRange();
const node = t.firstChild;
const words = [];
for (const m of node.data.matchAll(/\S+/g)) {
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const tops = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 1).map((r) => Math.round(r.top)));
    words.push(tops.size);
}
return [Math.max(...words), getComputedStyle(t).webkitHyphens || getComputedStyle(t).hyphens];
"""


# A narrow box that hyphenates by the page's language: with the patterns
# installed the word breaks, without them it stays whole and overflows.
HYPHENATES = r"""
const p = document.createElement('p');
p.lang = 'ru';
p.style.cssText = 'width: 4em; hyphens: auto; -webkit-hyphens: auto; overflow-wrap: normal; font-size: 20px';
p.textContent = 'Исправление';
document.body.append(p);
const lines = p.getClientRects().length && Math.round(p.getBoundingClientRect().height / parseFloat(
    getComputedStyle(p).lineHeight));
p.remove();
return lines;
"""


def test_heading_words_never_break_without_a_hyphen(page, out):
    start(page, replies(ok(INSTALLED)))
    expect("Russian hyphenation patterns", page.run(HYPHENATES) > 1, True)
    for width, height in SIZES:
        page.viewport(width, height)
        for title in ("Исправление", "Исправление неисправностей", "Человеконенавистничество"):
            start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True, title=title, notes=""))),
                  storage={})
            lines, hyphens = page.run(WORDS)
            name = "%s at %dx%d" % (title, width, height)
            # The title shrinks until its longest word fits; a word that does
            # not fit even at the smallest size breaks only at a hyphen.
            if lines > 1:
                expect(name + " hyphenated", hyphens, "auto")
            else:
                expect(name + " whole words", hyphens, "manual")
            if title == "Исправление" and width > 760:
                expect(name + " on one line", lines, 1)
    page.viewport(1040, 680)


# Each segment of the detail line on one line, with the separator at its start.
SEGMENTS = r"""
return Array.from(document.querySelectorAll('#detail .segment')).map((s) => {
    const tops = new Set(Array.from(s.getClientRects()).filter((r) => r.width > 1).map((r) => Math.round(r.top)));
    return [s.textContent.trim(), tops.size];
});
"""


def test_detail_segments_stay_whole(page, out):
    page.viewport(760, 550)
    start(page, replies(ok(MISSING), apply=HOLD))
    press(page, "action")
    for second in range(1, 5):
        page.run("window.fakeBridge.advance(1000);")
        emit_progress(page, phase="Загружаем", done=second * 3000 * MIB, total=240 * GIB,
                      downloaded=second * 2800 * MIB, reused=second * 200 * MIB)
    segments = page.run(SEGMENTS)
    expect("segments", [s[0].split()[0] for s in segments], ["Получено", "·", "·", "·"])
    expect("each on one line", [s[1] for s in segments], [1] * len(segments))
    tops = page.run("return new Set(Array.from(document.querySelectorAll('#detail .segment'))"
                    ".map((s) => Math.round(s.getBoundingClientRect().top))).size;")
    expect("the line wraps between segments", tops, 2)
    page.screenshot(os.path.join(out, "detail-760x550.png"))
    page.viewport(1040, 680)


def test_disabled_controls_say_why(page, out):
    update = checked(INSTALLED, "1.3.0", True)
    notes = ("channelBusy", "toolsBusy", "folderBusy")
    view = start(page, replies(ok(update), apply=HOLD))
    open_settings(page)
    expect("idle", [shown(view, n) for n in notes], [False] * 3)
    page.run("document.getElementById('settings').close();")
    press(page, "action")
    open_settings(page)
    view = settle(page)
    expect("installing", [shown(view, n) for n in notes], [True] * 3)
    expect("texts", {text(view, n) for n in notes}, {"Недоступно во время установки"})
    expect("disabled", [view["ids"][i]["disabled"] for i in ("channel", "folderButton", "sourceButton", "verify")],
           [True] * 4)
    expect("described", page.run("return document.getElementById('channel').getAttribute('aria-describedby');"),
           "channelBusy")
    page.run("document.activeElement.blur();")
    page.screenshot(os.path.join(out, "settings-installing-1040x680.png"))
    view = release(page, "apply", ok(dict(INSTALLED, version="1.3.0", downloaded=0)))
    expect("after", [shown(view, n) for n in notes], [False] * 3)


def test_channel_named_unless_stable(page, out):
    rows = [
        # name, stored channel, server, tag shown
        ("stable", "stable", True, False),
        ("beta", "beta", True, True),
        ("beta without a server", "beta", False, False),
    ]
    for name, channel, server, tag in rows:
        local = INSTALLED if server else ITCH_MISSING
        rep = replies(ok(local)) if server else {"local": ok(local)}
        view = start(page, rep, storage={"check": "no", "channel": channel})
        expect(name, shown(view, "channelTag"), tag)
        expect(name + " text", text(view, "channelTag"), "Тестовый канал")


# The list of a selector as drawn in the page.
LIST = r"""
const l = document.getElementById(arguments[0] + 'List');
const r = l.getBoundingClientRect();
return {open: !l.hidden, inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
        items: Array.from(l.children).map((c) => c.textContent), font: getComputedStyle(l.firstChild).fontSize,
        expanded: document.getElementById(arguments[0]).getAttribute('aria-expanded'),
        active: l.getAttribute('aria-activedescendant'), focus: document.activeElement.id};
"""


def test_selector_lists_drawn_in_the_page(page, out):
    for width, height in SIZES:
        page.viewport(width, height)
        view = start(page, replies(ok(INSTALLED)))
        open_settings(page)
        page.click("#limit")
        got = page.run(LIST, "limit")
        name = "%dx%d" % (width, height)
        expect(name + " open", (got["open"], got["expanded"]), (True, "true"))
        expect(name + " inside the window", got["inside"], True)
        expect(name + " font", got["font"], "16px")
        expect(name + " items", got["items"][:2], ["Без ограничения", "512 КиБ/с · 4.2 Мбит/с"])
        page.screenshot(os.path.join(out, "limit-list-%s.png" % name))
        page.click("#limitList > :nth-child(3)")
        view = settle(page)
        expect(name + " chosen by a click", (view["ids"]["limit"]["value"], view["storage"].get("limit")),
               ("1048576", "1048576"))
        expect(name + " closed", page.run(LIST, "limit")["open"], False)
    page.viewport(1040, 680)

    # The keyboard: Enter opens, arrows move, Esc closes the list and not the
    # dialog, Enter chooses.
    view = start(page, replies([ok(INSTALLED), ok(INSTALLED)], check=ok(checked(INSTALLED, "1.2.0", False))))
    open_settings(page)
    page.run("document.getElementById('channel').focus();")
    page.keys("\ue007")
    got = page.run(LIST, "channel")
    expect("opened", (got["open"], got["focus"], got["active"]), (True, "channelList", "channelList-0"))
    page.keys("\ue015")
    expect("moved", page.run(LIST, "channel")["active"], "channelList-1")
    page.keys("\ue00c")
    view = settle(page)
    expect("escape closes the list only", (page.run(LIST, "channel")["open"], view["ids"]["settings"]["open"],
                                           view["ids"]["channel"]["value"]), (False, True, "stable"))
    expect("focus back", page.run("return document.activeElement.id;"), "channel")
    page.keys("\ue015")
    page.keys("\ue015")
    page.keys("\ue007")
    view = settle(page)
    expect("chosen", (view["ids"]["channel"]["value"], view["storage"].get("channel")), ("beta", "beta"))
    expect("switched", ops(view)[-2:], ["local", "check"])


# Changes of the status line that a screen reader would hear: text outside
# the parts hidden from it.
HEARD = r"""
const status = document.getElementById('status');
window.heard = [];
// One batch of changes is one announcement.
new MutationObserver((changes) => {
    const heard = changes.some((c) => {
        const node = c.target.nodeType === Node.TEXT_NODE ? c.target.parentElement : c.target;
        return !node.closest('[aria-hidden="true"]') || c.type === 'childList' && node === status;
    });
    if (heard) {
        window.heard.push(status.textContent);
    }
}).observe(status, {childList: true, characterData: true, subtree: true});
"""


def test_screen_reader_hears_phases_not_percents(page, out):
    view = start(page, replies(ok(MISSING), apply=HOLD))
    press(page, "action")
    page.run(HEARD)
    total = 100 * MIB
    for percent in range(1, 30):
        phase = "Загружаем" if percent < 20 else "Собираем игру"
        emit_progress(page, phase=phase, done=percent * MIB, total=total, downloaded=percent * MIB, reused=0)
    view = release(page, "apply", ok(dict(INSTALLED, downloaded=29 * MIB)))
    heard = page.run("return window.heard;")
    expect("heard", heard, ["Загружаем  ·  1%", "Собираем игру  ·  20%", "Готово к запуску"])
    expect("shown", text(view, "status"), "Готово к запуску")
    expect("bar named", page.run("return document.getElementById('progress').getAttribute('aria-label');"),
           "Ход установки")
