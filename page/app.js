"use strict";

// The launcher page. Everything it knows comes from the back end's "action"
// command and its "progress" event; the only memory it keeps across launches
// is four settings in local storage.

const $ = (id) => document.getElementById(id);

const MIB = 1048576;
const GIB = 1073741824;
const SEPARATOR = "  \u00b7  ";
const ERROR_LIMIT = 180;
const TITLE_LIMIT = 68;
const NOTES_LIMIT = 185;
// The heading's smallest size, to which a long release title shrinks before
// the three-line clamp cuts it.
const TITLE_FLOOR = 32;
const TITLE_LINES = 3;
// A click on the main button this soon after its caption changed was aimed at
// the old caption ("Пауза" becoming "▶  Играть"), so it is dropped.
const CAPTION_GUARD = 600;
// Speed is measured over the last few seconds of progress events, and shown
// only once that much has been seen.
const SPEED_WINDOW = 5000;
const SPEED_SHOWN_AFTER = 3000;

const EXPLAIN_SERVER = "Обновления проверяются по цифровой подписи. Сохранения остаются в папке игры пользователя.";
const EXPLAIN_ITCH = "Установите лаунчер рядом с игрой. Версия проверяется через itch.io. Автоустановка и тестовый канал требуют подключения сервера выпусков.";

// The start of the error of every operation on the game while the chosen
// games folder is not there (an unplugged disk, an unmounted card).
const MISSING_FOLDER = "Папка игры недоступна";
const MISSING_HINT = "Подключите диск и нажмите «Повторить» или выберите другую папку";

const WAITING = {
    check: ["Проверяем обновления…", ""],
    play: ["Игра запущена", "Вернитесь сюда после выхода из игры"],
    verify: ["Проверяем файлы…", ""],
    rollback: ["Возвращаем версию…", ""],
    apply: ["Подготовка загрузки…", ""],
    move: ["Выберите папку игры", ""],
};

let state = {};
let busy = false;
// The operation that `run` is waiting for, or null.
let running = null;
// The last reply of "folder": where the games folder is and its free space.
let folder = null;
// The error text while the games folder is missing; the page then offers to
// look again or to choose another folder, and never installs elsewhere.
let missingFolder = null;
// Whether the steps of the start that follow the first "local" have run.
let started = false;
// Whether any operation has answered yet; until then the main button keeps
// the markup's "Запуск" rather than a guess from the empty state.
let answered = false;
let mode = "play";
let checkingLauncher = false;
let defaults = null;
// The news of the last successful "check" of the selected channel; it stays
// on screen through the other operations, which do not read the catalogue.
let news = null;
// What the installed version's own release record says, from "local": the
// news block shows it while no check has read the catalogue, offline above all.
let installedNews = null;
// When the main button's caption last changed (performance.now()).
let captionAt = -Infinity;
// Progress of the running installation: {at, downloaded, done}, oldest first.
let samples = [];
// Whether the next press of the launcher button downloads the newer launcher
// instead of only asking for it.
let launcherDownloads = false;

function call(op, extra = {}) {
    return window.talvenor.invoke("action", { op, channel: $("channel").value, ...extra });
}

// The download limit chosen in the settings, in bytes per second; 0 for none.
function limit() {
    return Number($("limit").value) || 0;
}

// The bridge rejects with the error text; anything else is turned into text
// so that the status line never shows "[object Object]".
function errorText(error) {
    if (typeof error === "string") {
        return error;
    }
    if (error && typeof error.message === "string") {
        return error.message;
    }
    return String(error);
}

function ignore() {}

function mib(bytes) {
    return (Number(bytes || 0) / MIB).toFixed(1) + " МиБ";
}

// A game's size: gibibytes from one on, since a move may carry tens of them.
function size(bytes) {
    const value = Number(bytes || 0);
    return value >= GIB ? (value / GIB).toFixed(1) + " ГиБ" : mib(value);
}

function store(key, value) {
    try {
        localStorage.setItem(key, value);
    } catch {
        // A page without storage still works; the setting just does not outlive it.
    }
}

function stored(key) {
    try {
        return localStorage.getItem(key);
    } catch {
        return null;
    }
}

// The main button's caption; a change arms the guard against stray clicks.
function caption(text) {
    const button = $("action");
    if (button.textContent !== text) {
        button.textContent = text;
        captionAt = performance.now();
    }
}

