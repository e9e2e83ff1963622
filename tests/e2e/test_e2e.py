"""The whole launcher, end to end: the real launcher binary of an
automation-enabled build under Xvfb, against nginx on 127.0.0.1 serving
releases made by talvenor-publish, driven only through its page by
WebKitWebDriver, on pytest with selenium's WebKitGTK driver.

pytest-3 tests/e2e --launcher L --itch-launcher I --app-id A --publisher P --key K --port N --itch-port M --out DIR
(conftest.py describes the options)

The release-server flow installs the game, plays it, updates with blocks
reused, pauses and resumes an update, verifies (also a damaged file), rolls
back, recovers from a failed start, then does the same on "beta", moves the
games folder to one chosen in the folder chooser, plays from there and
closes the window. A second build without a release server checks itch.io's
stand-in and plays a game found beside the launcher. Every step checks the
page's texts and the files on disk and leaves a screenshot in --out.
"""

import argparse
import decimal
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

# No compiled caches in the source tree.
sys.dont_write_bytecode = True
import rig  # noqa: E402

TITLE = "Талвенор"
SEP = "  \u00b7  "
PAUSE_MESSAGE = "На паузе. Загрузка продолжится с сохранённого блока."
CRASH_MESSAGE = "Сбой запуска. Восстановлена предыдущая версия."
EXPLAIN_ITCH = ("Установите лаунчер рядом с игрой. Версия проверяется через itch.io. Автоустановка и тестовый "
                "канал требуют подключения сервера выпусков.")
ERROR_STATUSES = ("Лаунчер", "Не удалось проверить версию", "Ошибка запуска")

# Objects go out at this rate per request, so that with the installer's
# requests in flight together a pause still lands in the middle of a
# download of a few MiB, after the main button's 600 ms guard; the whole run
# downloads about 16 MiB.
RATE = "256k"

VIEW = """
const $ = (id) => document.getElementById(id);
return {
    status: $("status").textContent, detail: $("detail").textContent, ok: $("led").classList.contains("ok"),
    action: $("action").textContent, actionDisabled: $("action").disabled, busy: $("refresh").disabled,
    later: !$("later").hidden, title: $("title").textContent, date: $("date").textContent,
    notes: $("notes").textContent, explain: $("explain").textContent, channel: $("channel").value,
    channelDisabled: $("channel").disabled, launcherPanel: !$("launcherPanel").hidden,
    verify: !$("verify").hidden, rollback: !$("rollback").hidden, background: localStorage.getItem("background"),
};
"""


def mib(count):
    """A byte count as the page shows it: one decimal, halves rounded up."""
    exact = decimal.Decimal(count) / decimal.Decimal(1048576)
    return str(exact.quantize(decimal.Decimal("0.1"), rounding=decimal.ROUND_HALF_UP)) + " МиБ"


def seeded(seed, size):
    return random.Random(seed).randbytes(size)


def game_script(line, crash=False):
    """The game: notes that it ran, and where, waits while the test holds it
    and then ends at once."""
    text = ("#!/bin/sh\necho \"%s $(pwd)\" >>\"$TALVENOR_E2E_PLAYED\"\n"
            "while [ -e \"$TALVENOR_E2E_PLAYED.hold\" ]; do sleep 0.05; done\n") % line
    text += "kill -SEGV $$\n" if crash else "exit 0\n"
    return text.encode()


def report(text):
    print("e2e: " + text, flush=True)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


