"""What the page shows and sends, case by case."""

from steps import (FOLDER, HOLD, INSTALLED, ITCH_BESIDE, ITCH_MISSING, LAUNCHER_SAME, MISSING, PAUSE_MESSAGE,
                   advance, checked, emit_progress, error, expect, expect_status, ok, open_settings, ops, press,
                   record, release, replies, settle, shown, start, text)


def test_first_start_with_empty_storage(page, out):
    view = start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.2.0", False))), storage={})
    expect("channel", view["ids"]["channel"]["value"], "stable")
    expect("auto", view["ids"]["auto"]["checked"], True)
    expect("background", view["ids"]["background"]["checked"], False)
    expect("operations", [op for op in ops(view) if op in ("local", "check")], ["local", "check"])
    expect("channels", {c["channel"] for c in view["calls"]}, {"stable"})
    expect("storage", view["storage"], {})
    expect_status("after check", view, "Можно играть", "Версия 1.2.0", True)
    expect("main button", text(view, "action"), "▶  Играть")
    expect("title", view["title"], "Талвенор")


def test_stored_settings_are_read(page, out):
    rows = [
        # name, storage, channel, auto, background
        ("beta and no check", {"channel": "beta", "check": "no", "background": "yes"}, "beta", False, True),
        ("unknown values", {"channel": "Beta", "check": "0", "background": "true"}, "stable", True, False),
    ]
    for name, storage, channel, auto, background in rows:
        rep = replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.2.0", False)))
        view = start(page, rep, storage=storage)
        expect(name + " channel", view["ids"]["channel"]["value"], channel)
        expect(name + " auto", view["ids"]["auto"]["checked"], auto)
        expect(name + " background", view["ids"]["background"]["checked"], background)
        expect(name + " check sent", "check" in ops(view), auto)
        expect(name + " channel sent", view["calls"][0]["channel"], channel)


def test_without_release_server(page, out):
    rep = {"local": ok(ITCH_MISSING), "check": ok(checked(ITCH_MISSING, "1.3.0", True)), "download": ok(ITCH_MISSING)}
    view = start(page, rep, storage={"channel": "beta"})
    for id_ in ("launcherPanel", "analytics", "bgLabel"):
        expect(id_ + " shown", shown(view, id_), False)
    expect("channel disabled", view["ids"]["channel"]["disabled"], True)
    expect("channel shown", view["ids"]["channel"]["value"], "stable")
    expect("stored channel kept", view["storage"].get("channel"), "beta")
    expect("calls", [(c["op"], c["channel"]) for c in view["calls"]],
           [("local", "beta"), ("local", "stable"), ("check", "stable")])
    expect("main button", text(view, "action"), "Скачать на itch.io")
    expect_status("missing", view, "Вышла версия 1.3.0", "Установите игру, чтобы начать", False)
    expect("explain", text(view, "explain"), "Установите лаунчер рядом с игрой. Версия проверяется через itch.io. "
           "Автоустановка и тестовый канал требуют подключения сервера выпусков.")

    # "download" is a plain call: nothing on the page changes, not even on failure.
    before = view["ids"]
    view = press(page, "action")
    expect("download sent", ops(view)[-1], "download")
    expect("unchanged", view["ids"], before)
    view = start(page, dict(rep, download=error("нет браузера")), storage={})
    before = view["ids"]
    view = press(page, "action")
    expect("failed download unchanged", view["ids"], before)

    # An outdated game beside the launcher is also sent to itch.io.
    view = start(page, {"local": ok(ITCH_BESIDE), "check": ok(checked(ITCH_BESIDE, "1.3.0", True))}, storage={})
    expect("outdated main button", text(view, "action"), "Скачать на itch.io")
    expect("outdated later", shown(view, "later"), True)
    expect("no automatic apply", "apply" in ops(view), False)


