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
// Speed and time left are shown only once this much progress has been seen.
const SPEED_SHOWN_AFTER = 3000;
// The rates behind the speed and the time left are exponential means of
// about this time constant, so that one slow request does not move them.
const SMOOTHING = 2000;
// The time left only counts down, unless the smoothed rate has fallen so far
// that the estimate is this much longer than the countdown: a real slowdown.
const SLOWDOWN = 1.2;
// Speeds from this many kibibytes a second on are shown in mebibytes, so
// that the unit does not flip between "1022 КиБ/с" and "1.0 МиБ/с".
const KIB_LIMIT = 1000;
const VERIFYING = "Проверяем установку";

const EXPLAIN_SERVER = "Обновления проверяются по цифровой подписи. Сохранения остаются в папке игры пользователя.";
const EXPLAIN_ITCH = "Установите лаунчер рядом с игрой. Версия проверяется через itch.io. Автоустановка и тестовый канал требуют подключения сервера выпусков.";

// The start of the error of every operation on the game while the chosen
// games folder is not there (an unplugged disk, an unmounted card).
const MISSING_FOLDER = "Папка игры недоступна";
const MISSING_HINT = "Подключите диск и нажмите «Повторить» или выберите другую папку";

// The progress bar's accessible name per operation.
const PROGRESS_NAMES = {
    apply: "Ход установки",
    verify: "Ход проверки файлов",
    move: "Ход переноса игры",
};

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
// The smoothed rates of the running installation and the time left as last
// shown: {start, at, downloaded, done, speed, completing, left, leftAt}.
let pacing = null;
// The sizes that the last "check" of the selected channel found: what a first
// installation takes, the free space and what an update downloads.
let offer = null;
// The phase the status line names during progress; the live region is
// rewritten only when it changes, not with every percent.
let shownPhase = null;
// The selectors' lists, drawn in the page.
const pickers = [];
// Whether the next press of the launcher button downloads the newer launcher
// instead of only asking for it.
let launcherDownloads = false;

function call(op, extra = {}) {
    return window.talvenor.invoke("action", { op, channel: $("channel").value, ...extra });
}

// Tells the back end the local network setting, which starts or stops the
// sharing of the kept versions; it gives them at the download limit's rate.
function share() {
    call("lan", { lan: $("lan").value, limit: limit() }).catch(ignore);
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
    shownPhase = null;
    $("status").textContent = text;
    segments($("detail"), detail);
    $("led").classList.toggle("ok", ok === true);
}

// A line of segments joined by the separator, each kept whole on a line: a
// line may break only before a separator, which then leads the next line
// rather than hanging at the end of the last.
function segments(element, text) {
    const parts = String(text).split(SEPARATOR);
    const nodes = [];
    parts.forEach((part, i) => {
        const span = document.createElement("span");
        span.className = "segment";
        if (i > 0) {
            nodes.push(document.createTextNode(SEPARATOR.slice(0, 2)));
            span.textContent = SEPARATOR.slice(2) + part;
        } else {
            span.textContent = part;
        }
        nodes.push(span);
    });
    element.replaceChildren(...nodes);
}

