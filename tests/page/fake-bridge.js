"use strict";

// Stands in for the shell's bridge in the page tests. It is served before
// app.js, sets up local storage as the case wants it, records every call with
// the channel it carried and answers from the case's script:
//   replies[op] = entry or [entry, ...]; the n-th call of op takes the n-th
//   entry, the last one repeating. An entry is {ok: value}, {error: "text"} or
//   {hold: true}, which leaves the call pending until the test releases it.
// It also stands in for the page's clock: performance.now() moves only when
// the test advances it, so timed behaviour is tested without waiting.
(() => {
    const scenario = window.pageScenario || { storage: {}, replies: {} };
    localStorage.clear();
    for (const [key, value] of Object.entries(scenario.storage || {})) {
        localStorage.setItem(key, value);
    }

    const calls = [];
    const unexpected = [];
    const violations = [];
    const listeners = {};
    const held = [];
    const counts = {};
    let active = 0;
    let clock = 1000000;
    Object.defineProperty(performance, "now", { value: () => clock, configurable: true });

    document.addEventListener("securitypolicyviolation", (event) => {
        violations.push(event.violatedDirective + " " + event.blockedURI);
    });

    function entryFor(op) {
        const list = (scenario.replies || {})[op];
        if (list === undefined) {
            unexpected.push(op);
            return { error: "no reply scripted for " + op };
        }
        counts[op] = (counts[op] || 0) + 1;
        return Array.isArray(list) ? list[Math.min(counts[op], list.length) - 1] : list;
    }

    function settle(entry, resolve, reject) {
        if ("error" in entry) {
            reject(entry.error);
        } else {
            resolve(entry.ok === undefined ? null : entry.ok);
        }
    }

    window.talvenor = {
        invoke(command, args) {
            calls.push({ command, op: args && args.op, channel: args && args.channel, limit: args && args.limit, lan: args && args.lan,
                keys: Object.keys(args || {}).sort() });
            const entry = entryFor(args && args.op);
            return new Promise((resolve, reject) => {
                if (entry.hold) {
                    held.push({ op: args.op, resolve, reject });
                    return;
                }
                active += 1;
                setTimeout(() => {
                    active -= 1;
                    settle(entry, resolve, reject);
                }, 0);
            });
        },
        listen(event, handler) {
            (listeners[event] = listeners[event] || []).push(handler);
            return Promise.resolve(() => {
                listeners[event] = listeners[event].filter((h) => h !== handler);
            });
        },
    };

    function view() {
        const ids = ["site", "options", "news", "refresh", "later", "action", "launcherPanel", "launcherVersion",
            "launcherButton", "channel", "auto", "background", "bgLabel", "limit", "limitLabel", "lan", "lanLabel", "analytics", "usage",
            "usageNote",
            "privacy", "tools", "verify", "repair", "rollback", "explain", "progress", "status", "detail", "led",
            "date", "title", "notes", "settings", "choose", "folder", "folderPath", "folderFree", "folderButton", "sourceButton",
            "folderOpen", "folderShown", "story", "storyDialog", "storyTitle", "storyNotes", "channelTag", "channelBusy",
            "toolsBusy", "folderBusy"];
        const out = {};
        for (const id of ids) {
            const e = document.getElementById(id);
            out[id] = e === null ? null : {
                text: e.textContent,
                html: e.innerHTML,
                hidden: e.hidden,
                disabled: Boolean(e.disabled),
                checked: Boolean(e.checked),
                value: e.value === undefined ? null : String(e.value),
                max: e.max === undefined ? null : e.max,
                classes: Array.from(e.classList),
                open: Boolean(e.open),
            };
        }
        const storage = {};
        for (let i = 0; i < localStorage.length; i++) {
            const key = localStorage.key(i);
            storage[key] = localStorage.getItem(key);
        }
        return {
            ids: out,
            storage,
            calls: calls.slice(),
            unexpected: unexpected.slice(),
            violations: violations.slice(),
            held: held.map((h) => h.op),
            title: document.title,
        };
    }

    window.fakeBridge = {
        view,
        // Resolves once no answered call is still on its way and the page has
        // had a few turns of the event loop to act on the answers.
        idle() {
            return new Promise((resolve) => {
                let quiet = 0;
                const tick = () => {
                    quiet = active === 0 ? quiet + 1 : 0;
                    if (quiet >= 4) {
                        resolve(view());
                    } else {
                        setTimeout(tick, 0);
                    }
                };
                setTimeout(tick, 0);
            });
        },
        release(op, entry) {
            const i = held.findIndex((h) => h.op === op);
            if (i < 0) {
                return false;
            }
            const [call] = held.splice(i, 1);
            active += 1;
            setTimeout(() => {
                active -= 1;
                settle(entry, call.resolve, call.reject);
            }, 0);
            return true;
        },
        emit(event, payload) {
            for (const handler of listeners[event] || []) {
                handler({ event, payload });
            }
        },
        listening(event) {
            return (listeners[event] || []).length;
        },
        advance(milliseconds) {
            clock += milliseconds;
        },
    };
})();