def test_main_button_and_status_per_state(page, out):
    rows = [
        # name, record, button, status, detail, led, later
        ("nothing installed", MISSING, "Установить", "Игра не найдена", "Установите игру, чтобы начать", False, False),
        ("newer release, nothing installed", checked(MISSING, "1.3.0", True), "Установить", "Вышла версия 1.3.0",
         "Установите игру, чтобы начать", False, False),
        ("installed and current", checked(INSTALLED, "1.2.0", False), "▶  Играть", "Можно играть", "Версия 1.2.0",
         True, False),
        ("update available", checked(INSTALLED, "1.3.0", True), "Обновить", "Доступна версия 1.3.0", "Версия 1.2.0",
         False, True),
        ("beside the launcher without version", record(installed=True), "▶  Играть", "Можно играть",
         "Локальная копия", True, False),
        ("itch.io, outdated", checked(ITCH_BESIDE, "1.3.0", True), "Скачать на itch.io", "Доступна версия 1.3.0",
         "Версия 1.0.0", False, True),
        ("itch.io, current", checked(ITCH_BESIDE, "1.0.0", False), "▶  Играть", "Можно играть", "Версия 1.0.0",
         True, False),
        ("itch.io, missing", ITCH_MISSING, "Скачать на itch.io", "Игра не найдена",
         "Установите игру, чтобы начать", False, False),
    ]
    for name, rec, button, status, detail, led, later in rows:
        view = start(page, replies(ok(rec)))
        expect(name + " button", text(view, "action"), button)
        expect(name + " enabled", view["ids"]["action"]["disabled"], False)
        expect_status(name, view, status, detail, led)
        expect(name + " later", shown(view, "later"), later)


def test_tools_follow_the_record(page, out):
    rows = [
        # name, record, verify, repair, rollback, background switch, games folder
        ("managed with previous", INSTALLED, True, True, True, True, True),
        ("managed, first version", record(installed=True, managed=True, version="1.2.0"), True, True, False, True,
         True),
        ("beside the launcher", record(installed=True, version="1.0.0"), False, False, False, True, True),
        ("managed without server", record(installed=True, managed=True, previous=True, server=False),
         True, False, True, False, True),
        # The launcher installs nothing itself: where it would is no concern.
        ("itch.io, beside the launcher", ITCH_BESIDE, False, False, False, False, False),
    ]
    for name, rec, verify, repair, rollback, background, folder in rows:
        rep = replies(ok(rec)) if rec["server"] else {"local": ok(rec)}
        if folder and not rec["server"]:
            rep["folder"] = ok(FOLDER)
        view = start(page, rep)
        expect(name + " folder asked", "folder" in ops(view), folder)
        expect(name + " folder row", shown(view, "folder"), folder)
        expect(name + " verify", shown(view, "verify"), verify)
        expect(name + " repair", shown(view, "repair"), repair)
        expect(name + " rollback", shown(view, "rollback"), rollback)
        expect(name + " background", shown(view, "bgLabel"), background)
        expect(name + " channel enabled", not view["ids"]["channel"]["disabled"], rec["server"])


def test_waiting_and_finished_states(page, out):
    update = checked(INSTALLED, "1.3.0", True)
    rows = [
        # name, first reply, how it starts, op, waiting status, waiting detail, reply, status, detail
        ("local", HOLD, None, "local", "Ищем игру…", "", ok(INSTALLED), "Можно играть", "Версия 1.2.0"),
        ("check", ok(INSTALLED), "refresh", "check", "Проверяем обновления…", "",
         ok(checked(INSTALLED, "1.2.0", False)), "Можно играть", "Версия 1.2.0"),
        ("play", ok(INSTALLED), "action", "play", "Игра запущена", "Вернитесь сюда после выхода из игры",
         ok(INSTALLED), "Можно играть", "Версия 1.2.0"),
        ("verify", ok(INSTALLED), "verify", "verify", "Проверяем файлы…", "", ok(INSTALLED), "Файлы в порядке",
         "Версия 1.2.0"),
        ("rollback", ok(INSTALLED), "rollback", "rollback", "Возвращаем версию…", "", ok(record(
            installed=True, managed=True, version="1.1.0")), "Вернули предыдущую версию", "Автоустановка отключена"),
        ("apply", ok(update), "action", "apply", "Подготовка загрузки…", "",
         ok(dict(INSTALLED, version="1.3.0", downloaded=13107200)), "Готово к запуску",
         "Версия 1.3.0  ·  Загружено 12.5 МиБ"),
    ]
    for name, first, trigger, op, waiting, waiting_detail, reply, status, detail in rows:
        rep = replies(first, **({op: HOLD} if op != "local" else {}))
        view = start(page, rep, storage={"check": "no", "background": "yes"})
        if trigger in ("verify", "rollback"):
            open_settings(page)
        if trigger:
            view = press(page, trigger)
        expect(name + " held", view["held"], [op])
        expect_status(name + " waiting", view, waiting, waiting_detail, False)
        # During an installation the settings stay open to reach the
        # download limit; what would start another operation is disabled.
        expect(name + " refresh disabled", view["ids"]["refresh"]["disabled"], True)
        expect(name + " options disabled", view["ids"]["options"]["disabled"], op != "apply")
        for id_ in ("channel", "verify", "repair", "rollback"):
            expect(name + " " + id_ + " disabled", view["ids"][id_]["disabled"], True)
        expect(name + " dialog closed", view["ids"]["settings"]["open"], False)
        if op == "apply":
            expect(name + " pause button", (text(view, "action"), view["ids"]["action"]["disabled"]), ("Пауза", False))
        else:
            expect(name + " main disabled", view["ids"]["action"]["disabled"], True)
        if op == "local":
            # Before the first answer the button makes no guess at what it will do.
            expect(name + " caption before any answer", text(view, "action"), "Запуск")
        view = release(page, op, reply)
        expect_status(name + " finished", view, status, detail, True)
        expect(name + " not busy", view["ids"]["refresh"]["disabled"], False)
        expect(name + " background", (view["ids"]["background"]["checked"], view["storage"]["background"]),
               (False, "no") if op == "rollback" else (True, "yes"))


