#!/usr/bin/python3
"""Screenshots of the launcher's real window, for looking at; not part of the suite.

usage: window_shots.py --launcher L --itch-launcher I --publisher P --key K --port N --itch-port M --out DIR
                       [--only FLOW ...]

The two launchers are automation builds as the end-to-end stage makes them
(tests/stages/50-e2e.sh): L with its release server on 127.0.0.1:N and the
key K, I without a release server, asking a stand-in for itch.io on port M.
Under Xvfb with a window manager, the real launcher installs a 48 MiB game
from nginx, is paused, fails for want of a server and then updates to a
version that reuses most of the game; each state is taken at 760 × 550,
1040 × 680 and 1600 × 900 as the window shows it, with the selectors'
lists that the page draws, the settings during the installation and the
whole release notes. update-1040x680.png is the README's picture. Then a game of 1.5 GiB,
installed from nginx at full speed, is checked (verifying-*.png) and moved from the settings to a folder
on /dev/shm, another file system, chosen in GTK's own folder chooser with
the keyboard as a player could; folder-settings-*.png and
folder-move-1040x680.png show the folder row and the move in progress.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import rig  # noqa: E402
import test_e2e  # noqa: E402  (its release writer and game script)

SIZES = ((1040, 680), (760, 550), (1600, 900))
FLOWS = ["server", "itch", "folder"]
MIB = 1048576
# Per request; with the installer's requests in flight together the
# download runs at a few MiB/s, so that each state lasts long enough to be
# taken at three sizes.
RATE = "256k"

TITLE = "Зимнее обновление: перевал Хельмвард открыт для караванов"
NOTES = ("Новый перевал в Северной гряде: блоки, что уже есть на диске, лаунчер берёт «Из игры». "
         "Караваны снова идут через перевал, зимние бури меняют их путь, а в крепости можно переждать ночь. "
         "Северное сияние указывает дорогу сквозь метель, и у костров ждут новые истории.")


def data(seed, size):
    return random.Random(seed).randbytes(size)


def large(seed, pieces):
    """Pieces of 64 MiB, more than one call of randbytes can make."""
    source = random.Random(seed)
    return b"".join(source.randbytes(64 * MIB) for _ in range(pieces))


class Shots:
    def __init__(self, args, processes, work):
        self.args = args
        self.processes = processes
        self.work = work
        self.out = os.path.abspath(args.out)
        self.display = rig.Display(processes, work, screen="1920x1200x24")
        self.driver = rig.Driver(processes, self.display.env, os.path.join(self.out, "driver.log"))
        self.www = os.path.join(work, "www")
        self.nginx_processes = None
        self.releases = test_e2e.Releases(args.publisher, args.key, os.path.join(self.www, "updates"),
                                          os.path.join(work, "games"))

    def serve(self, www=None, rate=RATE):
        self.nginx_processes = rig.Processes()
        rig.Nginx(self.nginx_processes, www or self.www, os.path.join(self.work, "nginx"), self.args.port, rate)

    def stop_serving(self):
        self.nginx_processes.close()
        self.nginx_processes = None

    def launcher(self, name, binary):
        launcher = rig.Launcher(self.processes, os.path.join(self.work, name), binary,
                                os.path.join(self.work, "data-" + name), os.path.join(self.work, "played"))
        return rig.Page(self.driver, launcher)

    def take(self, page, state, sizes=SIZES):
        for width, height in sizes:
            page.viewport(width, height)
            # A resize lays out again and refits the heading first.
            page.run("document.activeElement.blur();")
            # The driver's picture lags the page by a frame or two.
            time.sleep(0.5)
            page.run_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
            page.screenshot(os.path.join(self.out, "%s-%dx%d.png" % (state, width, height)))

    def until(self, page, what, script, *args, patience=120):
        return page.until(what, script, *args, patience=patience)

    def status_is(self, page, text, patience=120):
        """Waits until no operation runs and the status line reads `text`."""
        self.until(page, "status " + text, "return document.getElementById('status').textContent"
                   " === arguments[0] && !document.getElementById('refresh').disabled;", text, patience=patience)

    def click(self, page, css):
        # Past the main button's guard against clicks aimed at its old caption.
        time.sleep(0.7)
        page.click(css)

    def settings(self, page, state):
        page.viewport(1040, 680)
        page.click("#options")
        self.until(page, "the settings dialog", "return document.getElementById('settings').open;")
        self.take(page, state)
        page.run("document.getElementById('settings').close();")

    def lists(self, page):
        """The selectors' lists, which the page draws itself, at each size."""
        for name in ("channel", "limit"):
            for width, height in SIZES:
                page.viewport(width, height)
                page.click("#options")
                self.until(page, "the settings dialog", "return document.getElementById('settings').open;")
                page.click("#" + name)
                self.until(page, "the list", "return !document.getElementById(arguments[0]).hidden;", name + "List")
                time.sleep(0.5)
                page.screenshot(os.path.join(self.out, "%s-list-%dx%d.png" % (name, width, height)))
                page.run("document.getElementById('settings').close();")

    def server_flow(self):
        world = data(1, 32 * MIB)
        sounds = data(3, 16 * MIB)
        game = test_e2e.game_script("1.0.0")
        self.releases.publish("stable", "1.0.0", {"talvenor.x86_64": game, "data/world.pak": world,
                                                  "data/sounds.pak": sounds}, "Северная гряда",
                              "Крепость Хельмвард открыла ворота: новые перевалы и зимние бури.")
        self.serve()
        page = self.launcher("server", self.args.launcher)
        self.status_is(page, "Вышла версия 1.0.0")
        self.take(page, "found")
        self.settings(page, "settings")
        self.lists(page)

        page.viewport(1040, 680)
        self.click(page, "#action")
        self.until(page, "the speed", "return /МиБ\\/с/.test(document.getElementById('detail').textContent);")
        self.take(page, "installing")
        # The settings stay at hand, and say why what is off is off.
        self.settings(page, "settings-installing")
        self.click(page, "#action")
        self.status_is(page, "Лаунчер")
        self.take(page, "paused")

        # With the server gone, "Продолжить" fails for want of a connection.
        self.stop_serving()
        self.click(page, "#action")
        self.status_is(page, "Лаунчер")
        self.take(page, "error")
        self.serve()
        self.click(page, "#action")
        self.status_is(page, "Готово к запуску", patience=300)
        self.take(page, "installed")

        edited = world[:20 * MIB] + data(11, 12 * MIB) + world[20 * MIB:]
        self.releases.publish("stable", "1.1.0", {"talvenor.x86_64": test_e2e.game_script("1.1.0"),
                                                  "data/world.pak": edited, "data/sounds.pak": sounds},
                              TITLE, NOTES)
        page.viewport(1040, 680)
        self.click(page, "#refresh")
        self.status_is(page, "Доступна версия 1.1.0")
        self.take(page, "update-found")
        page.viewport(1040, 680)
        for width, height in SIZES:
            page.viewport(width, height)
            page.click("#story")
            self.until(page, "the release notes", "return document.getElementById('storyDialog').open;")
            page.run("document.activeElement.blur();")
            time.sleep(0.5)
            page.screenshot(os.path.join(self.out, "story-%dx%d.png" % (width, height)))
            page.run("document.getElementById('storyDialog').close();")
        page.viewport(1040, 680)
        self.click(page, "#action")
        self.until(page, "the update's speed", "const d = document.getElementById('detail').textContent;"
                   "return /МиБ\\/с/.test(d) && !/Из игры 0.0 /.test(d);")
        self.take(page, "update")
        self.status_is(page, "Готово к запуску", patience=300)
        self.take(page, "updated", sizes=SIZES[:1])
        page.end()

    def folder_flow(self):
        www = os.path.join(self.work, "www-folder")
        releases = test_e2e.Releases(self.args.publisher, self.args.key, os.path.join(www, "updates"),
                                     os.path.join(self.work, "games-folder"))
        releases.publish("stable", "1.0.0", {"talvenor.x86_64": test_e2e.game_script("1.0.0"),
                                             "data/world.pak": large(21, 16),
                                             "data/sounds.pak": large(22, 8)},
                         "Северная гряда", "Крепость Хельмвард открыла ворота: новые перевалы и зимние бури.")
        # The launcher's own update is the running version, so that its
        # panel reads as it does for a player who is up to date.
        stand_in = os.path.join(self.work, "launcher-stand-in")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\n# talvenor-launcher-v1/0.1.2/end\n")
        subprocess.run([self.args.publisher, "launcher", "--key", self.args.key, "--server",
                        os.path.join(www, "updates"), "--version", "0.1.2",
                        "--executable", stand_in], check=True, stdout=subprocess.DEVNULL, timeout=120)
        if self.nginx_processes:
            self.stop_serving()
        self.serve(www, rate="0")
        target = tempfile.mkdtemp(prefix="talvenor-shots-", dir="/dev/shm")
        try:
            page = self.launcher("folder", self.args.launcher)
            self.status_is(page, "Вышла версия 1.0.0")
            self.click(page, "#action")
            self.status_is(page, "Готово к запуску", patience=900)
            # A check of 1.5 GiB lasts long enough to be seen.
            page.viewport(1040, 680)
            page.click("#options")
            self.until(page, "the settings dialog", "return document.getElementById('settings').open;")
            page.click("#verify")
            self.until(page, "the check's progress", "return /^Проверяем файлы .* [0-9]+%$/"
                       ".test(document.getElementById('status').textContent);")
            self.take(page, "verifying", sizes=SIZES[:1])
            self.status_is(page, "Файлы в порядке", patience=300)
            self.settings(page, "folder-settings")

            page.viewport(1040, 680)
            page.click("#options")
            self.until(page, "the settings dialog", "return document.getElementById('settings').open;")
            self.click(page, "#folderButton")

            def look():
                time.sleep(0.5)
                self.display.run("import", "-window", "root", os.path.join(self.out, "folder-chooser-screen.png"))
            self.display.choose_folder(target, look)
            self.until(page, "the move", "return /^Переносим игру .* [1-9][0-9]?%$/"
                       ".test(document.getElementById('status').textContent);")
            self.take(page, "folder-move", sizes=SIZES[:1])
            self.status_is(page, "Игра перенесена", patience=300)
            self.take(page, "folder-moved", sizes=SIZES[:1])
            self.settings(page, "folder-settings-moved")
            page.end()
        finally:
            shutil.rmtree(target, ignore_errors=True)

    def itch_flow(self):
        itch = rig.ItchStandIn(self.args.itch_port, "1.4.0")
        try:
            page = self.launcher("itch", self.args.itch_launcher)
            self.status_is(page, "Вышла версия 1.4.0")
            self.take(page, "itch-found")
            self.settings(page, "itch-settings")
            page.end()
        finally:
            itch.close()


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "itch-launcher", "publisher", "key", "out"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--itch-port", type=int, required=True)
    parser.add_argument("--only", nargs="+", choices=FLOWS, default=FLOWS)
    args = parser.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    work = tempfile.mkdtemp(prefix="talvenor-shots-")
    processes = rig.Processes()
    shots = None
    try:
        shots = Shots(args, processes, work)
        for flow in args.only:
            getattr(shots, flow + "_flow")()
    finally:
        if shots and shots.nginx_processes:
            shots.stop_serving()
        processes.close()
        shutil.rmtree(work, ignore_errors=True)
    print("screenshots in " + os.path.abspath(args.out))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