function showStatus(text, detail = "", ok = false) {
    $("status").textContent = text;
    $("detail").textContent = detail;
    $("led").classList.toggle("ok", ok === true);
}

function render() {
    for (const id of ["refresh", "options", "action"]) {
        $(id).disabled = busy;
    }
    $("progress").hidden = true;
    $("later").hidden = busy || !state.installed || !state.update;

    $("verify").hidden = !state.managed;
    $("repair").hidden = !(state.managed && state.server);
    $("rollback").hidden = !state.previous;

    $("bgLabel").hidden = !state.server;
    $("limitLabel").hidden = !state.server;
    // What would start another operation waits until this one has ended.
    $("channel").disabled = !state.server || busy;
    for (const id of ["verify", "repair", "rollback", "folderButton"]) {
        $(id).disabled = busy;
    }
    renderFolder();
    // Without any tool the block would be an empty divider.
    $("tools").hidden = Array.from($("tools").children).every((tool) => tool.hidden);
    $("explain").textContent = state.server ? EXPLAIN_SERVER : EXPLAIN_ITCH;

    if (state.update || !state.installed) {
        mode = state.server ? "apply" : "download";
    } else {
        mode = "play";
    }
    if (answered) {
        caption({ apply: state.installed ? "Обновить" : "Установить", play: "▶  Играть" }[mode] ||
            "Скачать на itch.io");
    }

    let text;
    if (state.update && state.installed) {
        text = "Доступна версия " + state.latest;
    } else if (state.installed) {
        text = "Можно играть";
    } else if (state.latest) {
        text = "Вышла версия " + state.latest;
    } else {
        text = "Игра не найдена";
    }
    let detail;
    if (state.version) {
        detail = "Версия " + state.version;
    } else if (state.installed) {
        detail = "Локальная копия";
    } else {
        detail = "Установите игру, чтобы начать";
    }
    showStatus(text, detail, Boolean(state.installed && !state.update));

    // Without its folder the game can be neither found nor installed: the
    // main button looks again, and another folder can be chosen instead.
    $("choose").hidden = busy || !missingFolder;
    if (missingFolder && !busy) {
        mode = "retry";
        caption("Повторить");
        showStatus(shorten(missingFolder), MISSING_HINT);
    }

    const shown = news || installedNews;
    if (shown) {
        $("date").textContent = "ВЕРСИЯ " + shown.latest;
        $("title").textContent = shown.title.slice(0, TITLE_LIMIT);
        $("notes").textContent = shown.notes.slice(0, NOTES_LIMIT);
    } else {
        $("date").textContent = defaults.date;
        $("title").innerHTML = defaults.title;
        $("notes").textContent = defaults.notes;
    }
    fitTitle();
}

// The settings' row of the games folder.
function renderFolder() {
    $("folder").hidden = !folder || !wantsFolder();
    if (!folder) {
        return;
    }
    const path = $("folderPath");
    const line = path.parentElement;
    path.textContent = String(folder.path || "");
    line.title = path.textContent;
    // Measured only while the dialog shows; it opens with a fresh "folder".
    line.classList.toggle("long", line.scrollWidth > line.clientWidth + 1);
    $("folderFree").textContent = folder.available === false ? "Папка недоступна" : String(folder.free || "");
}

// Asks where the games folder is; a failure leaves the row as it was.
async function readFolder() {
    try {
        folder = record(await call("folder"));
    } catch {
        return;
    }
    renderFolder();
}

// Where the launcher installs the game itself, or would but for the missing
// folder; a game that only sits beside the launcher has no games folder.
function wantsFolder() {
    return Boolean(state.server || state.managed || missingFolder);
}

// A title too long for three lines at the heading's size steps down towards
// the 32 px floor; only there does the clamp cut it.
function fitTitle() {
    const title = $("title");
    title.style.fontSize = "";
    title.classList.add("measuring");
    let size = parseFloat(getComputedStyle(title).fontSize);
    const fits = () => {
        const style = getComputedStyle(title);
        // The line height is a factor of the size; engines report either.
        const line = parseFloat(style.lineHeight);
        const height = line < 4 ? line * parseFloat(style.fontSize) : line;
        return title.getBoundingClientRect().height <= height * TITLE_LINES + 1;
    };
    while (size > TITLE_FLOOR && !fits()) {
        size = Math.max(TITLE_FLOOR, size - 2);
        title.style.fontSize = size + "px";
    }
    title.classList.remove("measuring");
}