def test_error_detail_is_cut_after_180_characters(page, out):
    a180 = "Ошибка " + "x" * 173
    a181 = a180 + "y"
    rows = [
        # name, op that fails, error, status, detail
        ("check, 180", "check", a180, "Не удалось проверить версию", a180),
        ("check, 181", "check", a181, "Не удалось проверить версию", a181[:177] + "…"),
        ("play, 181", "play", a181, "Лаунчер", a181[:177] + "…"),
        ("local, short", "local", "Лаунчер уже занят", "Лаунчер", "Лаунчер уже занят"),
    ]
    assert len(a180) == 180 and len(a181) == 181
    for name, op, message, status, detail in rows:
        if op == "check":
            rep = replies(ok(INSTALLED), check=error(message))
            view = start(page, rep, storage={})
        elif op == "play":
            view = start(page, replies(ok(INSTALLED), play=error(message)))
            view = press(page, "action")
        else:
            view = start(page, replies([error(message), ok(INSTALLED)]))
        expect_status(name, view, status, detail, False)
        sent = ops(view)
        expect(name + " refreshed with local", "local" in sent[sent.index(op) + 1:], True)
        expect(name + " not busy", view["ids"]["action"]["disabled"], False)


def test_failed_refresh_leaves_an_empty_state(page, out):
    view = start(page, replies([ok(INSTALLED), error("нет диска")], play=error("Не удалось запустить игру")))
    view = press(page, "action")
    expect_status("after failed local", view, "Лаунчер", "Не удалось запустить игру", False)
    expect("button for empty state", text(view, "action"), "Скачать на itch.io")
    expect("verify hidden", shown(view, "verify"), False)


def test_news_block_from_the_release(page, out):
    title = "Заголовок <b>с разметкой</b> " + "З" * 71
    notes = "Н" * 300
    assert len(title) == 100
    rep = replies(ok(INSTALLED), check=[ok(checked(INSTALLED, "1.3.0", True, title=title, notes=notes)),
                                        ok(checked(INSTALLED, "1.3.0", True))])
    first = start(page, rep, storage={"check": "no"})
    defaults = {id_: first["ids"][id_]["html"] for id_ in ("date", "title", "notes")}
    assert "<br>" in defaults["title"], "the default heading has a line break"
    view = press(page, "refresh")
    expect("date", text(view, "date"), "ВЕРСИЯ 1.3.0")
    expect("title", text(view, "title"), title[:68])
    expect("title is plain text", view["ids"]["title"]["html"], title[:68].replace("<", "&lt;").replace(">", "&gt;"))
    expect("notes", text(view, "notes"), notes[:185])
    view = press(page, "refresh")
    expect("defaults restored", {id_: view["ids"][id_]["html"] for id_ in ("date", "title", "notes")}, defaults)

    # Counted in UTF-16 code units, as the page's strings count.
    wide = "❄" * 10 + "\U0001F3D4" * 40
    view = start(page, replies(ok(INSTALLED), check=ok(checked(INSTALLED, "1.3.0", True, title=wide, notes=""))),
                 storage={})
    expect("utf-16 cut", text(view, "title"), wide[:10] + "\U0001F3D4" * 29)


