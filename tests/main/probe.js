// Loaded into the launcher page by the test build. It exercises the bridge
// from the page's side and reports each finding through the bridge itself;
// the stand-in operation table prints the reports for the test to read.
(async () => {
    "use strict";
    const results = {};
    const report = (name, value) =>
        window.talvenor.invoke("action", { op: "report", channel: JSON.stringify({ name, value }) });
    const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
    const call = (op, channel = "stable") => settle(window.talvenor.invoke("action", { op, channel }));

    // The policy the document runs under, as the browser itself states it.
    const policy = new Promise((resolve) =>
        document.addEventListener("securitypolicyviolation", (event) => resolve(event.originalPolicy), { once: true }));
    fetch("talvenor://app/style.css").catch(() => {});
    results.policy = await policy;

    results.bridge = {
        frozen: Object.isFrozen(window.talvenor),
        keys: Object.keys(window.talvenor).sort(),
        handlerInMainWorld: Boolean(window.webkit && window.webkit.messageHandlers &&
                                    window.webkit.messageHandlers.talvenor),
        secure: window.isSecureContext,
        origin: location.origin,
    };

    // Only the page's own files are served, even if other files are built in.
    const loads = (tag, src) => new Promise((resolve) => {
        const element = document.createElement(tag);
        element.onload = () => resolve(true);
        element.onerror = () => resolve(false);
        element.src = src;
        document.head.appendChild(element);
    });
    results.files = {
        cover: await loads("img", "cover.png"),
        builtInScript: await loads("script", "bridge/page.js"),
        missing: await loads("img", "missing.png"),
    };

    results.local = await call("local");
    results.pause = await call("pause");
    results.fail = await call("fail");
    results.throws = await call("throw");
    results.rawReply = await call("raw_reply");
    results.rawError = await call("raw_error");
    results.busy = await call("busy");
    results.noSpace = await call("no_space");
    const rawEvent = new Promise((resolve) => window.talvenor.listen("raw", (message) => resolve(message.payload)));
    await call("raw_event");
    results.rawEvent = await rawEvent;
    results.missingChannel = await settle(window.talvenor.invoke("action", { op: "local" }));
    results.numberOp = await settle(window.talvenor.invoke("action", { op: 1, channel: "stable" }));
    results.noArgs = await settle(window.talvenor.invoke("action"));
    results.otherCommand = await settle(window.talvenor.invoke("other", { op: "local", channel: "stable" }));
    results.otherCommandBadArgs = await settle(window.talvenor.invoke("other", 5));
    results.numberCommand = await settle(window.talvenor.invoke(5, { op: "local", channel: "stable" }));
    results.noCommand = await settle(window.talvenor.invoke(undefined, { op: "local", channel: "stable" }));
    results.argsNotObject = await settle(window.talvenor.invoke("action", ["local", "stable"]));
    results.negativeLimit = await settle(window.talvenor.invoke("action", { op: "local", channel: "stable", limit: -1 }));
    results.fractionalLimit = await settle(window.talvenor.invoke("action", { op: "local", channel: "stable", limit: 1.5 }));
    results.unknownLan = await settle(window.talvenor.invoke("action", { op: "local", channel: "stable", lan: "all" }));

    // A long operation must block neither "pause" nor another operation.
    let holdSettled = false;
    const hold = call("hold").then((answer) => { holdSettled = true; return answer; });
    const pauseDuringHold = await call("pause");
    const localDuringHold = await call("local", "beta");
    results.concurrency = { pauseDuringHold, localDuringHold, holdSettledEarly: holdSettled };
    await call("release");
    results.concurrency.hold = await hold;

    // Events: both listeners get the first; after one unlistens only the other.
    const first = [];
    const second = [];
    let wake = null;
    const unlistenFirst = await window.talvenor.listen("progress", (message) => first.push(message));
    await window.talvenor.listen("progress", (message) => { second.push(message); if (wake) wake(); });
    const arrived = (count) => new Promise((resolve) => {
        wake = () => { if (second.length >= count) resolve(); };
        wake();
    });
    await call("emit");
    await arrived(1);
    unlistenFirst();
    await call("emit");
    await arrived(2);
    results.events = { first, second: second.length, unlistenType: typeof unlistenFirst };

    // Local storage must outlive the process: report the old value, store a new one.
    results.storage = localStorage.getItem("talvenor-probe");
    localStorage.setItem("talvenor-probe", "{{STORAGE}}");

    for (const [name, value] of Object.entries(results)) await report(name, value);

    // Leaving the page's origin is refused, so the page is still here after the attempt.
    location.href = "http://127.0.0.1:{{PORT}}/";
    await new Promise((resolve) => setTimeout(resolve, 300));
    await report("stayed", location.href);
    await report("done", true);
})().catch((error) => window.talvenor.invoke("action", { op: "report", channel: JSON.stringify({ name: "crash", value: String(error) }) }));