function record(reply) {
    return reply !== null && typeof reply === "object" ? reply : {};
}

// The state record of "local", which also carries the installed version's
// title and notes when its release record is on disk.
function local(reply) {
    const next = record(reply);
    installedNews = next.title && next.version ? { latest: String(next.version), title: String(next.title),
        notes: String(next.notes || "") } : null;
    return next;
}

function shorten(text) {
    return text.length > ERROR_LIMIT ? text.slice(0, ERROR_LIMIT - 3) + "…" : text;
}

async function run(op) {
    if (busy) {
        return;
    }
    if (op === "download") {
        await call(op).catch(ignore);
        return;
    }

    busy = true;
    running = op;
    render();
    const [waiting, waitingDetail] = WAITING[op] || ["Ищем игру…", ""];
    showStatus(waiting, waitingDetail);
    let extra = {};
    if (op === "apply" || op === "move") {
        samples = [];
    }
    if (op === "apply") {
        caption("Пауза");
        $("action").disabled = false;
        // The settings stay at hand during an installation, for its download limit.
        $("options").disabled = false;
        mode = "pause";
        if (limit() > 0) {
            extra = { limit: limit() };
        }
    }

    let applyNext = false;
    const before = folder ? folder.path : null;
    try {
        const reply = await call(op, extra);
        if (op === "move") {
            // "move" answers like "folder"; the game's state is read afresh.
            folder = record(reply);
            state = local(await call("local"));
        } else {
            state = op === "local" ? local(reply) : record(reply);
        }
        missingFolder = null;
        answered = true;
        if (op === "check") {
            news = state.title ? { latest: String(state.latest), title: String(state.title),
                notes: String(state.notes || "") } : null;
        }
        busy = false;
        running = null;
        render();
        if (op === "rollback") {
            $("background").checked = false;
            store("background", "no");
            showStatus("Вернули предыдущую версию", "Автоустановка отключена", true);
        } else if (op === "check") {
            applyNext = Boolean(state.server && state.installed && state.update && $("background").checked);
        } else if (op === "verify") {
            showStatus("Файлы в порядке", "Версия " + state.version, true);
        } else if (op === "apply") {
            showStatus("Готово к запуску", "Версия " + state.version + SEPARATOR + "Загружено " + mib(state.downloaded), true);
        } else if (op === "move" && folder.path !== before) {
            closeSettings();
            const moved = state.installed ? "Игра перенесена" : "Папка игры изменена";
            showStatus(moved, String(folder.path), Boolean(state.installed));
        }
    } catch (error) {
        const text = errorText(error);
        answered = true;
        try {
            state = local(await call("local"));
            missingFolder = null;
        } catch (again) {
            state = {};
            const missing = errorText(again);
            missingFolder = missing.startsWith(MISSING_FOLDER) ? missing : null;
        }
        busy = false;
        running = null;
        render();
        if (op === "move") {
            // The refusal would be hidden behind the dialog.
            closeSettings();
        }
        // A missing folder has been shown by render(), and nothing can go on without it.
        if (!missingFolder) {
            failed(op, text);
        }
    }

    if (applyNext) {
        await run("apply");
    }
}

function failed(op, text) {
    showStatus(op === "check" ? "Не удалось проверить версию" : "Лаунчер", shorten(text));
    if (op === "play" && text.includes("Восстановлена предыдущая версия")) {
        $("background").checked = false;
        store("background", "no");
    } else if (op === "apply") {
        caption("Продолжить");
        mode = "apply";
        $("later").hidden = !state.installed;
    }
}

// Moves the game to a folder the player chooses in the desktop's own
// chooser, which the back end shows; the page never names a path.
async function move() {
    await run("move");
    if (wantsFolder()) {
        await readFolder();
    }
    await finishStart();
}

// "Повторить" while the games folder is missing: look for the game again.
async function retry() {
    await run("local");
    await finishStart();
}