def test_automatic_apply_after_check(page, out):
    rows = [
        # name, record after check, background stored, apply expected
        ("installed, update, background", checked(INSTALLED, "1.3.0", True), "yes", True),
        ("background off", checked(INSTALLED, "1.3.0", True), "no", False),
        ("nothing installed", checked(MISSING, "1.3.0", True), "yes", False),
        ("no update", checked(INSTALLED, "1.2.0", False), "yes", False),
        ("no server", checked(dict(INSTALLED, server=False), "1.3.0", True), "yes", False),
    ]
    for name, after, background, applies in rows:
        done = dict(INSTALLED, version="1.3.0", downloaded=0)
        rep = replies(ok(INSTALLED), check=ok(after), apply=ok(done), launcher_update=LAUNCHER_SAME)
        view = start(page, rep, storage={"background": background})
        expect(name, ops(view)[-1] == "apply", applies)
        expect(name + " apply count", ops(view).count("apply"), 1 if applies else 0)
        if applies:
            expect_status(name, view, "Готово к запуску", "Версия 1.3.0  ·  Загружено 0.0 МиБ", True)


def test_pause_and_resume(page, out):
    for installed in (True, False):
        name = "installed" if installed else "first install"
        base = checked(INSTALLED, "1.3.0", True) if installed else MISSING
        rep = replies(ok(base), apply=[HOLD, HOLD], pause=ok(None))
        view = start(page, rep)
        view = press(page, "action")
        expect(name + " pause button", text(view, "action"), "Пауза")
        view = emit_progress(page, phase="Загружаем", done=29, total=100, downloaded=13107200, reused=1048576)
        expect_status(name + " progress", view, "Загружаем  ·  29%", "Получено 12.5 МиБ  ·  Из игры 1.0 МиБ", False)
        expect(name + " bar", (shown(view, "progress"), view["ids"]["progress"]["value"],
                               view["ids"]["progress"]["max"]), (True, "29", 100))
        view = press(page, "action")
        view = press(page, "action")
        expect(name + " pauses", ops(view)[-2:], ["pause", "pause"])
        expect(name + " still held", view["held"], ["apply"])
        view = release(page, "apply", error(PAUSE_MESSAGE))
        expect(name + " refreshed", ops(view)[-1], "local")
        expect_status(name + " paused", view, "Лаунчер", PAUSE_MESSAGE, False)
        expect(name + " resume button", (text(view, "action"), view["ids"]["action"]["disabled"]),
               ("Продолжить", False))
        expect(name + " later", shown(view, "later"), installed)
        expect(name + " progress hidden", shown(view, "progress"), False)
        view = press(page, "action")
        expect(name + " resumed", (ops(view)[-1], text(view, "action")), ("apply", "Пауза"))


def test_progress_formatting(page, out):
    rows = [
        # name, payload, status, detail
        ("start", dict(phase="Подготовка", done=0, total=5 * 1048576, downloaded=0, reused=0),
         "Подготовка  ·  0%", "Получено 0.0 МиБ  ·  Из игры 0.0 МиБ"),
        ("rounded down", dict(phase="Собираем игру", done=2 * 1048576 - 1, total=2 * 1048576, downloaded=1572864,
                              reused=104857), "Собираем игру  ·  99%", "Получено 1.5 МиБ  ·  Из игры 0.1 МиБ"),
        ("complete", dict(phase="Проверяем установку", done=7, total=7, downloaded=7, reused=0),
         "Проверяем установку  ·  100%", "Получено 0.0 МиБ  ·  Из игры 0.0 МиБ"),
        ("empty release", dict(phase="Проверяем установку", done=0, total=0, downloaded=0, reused=0),
         "Проверяем установку  ·  100%", "Получено 0.0 МиБ  ·  Из игры 0.0 МиБ"),
    ]
    view = start(page, replies(ok(MISSING), apply=HOLD))
    view = press(page, "action")
    for name, payload, status, detail in rows:
        view = emit_progress(page, **payload)
        expect_status(name, view, status, detail, False)


def test_progress_ignored_unless_installing(page, out):
    event = dict(phase="Загружаем", done=1, total=2, downloaded=1, reused=0)
    view = start(page, replies(ok(INSTALLED), check=HOLD), storage={})
    expect("listening", page.run("return window.fakeBridge.listening('progress');"), 1)
    during_check = emit_progress(page, **event)
    expect("during check", during_check["ids"], view["ids"])
    view = release(page, "check", ok(checked(INSTALLED, "1.2.0", False)))
    idle = emit_progress(page, **event)
    expect("idle", idle["ids"], view["ids"])
    expect("bar hidden", shown(idle, "progress"), False)