// The status during progress: the phase is the live region's text, which a
// screen reader announces; the percent beside it is hidden from it and
// changes without an announcement. The bar carries the percent for it.
function showProgress(phase, percent, detail) {
    const status = $("status");
    if (shownPhase !== phase || !status.querySelector(".percent")) {
        const percentText = document.createElement("span");
        percentText.className = "percent";
        percentText.setAttribute("aria-hidden", "true");
        status.replaceChildren(document.createTextNode(phase), percentText);
        shownPhase = phase;
    }
    const text = SEPARATOR + percent + "%";
    const percentText = status.querySelector(".percent");
    if (percentText.textContent !== text) {
        percentText.textContent = text;
    }
    segments($("detail"), detail);
    $("led").classList.remove("ok");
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
    $("lanLabel").hidden = !state.server;
    // What would start another operation waits until this one has ended,
    // and says so: the dialog is open only during an installation.
    $("channel").disabled = !state.server || busy;
    for (const id of ["verify", "repair", "rollback", "folderButton", "sourceButton"]) {
        $(id).disabled = busy;
    }
    const installing = busy && running === "apply";
    $("channelBusy").hidden = !(installing && state.server);
    const tools = ["verify", "repair", "rollback"].filter((id) => !$(id).hidden);
    $("toolsBusy").hidden = !installing || tools.length === 0;
    $("folderBusy").hidden = !installing;
    if (busy) {
        for (const picker of pickers) {
            picker.close();
        }
    }
    $("channelTag").hidden = $("channel").value === "stable";
    renderFolder();
    // Without any tool the block would be an empty divider.
    $("tools").hidden = tools.length === 0;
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
    // What the player commits to before pressing the main button.
    if (mode === "apply" && offer) {
        if (!state.installed && offer.game_size !== undefined) {
            detail += SEPARATOR + "Размер игры " + size(offer.game_size);
            if (offer.free_space !== undefined) {
                detail += SEPARATOR + "Свободно " + size(offer.free_space);
            }
        } else if (state.installed && state.update && offer.download_size !== undefined) {
            detail += SEPARATOR + "Загрузка " + size(offer.download_size);
        }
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
    fitNews();
}

// "Подробнее" opens the whole title and notes of the release, wherever the
// news block cuts them: at its character limits or at its line clamps.
function fitNews() {
    fitTitle();
    const clamped = (e) => e.scrollHeight > e.clientHeight + 1;
    const shown = news || installedNews;
    const cut = Boolean(shown) && (shown.title.length > TITLE_LIMIT || shown.notes.length > NOTES_LIMIT ||
        clamped($("title")) || clamped($("notes")));
    $("story").hidden = !cut;
    $("story").closest(".news").classList.toggle("cut", cut);
}

function openStory() {
    const shown = news || installedNews;
    if (!shown) {
        return;
    }
    $("storyDate").textContent = "ВЕРСИЯ " + shown.latest;
    $("storyTitle").textContent = shown.title;
    $("storyNotes").textContent = shown.notes;
    const dialog = $("storyDialog");
    if (!dialog.open) {
        dialog.showModal();
        dialog.querySelector(".story-body").scrollTop = 0;
    }
}

// The settings' row of the games folder.
function renderFolder() {
    $("folder").hidden = !folder || !wantsFolder();
    if (!folder) {
        return;
    }
    const path = String(folder.path || "");
    $("folderPath").textContent = path;
    $("folderShown").textContent = path;
    $("folderShown").parentElement.title = path;
    // Measured only while the dialog shows; it opens with a fresh "folder".
    fitPath();
    $("folderFree").textContent = folder.available === false ? "Папка недоступна" : String(folder.free || "");
    $("folderOpen").hidden = folder.available === false;
}

// A path too long for its line loses its middle to "…": the start says
// which disk, the end which folder. The whole path is read out from its
// unseen twin, which a screen reader finds.
function fitPath() {
    const shown = $("folderShown");
    const line = shown.parentElement;
    const path = $("folderPath").textContent;
    shown.textContent = path;
    const fits = () => line.scrollWidth <= line.clientWidth + 1;
    if (line.clientWidth === 0 || fits()) {
        return;
    }
    const characters = Array.from(path);
    const cut = (kept) => {
        const head = Math.ceil(kept / 3);
        return characters.slice(0, head).join("") + "…" + characters.slice(characters.length - (kept - head)).join("");
    };
    let low = 0;
    let high = characters.length - 1;
    while (low < high) {
        const middle = Math.ceil((low + high) / 2);
        shown.textContent = cut(middle);
        if (fits()) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    shown.textContent = cut(low);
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
    title.classList.remove("hyphenate");
    while (size > TITLE_FLOOR && (!fits() || wordBroken(title))) {
        size = Math.max(TITLE_FLOOR, size - 2);
        title.style.fontSize = size + "px";
    }
    // Russian words break only at a hyphen, by the page's language.
    title.classList.toggle("hyphenate", wordBroken(title));
    title.classList.remove("measuring");
}

// Whether a word of the element runs over two lines. Such a word is first
// shrunk to fit; only at the heading's smallest size is it hyphenated.
function wordBroken(element) {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const word of node.data.matchAll(/\S+/g)) {
            range.setStart(node, word.index);
            range.setEnd(node, word.index + word[0].length);
            // A range that ends at a line's end also yields an empty box on the next line.
            const boxes = Array.from(range.getClientRects()).filter((r) => r.width > 1);
            const tops = new Set(boxes.map((r) => Math.round(r.top)));
            if (tops.size > 1) {
                return true;
            }
        }
    }
    return false;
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
    const extra = {};
    if (op === "apply" || op === "move" || op === "verify") {
        pacing = null;
    }
    $("progress").setAttribute("aria-label", PROGRESS_NAMES[op] || PROGRESS_NAMES.apply);
    if (op === "apply") {
        caption("Пауза");
        $("action").disabled = false;
        // The settings stay at hand during an installation, for its download limit.
        $("options").disabled = false;
        mode = "pause";
        // Off is the back end's own default, so only the other choices are said.
        if ($("lan").value !== "off") {
            extra.lan = $("lan").value;
        }
        if (limit() > 0) {
            extra.limit = limit();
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
            offer = sizes(state);
        } else if (op === "apply") {
            offer = null;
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
            const network = state.network ? SEPARATOR + "Из сети " + mib(state.network) : "";
            showStatus("Готово к запуску", "Версия " + state.version + SEPARATOR + "Загружено " + mib(state.downloaded) + network, true);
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

// The sizes of a "check" reply that the page shows before an installation.
function sizes(reply) {
    const out = {};
    for (const key of ["game_size", "free_space", "download_size"]) {
        if (typeof reply[key] === "number") {
            out[key] = reply[key];
        }
    }
    return Object.keys(out).length ? out : null;
}

function onProgress(event) {
    // Only an installation, a check of the files and a move report progress.
    if (!busy || (running !== "apply" && running !== "move" && running !== "verify")) {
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
    let parts;
    if (running === "move") {
        parts = ["Перенесено " + size(done) + " из " + size(total)];
    } else if (running === "verify") {
        parts = ["Проверено " + size(done) + " из " + size(total)];
    } else {
        parts = ["Получено " + mib(progress.downloaded), "Из игры " + mib(progress.reused)]
            .concat(progress.network ? ["Из сети " + mib(progress.network)] : []);
    }
    showProgress(String(progress.phase || ""), percent, parts.concat(pace(progress)).join(SEPARATOR));
}

// The download speed and the time left, as exponential means of the rates
// between progress events over the last few seconds; nothing until that
// much has been seen. The time left follows the whole progress, blocks
// found on disk included, since those shorten it too; it counts down, and
// rises only when the rate has really fallen. No speed is shown while the
// finished game is checked.
function pace(progress) {
    const now = performance.now();
    const downloaded = Number(progress.downloaded) || 0;
    const done = Number(progress.done) || 0;
    if (pacing === null) {
        pacing = { start: now, at: now, downloaded, done, speed: null, completing: null, left: null, leftAt: now };
        return [];
    }
    const seconds = (now - pacing.at) / 1000;
    if (seconds > 0) {
        const weight = 1 - Math.exp(-(now - pacing.at) / SMOOTHING);
        const mean = (old, rate) => (old === null ? rate : old + (rate - old) * weight);
        pacing.speed = mean(pacing.speed, (downloaded - pacing.downloaded) / seconds);
        pacing.completing = mean(pacing.completing, (done - pacing.done) / seconds);
        Object.assign(pacing, { at: now, downloaded, done });
    }
    if (now - pacing.start < SPEED_SHOWN_AFTER || pacing.speed === null) {
        return [];
    }
    const out = [];
    if (pacing.speed > 0 && progress.phase !== VERIFYING) {
        out.push(rate(pacing.speed));
    }
    const left = (Number(progress.total) || 0) - done;
    if (pacing.completing > 0 && left > 0) {
        const estimate = left / pacing.completing;
        const countdown = pacing.left === null ? Infinity : pacing.left - (now - pacing.leftAt) / 1000;
        if (estimate <= countdown || estimate > countdown * SLOWDOWN) {
            pacing.left = estimate;
            pacing.leftAt = now;
        }
        out.push(remaining(Math.max(0, pacing.left - (now - pacing.leftAt) / 1000)));
    }
    return out;
}

function rate(bytesPerSecond) {
    const kib = Math.round(bytesPerSecond / 1024);
    if (kib >= KIB_LIMIT) {
        return (bytesPerSecond / MIB).toFixed(1) + " МиБ/с";
    }
    return kib + " КиБ/с";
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

// The list of a selector, drawn in the page: GTK's own menu for a <select>
// has a font and a highlight of its own and may run past the window's
// bottom. The <select> stays the control that holds the value, takes the
// focus and tells a screen reader what is chosen; the list opens below it,
// or above it when there is more room there, and never leaves the window.
function picker(select) {
    const list = document.createElement("div");
    list.id = select.id + "List";
    list.className = "picker";
    list.setAttribute("role", "listbox");
    list.tabIndex = -1;
    list.hidden = true;
    select.closest("dialog").append(list);
    select.setAttribute("aria-haspopup", "listbox");
    select.setAttribute("aria-expanded", "false");
    select.setAttribute("aria-controls", list.id);
    let active = 0;
    // An Escape that closed the list must not close the dialog as well.
    let escaped = false;

    const paint = () => {
        list.replaceChildren(...Array.from(select.options).map((option, i) => {
            const item = document.createElement("div");
            item.id = list.id + "-" + i;
            item.className = "choice";
            item.setAttribute("role", "option");
            item.setAttribute("aria-selected", String(option.selected));
            item.classList.toggle("active", i === active);
            item.textContent = option.textContent;
            item.addEventListener("click", () => choose(i));
            item.addEventListener("pointermove", () => {
                if (active !== i) {
                    active = i;
                    mark();
                }
            });
            return item;
        }));
        mark();
    };
    const mark = () => {
        Array.from(list.children).forEach((item, i) => item.classList.toggle("active", i === active));
        list.setAttribute("aria-activedescendant", list.id + "-" + active);
        const item = list.children[active];
        if (item) {
            item.scrollIntoView({ block: "nearest" });
        }
    };
    const place = () => {
        const box = select.getBoundingClientRect();
        const gap = 4;
        const margin = 8;
        const below = window.innerHeight - box.bottom - gap - margin;
        const above = box.top - gap - margin;
        list.style.left = box.left + "px";
        list.style.width = box.width + "px";
        list.style.maxHeight = "none";
        const natural = list.scrollHeight;
        if (natural <= below || below >= above) {
            list.style.top = box.bottom + gap + "px";
            list.style.bottom = "auto";
            list.style.maxHeight = Math.max(0, below) + "px";
        } else {
            list.style.top = "auto";
            list.style.bottom = window.innerHeight - box.top + gap + "px";
            list.style.maxHeight = Math.max(0, above) + "px";
        }
    };
    const open = () => {
        if (select.disabled || !list.hidden) {
            return;
        }
        active = Math.max(0, select.selectedIndex);
        list.hidden = false;
        paint();
        place();
        mark();
        select.setAttribute("aria-expanded", "true");
        list.focus();
    };
    const close = (refocus = false) => {
        if (list.hidden) {
            return;
        }
        list.hidden = true;
        select.setAttribute("aria-expanded", "false");
        if (refocus) {
            select.focus();
        }
    };
    const choose = (i) => {
        close(true);
        if (select.selectedIndex !== i) {
            select.selectedIndex = i;
            select.dispatchEvent(new Event("change"));
        }
    };

    select.addEventListener("mousedown", (event) => {
        event.preventDefault();
        if (list.hidden) {
            select.focus();
            open();
        } else {
            close(true);
        }
    });
    select.addEventListener("keydown", (event) => {
        if ([" ", "Enter", "ArrowDown", "ArrowUp", "F4"].includes(event.key)) {
            event.preventDefault();
            open();
        }
    });
    list.addEventListener("keydown", (event) => {
        const last = select.options.length - 1;
        if (event.key === "ArrowDown") {
            active = Math.min(last, active + 1);
        } else if (event.key === "ArrowUp") {
            active = Math.max(0, active - 1);
        } else if (event.key === "Home") {
            active = 0;
        } else if (event.key === "End") {
            active = last;
        } else if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            choose(active);
            return;
        } else if (event.key === "Escape" || event.key === "Tab") {
            event.preventDefault();
            event.stopPropagation();
            escaped = event.key === "Escape";
            setTimeout(() => {
                escaped = false;
            }, 0);
            close(true);
            return;
        } else {
            return;
        }
        event.preventDefault();
        mark();
    });
    list.addEventListener("focusout", (event) => {
        if (event.relatedTarget !== select && !list.contains(event.relatedTarget)) {
            close();
        }
    });
    document.addEventListener("pointerdown", (event) => {
        if (!list.hidden && !list.contains(event.target) && event.target !== select) {
            close();
        }
    }, true);
    window.addEventListener("resize", () => close());
    const dialog = select.closest("dialog");
    dialog.addEventListener("cancel", (event) => {
        if (escaped || !list.hidden) {
            event.preventDefault();
            close(true);
        }
        escaped = false;
    });
    dialog.addEventListener("close", () => close());
    return { close, list };
}

// The controls that Tab reaches in `scope`, in order.
function tabStops(scope) {
    return Array.from(scope.querySelectorAll("button, select, input, [tabindex]")).filter((e) =>
        e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0 &&
        (scope !== document.body || !e.closest("dialog")));
}

// Tab never leaves the page: past the last control it comes back to the
// first, in the open dialog to the dialog's first. Left to itself, focus
// would rest for one press on the window around the page, where nothing
// shows it.
function keepTabInside(event) {
    if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) {
        return;
    }
    const scope = document.querySelector("dialog[open]") || document.body;
    const stops = tabStops(scope);
    if (stops.length === 0) {
        return;
    }
    const at = stops.indexOf(document.activeElement);
    let next = null;
    if (at < 0) {
        const outside = document.activeElement === document.body || !scope.contains(document.activeElement);
        next = outside ? stops[event.shiftKey ? stops.length - 1 : 0] : null;
    } else if (!event.shiftKey && at === stops.length - 1) {
        next = stops[0];
    } else if (event.shiftKey && at === 0) {
        next = stops[stops.length - 1];
    }
    if (next) {
        event.preventDefault();
        next.focus();
    }
}

function bind() {
    document.addEventListener("keydown", keepTabInside);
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
    // The chooser is the shell's; the folder goes to the next installation.
    $("sourceButton").addEventListener("click", () => call("source").catch(ignore));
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
    $("story").addEventListener("click", openStory);
    $("storyClose").addEventListener("click", () => $("storyDialog").close());
    $("folderOpen").addEventListener("click", () => call("open_folder").catch(ignore));
    $("folderButton").setAttribute("aria-describedby", "folderPath folderBusy");
    $("sourceButton").setAttribute("aria-describedby", "folderBusy");
    for (const id of ["channel", "limit"]) {
        pickers.push(picker($(id)));
    }
    $("auto").addEventListener("change", () => store("check", $("auto").checked ? "yes" : "no"));
    $("background").addEventListener("change", () => store("background", $("background").checked ? "yes" : "no"));
    $("limit").addEventListener("change", () => {
        store("limit", String(limit()));
        // A running installation takes the new limit at once, without a pause.
        if (busy && mode === "pause") {
            call("limit", { limit: limit() }).catch(ignore);
        } else if (state.server && $("lan").value === "share") {
            share();
        }
    });
    $("lan").addEventListener("change", () => {
        store("lan", $("lan").value);
        share();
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
    const lans = Array.from($("lan").options).map((option) => option.value);
    $("lan").value = lans.includes(stored("lan")) ? stored("lan") : "off";
    window.addEventListener("resize", () => {
        fitNews();
        if ($("settings").open) {
            fitPath();
        }
    });

    await window.talvenor.listen("progress", onProgress);
    await run("local");
    // Nothing is shared until the page says so.
    if (state.server && $("lan").value === "share") {
        share();
    }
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