class Releases:
    """Game directories published with talvenor-publish into the server directory."""

    def __init__(self, publisher, key, server_dir, work_dir):
        self.publisher = publisher
        self.key = key
        self.server_dir = server_dir
        self.work_dir = work_dir

    def publish(self, channel, version, files, title, notes):
        game = os.path.join(self.work_dir, channel + "-" + version)
        for path, data in files.items():
            target = os.path.join(game, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            if path == "talvenor.x86_64":
                os.chmod(target, 0o755)
        subprocess.run([self.publisher, "release", "--key", self.key, "--game", game, "--server", self.server_dir,
                        "--version", version, "--channel", channel, "--title", title, "--notes", notes, "--quiet"],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        return self.catalogue(channel)

    def catalogue(self, channel):
        with open(os.path.join(self.server_dir, channel + "-linux.signed"), "rb") as f:
            return json.loads(f.read()[64:])


def new_blocks(release, installed):
    """The bytes of `release` that the installed release cannot give: blocks
    whose hash the installed copy of the same file does not have."""
    have = {f["path"]: {c["hash"] for c in f["chunks"]} for f in (installed or {"files": []})["files"]}
    return sum(c["size"] for f in release["files"] for c in f["chunks"] if c["hash"] not in have.get(f["path"], ()))


def object_bytes(entries):
    return sum(e["sent"] for e in entries if e["uri"].startswith("/updates/objects/"))


def file_ranges(release, entries):
    """Each object request of `entries` as (path, first, end) in file offsets."""
    where = {}
    for f in release["files"]:
        start = 0
        for o in f["objects"]:
            where[o["hash"]] = (f["path"], start)
            start += o["size"]
    out = []
    for e in entries:
        name = e["uri"].rsplit("/", 1)[-1]
        if not e["uri"].startswith("/updates/objects/"):
            continue
        path, start = where[name]
        first = int(e["range"].split("=")[1].split("-")[0]) if e["range"] else 0
        out.append((path, start + first, start + first + e["sent"]))
    return out


def kept_blocks(staging, release):
    """Per file, (first, end, hash) of every block in the staging directory
    that matches its hash, wherever it lies: what an interrupted installation
    has kept. Blocks land in any order, so a file may hold holes."""
    kept = {}
    for f in release["files"]:
        blocks = []
        try:
            with open(os.path.join(staging, f["path"]), "rb") as data:
                at = 0
                for c in f["chunks"]:
                    data.seek(at)
                    block = data.read(c["size"])
                    if len(block) == c["size"] and hashlib.sha256(block).hexdigest() == c["hash"]:
                        blocks.append((at, at + c["size"], c["hash"]))
                    at += c["size"]
        except FileNotFoundError:
            pass
        kept[f["path"]] = blocks
    return kept


def kept_bytes(blocks, unless=()):
    """The bytes of `blocks` whose hashes are not in `unless`."""
    return sum(end - first for first, end, digest in blocks if digest not in unless)


class Flow:
    """One launcher run driven through its page."""

    def __init__(self, ctx, name, binary, data_home):
        self.ctx = ctx
        self.name = name
        self.data_home = data_home
        self.games_root = os.path.join(data_home, ctx.args.app_id, "games")
        self.played = os.path.join(ctx.work, name + "-played.txt")
        open(self.played, "w").close()
        self.launcher = rig.Launcher(ctx.processes, os.path.join(ctx.out, name), binary, data_home, self.played)
        self.page = None

    def start(self):
        """The driver starts the launcher, and the session is its window."""
        self.page = rig.Page(self.ctx.driver, self.launcher)

    def games(self, channel):
        return os.path.join(self.games_root, channel)

    def view(self):
        return self.page.run(VIEW)

    def shot(self, name):
        self.ctx.shot_number += 1
        self.page.screenshot(os.path.join(self.ctx.shots, "%02d-%s-%s.png" % (self.ctx.shot_number, self.name, name)))

    def settle(self, status, patience=rig.PATIENCE):
        """Waits until no operation runs and the status line reads `status`;
        an error shown instead ends the wait at once."""
        last = {}

        def settled():
            nonlocal last
            last = self.view()
            if last["busy"]:
                return None
            if last["status"] == status:
                return last
            if last["status"] in ERROR_STATUSES and status not in ERROR_STATUSES:
                raise AssertionError("the page shows an error instead of %r: %s" % (status, last))
            return None
        try:
            return rig.wait_until("status " + status, settled, patience)
        except AssertionError as error:
            raise AssertionError("%s; last view %s" % (error, last)) from None

    def check_view(self, view, **expected):
        for key, value in expected.items():
            expect(view[key] == value, "%s is %r, expected %r (view %s)" % (key, view[key], value, view))

    def click(self, css):
        if css == "#action":
            # The page drops a click on its main button that comes within
            # 600 ms of a change of its caption, as a stray one; its caption
            # changed at the latest when the awaited state was shown.
            time.sleep(0.6)
        self.page.click(css)

    def setting(self, css):
        """Opens the settings dialog and presses one of its controls."""
        self.click("#options")
        self.page.until("the settings dialog", "return document.getElementById('settings').open;")
        self.click(css)

    def played_lines(self):
        with open(self.played) as f:
            return f.read().splitlines()

    def state(self, channel):
        with open(os.path.join(self.games(channel), "state.json")) as f:
            return json.load(f)

    def check_installed(self, channel, version, files, previous):
        channel_dir = self.games(channel)
        state = self.state(channel)
        expect(state == {"current": version, "previous": previous, "newest": version},
               "state of %s is %s" % (channel, state))
        for path, data in files.items():
            with open(os.path.join(channel_dir, version, path), "rb") as f:
                expect(f.read() == data, "%s/%s differs from the release" % (version, path))
        expect(os.stat(os.path.join(channel_dir, version, "talvenor.x86_64")).st_mode & 0o111,
               "the game is not executable")
        expect(os.path.isfile(os.path.join(channel_dir, version + ".json")), "no release record for " + version)
        leftovers = [n for n in os.listdir(channel_dir) if n.endswith(".partial")]
        expect(not leftovers, "staging directories left: %s" % leftovers)

    def play(self, version_line, channel, hold=False):
        """Plays the installed game; held, it runs until the page has shown so."""
        before = len(self.played_lines())
        if hold:
            open(self.played + ".hold", "w").close()
        self.click("#action")
        if hold:
            self.page.until("the game running", "return document.getElementById('status').textContent"
                            " === 'Игра запущена';")
            view = self.view()
            self.check_view(view, detail="Вернитесь сюда после выхода из игры", busy=True)
            self.shot("playing")
            os.remove(self.played + ".hold")
        view = self.settle("Можно играть")
        lines = self.played_lines()[before:]
        state = self.state(channel)
        expect(lines == [version_line + " " + os.path.join(self.games(channel), state["current"])],
               "the game's runs: %s" % lines)
        return view

    def close(self):
        """Closes the window as a player does; the launcher ends with status 0."""
        self.ctx.display.close_window(TITLE)
        status = self.launcher.exit_status()
        self.page.end()
        expect(status == 0, "the launcher ended with status %d:\n%s" % (status, self.launcher.output()))


class ServerFlow(Flow):
    def __init__(self, ctx):
        super().__init__(ctx, "server", ctx.args.launcher, os.path.join(ctx.work, "data-server"))
        self.releases = ctx.releases
        self.nginx = ctx.nginx
        world = seeded(1, 3 << 20)
        edited = bytearray(world)
        edited[1 << 20:(1 << 20) + 4096] = seeded(2, 4096)
        self.v1 = {"talvenor.x86_64": game_script("1.0.0"), "data/world.pak": world}
        self.v2 = {"talvenor.x86_64": game_script("1.1.0"), "data/world.pak": bytes(edited)}
        self.v3 = {"talvenor.x86_64": game_script("1.2.0"), "data/world.pak": bytes(edited),
                   "data/music.pak": seeded(3, 8 << 20)}
        self.v4 = {"talvenor.x86_64": game_script("1.3.0", crash=True), "data/world.pak": bytes(edited)}
        self.beta = {"talvenor.x86_64": game_script("beta-1.5.0"), "data/world.pak": seeded(4, 1 << 20)}

    def run(self):
        self.catalogue = self.releases.publish("stable", "1.0.0", self.v1, "Первый выпуск", "Остров открыт.")
        self.releases.publish("beta", "1.5.0", self.beta, "Тестовая сборка", "Новые пещеры.")
        self.start()
        self.install()
        self.update_with_reuse()
        self.pause_and_resume()
        self.verify()
        self.roll_back()
        self.failed_start()
        self.on_beta()
        self.move_games()
        self.close()

    def refresh_to(self, version, title):
        self.click("#refresh")
        view = self.settle("Доступна версия " + version)
        self.check_view(view, action="Обновить", later=True, title=title, date="ВЕРСИЯ " + version, ok=False)
        return view

    def install(self):
        view = self.settle("Вышла версия 1.0.0")
        self.check_view(view, action="Установить", title="Первый выпуск", notes="Остров открыт.",
                        date="ВЕРСИЯ 1.0.0", later=False, launcherPanel=True)
        # The game's size and the free space in the games folder, before
        # the player commits to them.
        total = sum(f["size"] for f in self.catalogue["files"])
        offer = "Установите игру, чтобы начать" + SEP + "Размер игры " + mib(total) + SEP + "Свободно "
        expect(view["detail"].startswith(offer) and re.fullmatch(r"[0-9.]+ [МГТ]иБ", view["detail"][len(offer):]),
               "the detail before the first install: %r" % view["detail"])
        self.shot("found")

        log = len(self.nginx.entries())
        self.click("#action")
        view = self.settle("Готово к запуску")
        size = new_blocks(self.catalogue, None)
        self.check_view(view, detail="Версия 1.0.0" + SEP + "Загружено " + mib(size), ok=True, action="▶  Играть")
        expect(object_bytes(self.nginx.entries()[log:]) == size, "the install did not download the game exactly once")
        self.check_installed("stable", "1.0.0", self.v1, None)
        self.shot("installed")

        view = self.play("1.0.0", "stable", hold=True)
        self.check_view(view, detail="Версия 1.0.0", ok=True)
        self.shot("played")

    def update_with_reuse(self):
        old = self.catalogue
        self.catalogue = self.releases.publish("stable", "1.1.0", self.v2, "Мосты", "Починили мосты.")
        view = self.refresh_to("1.1.0", "Мосты")
        fetched = new_blocks(self.catalogue, old)
        # What the update will download, told before it starts.
        self.check_view(view, detail="Версия 1.0.0" + SEP + "Загрузка " + mib(fetched))
        self.shot("update-found")

        log = len(self.nginx.entries())
        self.click("#action")
        view = self.settle("Готово к запуску")
        total = sum(f["size"] for f in self.catalogue["files"])
        expect(0 < fetched < total // 4, "an edit of 4 KiB needed %d of %d bytes" % (fetched, total))
        self.check_view(view, detail="Версия 1.1.0" + SEP + "Загружено " + mib(fetched))
        expect(object_bytes(self.nginx.entries()[log:]) == fetched, "the update fetched more than the new blocks")
        report("update 1.0.0 -> 1.1.0 downloaded %d of %d bytes" % (fetched, total))
        self.check_installed("stable", "1.1.0", self.v2, "1.0.0")
        self.shot("updated")

    def pause_and_resume(self):
        old = self.catalogue
        self.catalogue = self.releases.publish("stable", "1.2.0", self.v3, "Музыка", "Новая музыка.")
        self.refresh_to("1.2.0", "Музыка")

        log = len(self.nginx.entries())
        self.click("#action")
        self.page.until("a download under way",
                        "const d = document.getElementById('detail').textContent;"
                        "return document.getElementById('action').textContent === 'Пауза' &&"
                        " /^Получено [0-9.]+ МиБ/.test(d) && !d.startsWith('Получено 0.0 ');")
        self.shot("downloading")
        self.click("#action")
        view = self.settle("Лаунчер")
        self.check_view(view, detail=PAUSE_MESSAGE, action="Продолжить", later=True)
        self.shot("paused")

        staging = os.path.join(self.games("stable"), ".1.2.0.partial")
        kept = kept_blocks(staging, self.catalogue)
        music = self.catalogue["files"][[f["path"] for f in self.catalogue["files"]].index("data/music.pak")]
        music_kept = kept_bytes(kept["data/music.pak"])
        expect(0 < music_kept < music["size"],
               "the pause did not land mid-download: %d of %d bytes kept" % (music_kept, music["size"]))
        # nginx logs the interrupted requests once it notices the closed
        # connections; only then does the log hold everything before the pause.
        rig.wait_until("the interrupted requests in the log",
                       lambda: object_bytes(self.nginx.entries()[log:]) >= music_kept)
        paused_at = len(self.nginx.entries())

        self.click("#action")
        view = self.settle("Готово к запуску")
        resumed = self.nginx.entries()[paused_at:]
        for path, first, end in file_ranges(self.catalogue, resumed):
            for kept_first, kept_end, _ in kept[path]:
                expect(end <= kept_first or first >= kept_end,
                       "%s bytes %d-%d were downloaded again after the pause" % (path, first, end))
        had = {f["path"]: {c["hash"] for c in f["chunks"]} for f in old["files"]}
        remaining = new_blocks(self.catalogue, old) - sum(kept_bytes(blocks, had.get(path, ()))
                                                          for path, blocks in kept.items())
        expect(object_bytes(resumed) == remaining, "the resumed download fetched %d bytes, not the %d missing"
               % (object_bytes(resumed), remaining))
        # The done line tells what the update cost over both runs.
        self.check_view(view, detail="Версия 1.2.0" + SEP + "Загружено " + mib(new_blocks(self.catalogue, old)))
        report("update 1.1.0 -> 1.2.0 paused with %d of %d bytes of data/music.pak kept; the resumed download "
               "fetched the other %d" % (music_kept, music["size"], remaining))
        self.check_installed("stable", "1.2.0", self.v3, "1.1.0")
        self.shot("resumed")

    def verify(self):
        self.setting("#verify")
        view = self.settle("Файлы в порядке")
        self.check_view(view, detail="Версия 1.2.0", ok=True)
        self.shot("verified")

        world = os.path.join(self.games("stable"), "1.2.0", "data", "world.pak")
        with open(world, "r+b") as f:
            f.seek(12345)
            byte = f.read(1)
            f.seek(12345)
            f.write(bytes([byte[0] ^ 1]))
        self.setting("#verify")
        view = self.settle("Лаунчер")
        self.check_view(view, detail="Повреждён файл data/world.pak")
        self.shot("damaged")
        with open(world, "r+b") as f:
            f.seek(12345)
            f.write(byte)

    def roll_back(self):
        self.setting("#rollback")
        view = self.settle("Вернули предыдущую версию")
        self.check_view(view, detail="Автоустановка отключена", ok=True, background="no")
        state = self.state("stable")
        expect(state == {"current": "1.1.0", "previous": "1.2.0", "newest": "1.2.0"}, "after rollback: %s" % state)
        self.shot("rolled-back")

    def failed_start(self):
        self.catalogue = self.releases.publish("stable", "1.3.0", self.v4, "Сбой", "Эта версия не запускается.")
        self.refresh_to("1.3.0", "Сбой")
        self.click("#action")
        self.settle("Готово к запуску")
        self.check_installed("stable", "1.3.0", self.v4, "1.1.0")

        before = len(self.played_lines())
        self.click("#action")
        view = self.settle("Лаунчер")
        self.check_view(view, detail=CRASH_MESSAGE, background="no")
        lines = self.played_lines()[before:]
        expect(lines == ["1.3.0 " + os.path.join(self.games("stable"), "1.3.0")],
               "the crashing game's runs: %s" % lines)
        state = self.state("stable")
        expect(state == {"current": "1.1.0", "previous": "1.3.0", "newest": "1.3.0"}, "after the crash: %s" % state)
        self.shot("crash-restored")

    def on_beta(self):
        # The selector's list is drawn in the page.
        self.setting("#channel")
        self.click("#channelList > [role=option]:nth-child(2)")
        view = self.settle("Вышла версия 1.5.0")
        self.check_view(view, channel="beta", action="Установить", title="Тестовая сборка")
        self.shot("beta-found")
        self.click("#action")
        view = self.settle("Готово к запуску")
        downloaded = len(self.beta["data/world.pak"]) + len(self.beta["talvenor.x86_64"])
        self.check_view(view, detail="Версия 1.5.0" + SEP + "Загружено " + mib(downloaded))
        self.check_installed("beta", "1.5.0", self.beta, None)
        self.play("beta-1.5.0", "beta")
        self.shot("beta-played")
        expect(self.state("stable")["current"] == "1.1.0", "the beta channel touched stable")

    def move_games(self):
        """"Изменить…" in the settings opens the folder chooser (GTK's own
        here, worked with the keyboard); both channels move to the chosen
        folder, the old one goes, and the game starts from the new place."""
        target = os.path.join(self.ctx.work, "second disk")
        os.makedirs(target)
        old, stable = self.games_root, self.state("stable")
        self.setting("#folderButton")
        self.ctx.display.choose_folder(target)
        view = self.settle("Игра перенесена")
        self.check_view(view, detail=target, ok=True)
        self.shot("moved")

        self.games_root = target
        expect(not os.path.exists(old), "the old games folder is still there: %s" % old)
        self.check_installed("beta", "1.5.0", self.beta, None)
        expect(self.state("stable") == stable, "stable's state changed in the move: %s" % self.state("stable"))
        with open(os.path.join(self.games("stable"), "1.1.0", "data", "world.pak"), "rb") as f:
            expect(f.read() == self.v2["data/world.pak"], "stable's 1.1.0 differs after the move")
        self.click("#options")
        shown = self.page.until("the folder row", "const p = document.getElementById('folderPath');"
                                "return !document.getElementById('folder').hidden && p.textContent;")
        expect(shown == target, "the settings show the games folder %r" % shown)
        self.click("#close")
        self.play("beta-1.5.0", "beta")


class ItchFlow(Flow):
    """A build without a release server, started from a directory that holds
    an older game: it asks the itch.io stand-in and offers the download."""

    def __init__(self, ctx):
        home = os.path.join(ctx.work, "itch-game")
        os.makedirs(home)
        binary = os.path.join(home, "talvenor-launcher")
        shutil.copy2(ctx.args.itch_launcher, binary)
        with open(os.path.join(home, "talvenor.x86_64"), "wb") as f:
            f.write(game_script("itch-1.3.0"))
        os.chmod(os.path.join(home, "talvenor.x86_64"), 0o755)
        with open(os.path.join(home, "talvenor.version"), "w") as f:
            f.write("1.3.0\n")
        self.game_dir = home
        super().__init__(ctx, "itch", binary, os.path.join(ctx.work, "data-itch"))

    def run(self):
        self.start()
        view = self.settle("Доступна версия 1.4.0")
        self.check_view(view, detail="Версия 1.3.0", action="Скачать на itch.io", later=True, explain=EXPLAIN_ITCH,
                        channelDisabled=True, launcherPanel=False, verify=False, rollback=False)
        expect(self.ctx.itch.queries == ["target=talvenor%2Ftalvenor&channel_name=linux"],
               "the stand-in was asked %s" % self.ctx.itch.queries)
        self.shot("found")
        before = len(self.played_lines())
        self.click("#later")
        view = self.settle("Можно играть")
        expect(self.played_lines()[before:] == ["itch-1.3.0 " + self.game_dir], "runs: %s" % self.played_lines())
        self.shot("played")
        self.close()


class Context:
    pass


@pytest.fixture(scope="module")
def ctx(request):
    """What both flows share: the display, nginx, the releases, the stand-in
    for itch.io and the driver's settings."""
    option = request.config.getoption
    ctx = Context()
    ctx.args = argparse.Namespace(**{name: option("--" + name.replace("_", "-")) for name in
                                     ("launcher", "itch_launcher", "app_id", "publisher", "key", "port",
                                      "itch_port", "out")})
    ctx.out = os.path.abspath(ctx.args.out)
    ctx.shots = os.path.join(ctx.out, "screenshots")
    ctx.shot_number = 0
    shutil.rmtree(ctx.out, ignore_errors=True)
    os.makedirs(ctx.shots)
    ctx.work = tempfile.mkdtemp(prefix="talvenor-e2e-")
    ctx.processes = rig.Processes()
    ctx.itch = None
    saved = dict(os.environ)
    try:
        ctx.display = rig.Display(ctx.processes, ctx.work)
        www = os.path.join(ctx.work, "www")
        ctx.nginx = rig.Nginx(ctx.processes, www, os.path.join(ctx.out, "nginx"), ctx.args.port, RATE)
        ctx.releases = Releases(ctx.args.publisher, ctx.args.key, os.path.join(www, "updates"),
                                os.path.join(ctx.work, "games"))
        ctx.itch = rig.ItchStandIn(ctx.args.itch_port, "1.4.0")
        ctx.driver = rig.Driver(ctx.processes, ctx.display.env, os.path.join(ctx.out, "driver.log"))
        yield ctx
    finally:
        if ctx.itch is not None:
            ctx.itch.close()
        ctx.processes.close()
        os.environ.clear()
        os.environ.update(saved)
        shutil.rmtree(ctx.work, ignore_errors=True)
    report("screenshots in %s" % ctx.shots)


# The server flow goes first, as it always has; the flows share the display,
# nginx and the driver's settings, not the games.
@pytest.mark.parametrize("flow", [ServerFlow, ItchFlow], ids=lambda flow: flow.__name__)
def test_flow(ctx, flow):
    begun = time.monotonic()
    flow(ctx).run()
    report("%s passed in %.1f s" % (flow.__name__, time.monotonic() - begun))