def test_failed_start_and_rollback_switch_background_off(page, out):
    rows = [
        # name, how, reply, background afterwards
        ("rollback", "rollback", ok(record(installed=True, managed=True, version="1.1.0")), ("no", False)),
        ("start restored the previous version", "play",
         error("Игра завершилась с ошибкой: Восстановлена предыдущая версия 1.1.0"), ("no", False)),
        ("start failed otherwise", "play", error("Игра завершилась с ошибкой"), ("yes", True)),
        ("rollback failed", "rollback", error("Нет предыдущей версии"), ("yes", True)),
    ]
    for name, op, reply, (stored, ticked) in rows:
        view = start(page, replies(ok(INSTALLED), **{op: reply}), storage={"check": "no", "background": "yes"})
        if op == "rollback":
            open_settings(page)
            view = press(page, "rollback")
        else:
            view = press(page, "action")
        expect(name, (view["storage"]["background"], view["ids"]["background"]["checked"]), (stored, ticked))


def test_buttons_send_their_operations(page, out):
    rep = replies(ok(INSTALLED), site=error("нет браузера"), news=ok(MISSING), privacy=ok(None),
                  stats_status=ok(False), apply=HOLD)
    view = start(page, rep)
    before = view["ids"]
    for id_ in ("site", "news"):
        view = press(page, id_)
        expect(id_ + " sent", ops(view)[-1], id_)
        expect(id_ + " reply ignored", view["ids"], before)
    open_settings(page)
    view = press(page, "privacy")
    expect("privacy sent", ops(view)[-1], "privacy")
    view = press(page, "repair")
    expect("repair sends apply", (ops(view)[-1], view["ids"]["settings"]["open"]), ("apply", False))


def test_channel_switch(page, out):
    beta = dict(INSTALLED, version="2.0.0-beta")
    rep = replies([ok(INSTALLED), ok(beta)], check=ok(checked(beta, "2.0.0", True)))
    view = start(page, rep)
    open_settings(page)
    page.click("#channel option[value='beta']")
    view = settle(page)
    if view["ids"]["channel"]["value"] != "beta":
        # The driver could not work the native list; change it as the list would.
        page.run("const s = document.getElementById('channel'); s.value = 'beta';"
                 "s.dispatchEvent(new Event('change'));")
        view = settle(page)
    expect("stored", view["storage"].get("channel"), "beta")
    expect("dialog closed", view["ids"]["settings"]["open"], False)
    expect("calls", [(c["op"], c["channel"]) for c in view["calls"]][-2:], [("local", "beta"), ("check", "beta")])


def test_switches_store_their_settings(page, out):
    view = start(page, replies(ok(INSTALLED)), storage={"check": "no"})
    open_settings(page)
    rows = [("auto", "check", "yes"), ("background", "background", "yes"), ("auto", "check", "no"),
            ("background", "background", "no")]
    for id_, key, value in rows:
        view = press(page, id_)
        expect(id_ + " stored " + value, view["storage"].get(key), value)


def test_statistics_switch(page, out):
    view = start(page, replies(ok(INSTALLED), stats_status=ok(True), stats_open=ok(None),
                               stats_off=[error("Отказано в доступе"), ok(False)], stats_on=ok(True)))
    expect("ticked", view["ids"]["usage"]["checked"], True)
    expect("shown", shown(view, "analytics"), True)
    expect("launcher start counted", ops(view).count("stats_open"), 1)
    expect("described by note", page.run("return document.getElementById('usage').getAttribute('aria-describedby');"),
           "usageNote")
    open_settings(page)
    view = press(page, "usage")
    expect("failure restores", (view["ids"]["usage"]["checked"], view["ids"]["usage"]["disabled"]), (True, False))
    expect("failure explained", text(view, "explain"), "Не удалось сохранить настройку статистики")
    view = press(page, "usage")
    expect("off", (ops(view)[-1], view["ids"]["usage"]["checked"]), ("stats_off", False))
    view = press(page, "usage")
    expect("on", (ops(view)[-1], view["ids"]["usage"]["checked"]), ("stats_on", True))

    for name, status in (("off", ok(False)), ("failing", error("нет файла"))):
        view = start(page, replies(ok(INSTALLED), stats_status=status))
        expect(name + " no launcher event", "stats_open" in ops(view), False)
        expect(name + " unticked", view["ids"]["usage"]["checked"], False)
        expect(name + " analytics", shown(view, "analytics"), name == "off")


MIB = 1048576