function onProgress(event) {
    // Only an installation and a move report progress.
    if (!busy || (running !== "apply" && running !== "move")) {
        return;
    }
    if (running === "move") {
        // The chooser has closed on a folder: the status bar shows the move.
        closeSettings();
    }
    const progress = (event && event.payload) || {};
    const done = Number(progress.done) || 0;
    const total = Number(progress.total) || 0;
    // A release without bytes has nothing left to fetch, so it counts as complete.
    const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 100;
    const bar = $("progress");
    bar.max = total > 0 ? total : 1;
    bar.value = total > 0 ? Math.min(done, total) : 1;
    bar.hidden = false;
    const parts = running === "move"
        ? ["Перенесено " + size(done) + " из " + size(total)]
        : ["Получено " + mib(progress.downloaded), "Из игры " + mib(progress.reused)];
    showStatus(String(progress.phase || "") + SEPARATOR + percent + "%", parts.concat(pace(progress)).join(SEPARATOR));
}

// The download speed and the time left, from the progress seen over the last
// few seconds; nothing until enough of it exists. The time left follows the
// whole progress, blocks found on disk included, since those shorten it too.
function pace(progress) {
    const now = performance.now();
    samples.push({ at: now, downloaded: Number(progress.downloaded) || 0, done: Number(progress.done) || 0 });
    // The oldest sample goes only when the next one is old enough to measure
    // from, so sparse events on a slow line still leave a span.
    while (samples.length > 2 && now - samples[1].at >= SPEED_WINDOW) {
        samples.shift();
    }
    const first = samples[0];
    const last = samples[samples.length - 1];
    const span = (last.at - first.at) / 1000;
    if (span * 1000 < SPEED_SHOWN_AFTER) {
        return [];
    }
    const out = [];
    const speed = (last.downloaded - first.downloaded) / span;
    if (speed > 0) {
        out.push(rate(speed));
    }
    const completing = (last.done - first.done) / span;
    const left = (Number(progress.total) || 0) - last.done;
    if (completing > 0 && left > 0) {
        out.push(remaining(left / completing));
    }
    return out;
}

function rate(bytesPerSecond) {
    if (bytesPerSecond >= MIB) {
        return (bytesPerSecond / MIB).toFixed(1) + " МиБ/с";
    }
    return Math.round(bytesPerSecond / 1024) + " КиБ/с";
}

// Minutes and hours as abbreviations, which Russian does not decline.
function remaining(seconds) {
    if (seconds < 60) {
        return "осталось меньше минуты";
    }
    const minutes = Math.ceil(seconds / 60);
    if (minutes < 60) {
        return "осталось " + minutes + " мин";
    }
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return "осталось " + hours + " ч" + (rest ? " " + rest + " мин" : "");
}

async function launcherUpdate(download = false, background = false) {
    if (checkingLauncher || !state.server) {
        return;
    }
    checkingLauncher = true;
    const button = $("launcherButton");
    const label = $("launcherVersion");
    button.disabled = true;
    button.textContent = download ? "Загружаем…" : "Проверяем…";
    try {
        let reply = record(await call(download ? "launcher_update" : "launcher_check"));
        if (background && !reply.ready && reply.version !== reply.current && $("background").checked) {
            button.textContent = "Загружаем…";
            reply = record(await call("launcher_update"));
        }
        const available = reply.version !== reply.current;
        $("options").classList.toggle("notice", available);
        label.textContent = reply.ready
            ? "Версия " + reply.version + " откроется при следующем запуске"
            : "Лаунчер " + reply.current;
        launcherDownloads = available && !reply.ready;
        button.textContent = launcherDownloads ? "Обновить до " + reply.version : "Проверить";
        button.hidden = Boolean(reply.ready);
    } catch {
        label.textContent = "Обновление лаунчера недоступно";
        button.textContent = "Повторить";
        // A retry has to be reachable even after an earlier reply hid the button.
        button.hidden = false;
        launcherDownloads = false;
    }
    button.disabled = false;
    checkingLauncher = false;
}

async function switchStatistics() {
    const usage = $("usage");
    const wanted = usage.checked;
    usage.disabled = true;
    try {
        usage.checked = (await call(wanted ? "stats_on" : "stats_off")) === true;
    } catch {
        usage.checked = !wanted;
        $("explain").textContent = "Не удалось сохранить настройку статистики";
    }
    usage.disabled = false;
}