def test_news_stays_until_the_next_check_or_channel(page, out):
    news = checked(INSTALLED, "1.3.0", True, title="Мосты", notes="Починили мосты.")
    done = dict(INSTALLED, version="1.3.0", downloaded=0)
    rep = replies(ok(INSTALLED), check=ok(news), apply=ok(done), play=ok(done), verify=ok(done))
    first = start(page, rep, storage={})
    expect("after check", text(first, "title"), "Мосты")
    for op, trigger in (("apply", "action"), ("play", "action"), ("verify", "verify")):
        if trigger == "verify":
            open_settings(page)
        view = press(page, trigger)
        expect(op + " sent", ops(view)[-1], op)
        expect("news after " + op, [text(view, id_) for id_ in ("date", "title", "notes")],
               ["ВЕРСИЯ 1.3.0", "Мосты", "Починили мосты."])
    # A failed check keeps the news of the last one that answered.
    view = start(page, replies(ok(INSTALLED), check=[ok(news), error("Нет соединения с сервером")]), storage={})
    view = press(page, "refresh")
    expect_status("failed check", view, "Не удалось проверить версию", "Нет соединения с сервером", False)
    expect("news after a failed check", text(view, "title"), "Мосты")

    beta = dict(INSTALLED, version="2.0.0")
    view = start(page, replies([ok(INSTALLED), ok(beta)], check=[ok(news), HOLD]), storage={})
    open_settings(page)
    page.run("const s = document.getElementById('channel'); s.value = 'beta'; s.dispatchEvent(new Event('change'));")
    view = settle(page)
    expect("channel change waits for its check", view["held"], ["check"])
    expect("news of the other channel gone", view["ids"]["title"]["html"], first["ids"]["title"]["html"]
           .replace("Мосты", "Ворота<br>Хельмварда"))


def test_clicks_right_after_a_caption_change_are_ignored(page, out):
    rep = replies(ok(checked(INSTALLED, "1.3.0", True)), apply=HOLD, pause=ok(None), play=HOLD)
    start(page, rep)
    view = press(page, "action")
    expect("installing", text(view, "action"), "Пауза")
    # The second click of a double click on "Обновить" is no pause.
    page.click("#action")
    view = settle(page)
    expect("pause ignored", ops(view).count("pause"), 0)
    advance(page, 600)
    page.click("#action")
    view = settle(page)
    expect("pause accepted after 600 ms", ops(view).count("pause"), 1)

    # "Пауза" becomes "▶  Играть" as the installation ends under the pointer.
    view = release(page, "apply", ok(dict(INSTALLED, version="1.3.0", downloaded=0)))
    expect("finished", text(view, "action"), "▶  Играть")
    for wait in (0, 599):
        advance(page, wait)
        page.click("#action")
        view = settle(page)
        expect("play ignored %d ms after" % wait, "play" in ops(view), False)
    advance(page, 1)
    page.click("#action")
    view = settle(page)
    expect("play accepted", ops(view)[-1], "play")


def test_speed_and_time_left(page, out):
    total = 1000 * MIB
    rows = [
        # name, (seconds since the last event, downloaded MiB, reused MiB) ..., detail after the last
        ("too early", [(0, 0, 0), (1, 10, 0), (1.5, 20, 0)], "Получено 20.0 МиБ  ·  Из игры 0.0 МиБ"),
        ("after three seconds", [(0, 0, 0), (1, 10, 0), (1, 20, 0), (1, 30, 0)],
         "Получено 30.0 МиБ  ·  Из игры 0.0 МиБ  ·  10.0 МиБ/с  ·  осталось 2 мин"),
        # The mean of the last seconds: a slow start is mostly forgotten.
        ("slow start fades", [(0, 0, 0), (3, 1, 0), (1, 11, 0), (1, 21, 0), (1, 31, 0), (1, 41, 0), (1, 51, 0)],
         "Получено 51.0 МиБ  ·  Из игры 0.0 МиБ  ·  9.2 МиБ/с  ·  осталось 2 мин"),
        # Blocks from the installed game shorten the time but are no download.
        ("reuse", [(0, 0, 0), (1, 1, 60), (1, 2, 120), (1, 3, 180)],
         "Получено 3.0 МиБ  ·  Из игры 180.0 МиБ  ·  1.0 МиБ/с  ·  осталось меньше минуты"),
        ("reuse alone", [(0, 5, 0), (2, 5, 100), (2, 5, 200)],
         "Получено 5.0 МиБ  ·  Из игры 200.0 МиБ  ·  осталось меньше минуты"),
        ("slow line", [(0, 0, 0), (2, 0.5, 0), (2, 1, 0)],
         "Получено 1.0 МиБ  ·  Из игры 0.0 МиБ  ·  256 КиБ/с  ·  осталось 1 ч 7 мин"),
        ("hours", [(0, 0, 0), (4, 0.25, 0)],
         "Получено 0.3 МиБ  ·  Из игры 0.0 МиБ  ·  64 КиБ/с  ·  осталось 4 ч 27 мин"),
        ("sparse events", [(0, 0, 0), (8, 8, 0), (8, 16, 0)],
         "Получено 16.0 МиБ  ·  Из игры 0.0 МиБ  ·  1.0 МиБ/с  ·  осталось 17 мин"),
        ("complete", [(0, 0, 0), (2, 500, 0), (2, 1000, 0)],
         "Получено 1000.0 МиБ  ·  Из игры 0.0 МиБ  ·  250.0 МиБ/с"),
        # The unit changes at 1000 КиБ/с, not at 1024.
        ("999 КиБ/с", [(0, 0, 0)] + [(1, 999 / 1024 * i, 0) for i in range(1, 5)],
         "Получено 3.9 МиБ  ·  Из игры 0.0 МиБ  ·  999 КиБ/с  ·  осталось 18 мин"),
        ("1000 КиБ/с", [(0, 0, 0)] + [(1, 1000 / 1024 * i, 0) for i in range(1, 5)],
         "Получено 3.9 МиБ  ·  Из игры 0.0 МиБ  ·  1.0 МиБ/с  ·  осталось 17 мин"),
    ]
    for name, series, detail in rows:
        view = start(page, replies(ok(MISSING), apply=HOLD))
        press(page, "action")
        for seconds, downloaded, reused in series:
            advance(page, int(seconds * 1000))
            done = int((downloaded + reused) * MIB)
            view = emit_progress(page, phase="Загружаем", done=done, total=total, downloaded=int(downloaded * MIB),
                                 reused=int(reused * MIB))
        expect(name, text(view, "detail"), detail)

    # A rate that wavers by a third around 1 МиБ/с never sends the time left
    # back up; a rate that really falls does. While the finished game is
    # checked no speed is shown.
    view = start(page, replies(ok(MISSING), apply=HOLD))
    press(page, "action")
    downloaded = 0
    left = []

    def second(mib, phase="Загружаем"):
        nonlocal downloaded
        downloaded += mib
        advance(page, 1000)
        view = emit_progress(page, phase=phase, done=int(downloaded * MIB), total=300 * MIB,
                             downloaded=int(downloaded * MIB), reused=0)
        last = text(view, "detail").split("  ·  ")[-1]
        if last.startswith("осталось "):
            left.append(int(last.split()[1]))
        return view

    for i in range(40):
        second([1.0, 0.8, 1.2, 0.9, 1.1, 0.7, 1.3][i % 7])
    assert left and left == sorted(left, reverse=True), "time left went back up: %s" % left
    wavering = left[-1]
    left.clear()
    for _ in range(8):
        second(0.4)
    assert left[-1] > wavering, "a real slowdown is not shown: %s after %s" % (left, wavering)
    view = second(0, phase="Проверяем установку")
    assert "/с" not in text(view, "detail"), text(view, "detail")

    # A new installation measures afresh: a pause and "Продолжить" start over.
    view = start(page, replies(ok(MISSING), apply=[HOLD, HOLD]))
    press(page, "action")
    for seconds in range(4):
        advance(page, 1000)
        emit_progress(page, phase="Загружаем", done=seconds * MIB, total=total, downloaded=seconds * MIB, reused=0)
    release(page, "apply", error(PAUSE_MESSAGE))
    press(page, "action")
    advance(page, 1000)
    view = emit_progress(page, phase="Загружаем", done=5 * MIB, total=total, downloaded=5 * MIB, reused=0)
    expect("resumed", text(view, "detail"), "Получено 5.0 МиБ  ·  Из игры 0.0 МиБ")


def limits(view):
    return [(c["op"], c["limit"]) for c in view["calls"] if c["op"] in ("apply", "limit")]


def choose(page, id_, value):
    page.run("const s = document.getElementById(arguments[0]); s.value = arguments[1];"
             "s.dispatchEvent(new Event('change'));", id_, value)
    return settle(page)