function closeSettings() {
    const dialog = $("settings");
    if (dialog.open) {
        dialog.close();
    }
}

function bind() {
    // Focus rings are for the keyboard. WebKit also shows one when focus
    // moves by script after a click (into the dialog as it opens, back to
    // "⚙" as it closes), so the last kind of input decides.
    const root = document.documentElement;
    document.addEventListener("pointerdown", () => root.classList.add("pointer"), true);
    document.addEventListener("keydown", () => root.classList.remove("pointer"), true);
    $("action").addEventListener("click", () => {
        if (performance.now() - captionAt < CAPTION_GUARD) {
            return;
        }
        if (mode === "pause") {
            call("pause").catch(ignore);
        } else if (mode === "retry") {
            retry();
        } else {
            run(mode);
        }
    });
    $("later").addEventListener("click", () => run("play"));
    $("choose").addEventListener("click", move);
    $("folderButton").addEventListener("click", move);
    $("site").addEventListener("click", () => call("site").catch(ignore));
    $("news").addEventListener("click", () => call("news").catch(ignore));
    $("refresh").addEventListener("click", () => {
        launcherUpdate();
        run("check");
    });
    $("options").addEventListener("click", () => {
        const dialog = $("settings");
        if (!dialog.open) {
            dialog.showModal();
            // The free space changes with every installation.
            if (wantsFolder()) {
                readFolder();
            }
        }
    });
    $("close").addEventListener("click", closeSettings);
    $("auto").addEventListener("change", () => store("check", $("auto").checked ? "yes" : "no"));
    $("background").addEventListener("change", () => store("background", $("background").checked ? "yes" : "no"));
    $("limit").addEventListener("change", () => {
        store("limit", String(limit()));
        // A running installation takes the new limit at once, without a pause.
        if (busy && mode === "pause") {
            call("limit", { limit: limit() }).catch(ignore);
        }
    });
    $("channel").addEventListener("change", async () => {
        store("channel", $("channel").value);
        news = null;
        closeSettings();
        await run("local");
        await run("check");
    });
    for (const op of ["verify", "rollback"]) {
        $(op).addEventListener("click", () => {
            closeSettings();
            run(op);
        });
    }
    $("repair").addEventListener("click", () => {
        closeSettings();
        run("apply");
    });
}

// Wired only when there is a release server: without one these controls stay hidden.
function bindServer() {
    $("launcherButton").addEventListener("click", () => launcherUpdate(launcherDownloads));
    $("privacy").addEventListener("click", () => call("privacy").catch(ignore));
    $("usage").addEventListener("change", switchStatistics);
}

async function start() {
    defaults = {
        title: $("title").innerHTML,
        notes: $("notes").textContent,
        date: $("date").textContent,
    };
    $("channel").value = stored("channel") === "beta" ? "beta" : "stable";
    $("auto").checked = stored("check") !== "no";
    $("background").checked = stored("background") === "yes";
    // A stored value that is none of the choices means no limit.
    const limits = Array.from($("limit").options).map((option) => option.value);
    $("limit").value = limits.includes(stored("limit")) ? stored("limit") : "0";
    window.addEventListener("resize", fitTitle);

    await window.talvenor.listen("progress", onProgress);
    await run("local");
    if (wantsFolder()) {
        readFolder();
    }
    await finishStart();
}

// The rest of the start, once the game's state is known: it waits while the
// games folder is missing, until "Повторить" or a move finds one.
async function finishStart() {
    if (started || missingFolder) {
        return;
    }
    started = true;
    if (state.server) {
        $("launcherPanel").hidden = false;
        $("launcherVersion").textContent = "Лаунчер " + state.launcher;
        bindServer();
        if ($("auto").checked) {
            launcherUpdate(false, true);
        }
        call("stats_status")
            .then((on) => {
                $("usage").checked = on === true;
                $("analytics").hidden = false;
                if (on === true) {
                    call("stats_open").catch(ignore);
                }
            })
            .catch(ignore);
    }

    // The test channel needs a release server; the stored choice is kept for a
    // later build that has one.
    if (!state.server && $("channel").value === "beta") {
        $("channel").value = "stable";
        await run("local");
    }

    if ($("auto").checked) {
        await run("check");
    }
}

bind();
start().catch((error) => showStatus("Ошибка запуска", errorText(error)));