def test_download_limit_setting(page, out):
    rows = [
        # name, stored, shown
        ("absent", None, "0"),
        ("two MiB/s", "2097152", "2097152"),
        ("none", "0", "0"),
        ("not a choice", "3000000", "0"),
    ]
    for name, stored, shown_value in rows:
        storage = {"check": "no"} if stored is None else {"check": "no", "limit": stored}
        view = start(page, replies(ok(MISSING), apply=HOLD), storage=storage)
        expect(name + " shown", view["ids"]["limit"]["value"], shown_value)
        view = press(page, "action")
        expect(name + " sent with apply", limits(view), [("apply", int(shown_value) or None)])

    # Chosen in the dialog, it is stored, reaches the running installation
    # at once and the next one with "apply", and outlives the page.
    view = start(page, replies(ok(MISSING), apply=[HOLD, HOLD], limit=ok(None)))
    open_settings(page)
    view = choose(page, "limit", "5242880")
    expect("stored", view["storage"].get("limit"), "5242880")
    expect("nothing running, nothing sent", limits(view), [])
    page.run("document.getElementById('settings').close();")
    view = press(page, "action")
    open_settings(page)
    view = choose(page, "limit", "0")
    expect("lifted while installing", limits(view), [("apply", 5242880), ("limit", 0)])
    view = choose(page, "limit", "52428800")
    expect("changed while installing", limits(view)[-1], ("limit", 52428800))
    expect("still installing", view["held"], ["apply"])
    view = start(page, replies(ok(MISSING)), storage=view["storage"])
    expect("after a restart", view["ids"]["limit"]["value"], "52428800")

    view = start(page, {"local": ok(ITCH_MISSING)}, storage={"check": "no", "limit": "1048576"})
    expect("hidden without a server", shown(view, "limitLabel"), False)


def test_offline_the_installed_release_is_shown(page, out):
    local = dict(INSTALLED, title="Ворота открыты", notes="Что нового в 1.2.0.")
    news = checked(INSTALLED, "1.3.0", True, title="Мосты", notes="Починили мосты.")
    view = start(page, replies(ok(local), check=[error("Нет соединения с сервером"), ok(news)]), storage={})
    expect_status("offline", view, "Не удалось проверить версию", "Нет соединения с сервером", False)
    expect("installed news", [text(view, id_) for id_ in ("date", "title", "notes")],
           ["ВЕРСИЯ 1.2.0", "Ворота открыты", "Что нового в 1.2.0."])
    view = press(page, "refresh")
    expect("the catalogue's news once it answers", [text(view, id_) for id_ in ("date", "title", "notes")],
           ["ВЕРСИЯ 1.3.0", "Мосты", "Починили мосты."])


def lan_calls(view):
    return [(c["op"], c["lan"]) for c in view["calls"] if c["op"] in ("apply", "lan")]


def test_local_network_setting(page, out):
    rows = [
        # name, stored, shown, calls at the start, apply's setting
        ("absent", None, "off", [], None),
        ("receive", "receive", "receive", [], "receive"),
        ("share", "share", "share", [("lan", "share")], "share"),
        ("not a choice", "all", "off", [], None),
    ]
    for name, stored, shown_value, at_start, sent in rows:
        storage = {"check": "no"} if stored is None else {"check": "no", "lan": stored}
        view = start(page, replies(ok(MISSING), apply=HOLD, lan=ok(None)), storage=storage)
        expect(name + " shown", view["ids"]["lan"]["value"], shown_value)
        expect(name + " said at the start", lan_calls(view), at_start)
        view = press(page, "action")
        expect(name + " sent with apply", lan_calls(view)[-1], ("apply", sent))

    # Chosen in the dialog, it is stored and told to the back end at once,
    # off included, so that sharing stops.
    view = start(page, replies(ok(MISSING), lan=ok(None)))
    open_settings(page)
    view = choose(page, "lan", "share")
    expect("stored", view["storage"].get("lan"), "share")
    view = choose(page, "lan", "off")
    expect("told", lan_calls(view), [("lan", "share"), ("lan", "off")])

    # Blocks from the network are counted apart, while installing and at the end.
    done = dict(INSTALLED, version="1.3.0", downloaded=2 * MIB, network=10 * MIB)
    view = start(page, replies(ok(MISSING), apply=HOLD), storage={"check": "no", "lan": "receive"})
    press(page, "action")
    view = emit_progress(page, phase="Загружаем", done=12 * MIB, total=20 * MIB, downloaded=2 * MIB, reused=0,
                         network=10 * MIB)
    expect("progress", text(view, "detail"), "Получено 2.0 МиБ  ·  Из игры 0.0 МиБ  ·  Из сети 10.0 МиБ")
    view = release(page, "apply", ok(done))
    expect_status("done", view, "Готово к запуску", "Версия 1.3.0  ·  Загружено 2.0 МиБ  ·  Из сети 10.0 МиБ", True)

    view = start(page, {"local": ok(ITCH_MISSING)}, storage={"check": "no", "lan": "share"})
    expect("hidden without a server", shown(view, "lanLabel"), False)
    expect("nothing shared without a server", lan_calls(view), [])
