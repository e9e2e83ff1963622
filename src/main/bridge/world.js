// The half of the bridge that runs in the bridge's own script world. Only
// this world has the message handler, so the back end can be reached only
// through the checks below and in the shell; the page's scripts, which run in
// the main world, talk to this half over document events whose names carry a
// per-process random channel name.
((channel) => {
    "use strict";
    const handler = window.webkit.messageHandlers.talvenor;
    const post = handler.postMessage.bind(handler);
    const send = (kind, text) =>
        document.dispatchEvent(new CustomEvent(channel + kind, { detail: text }));

    document.addEventListener(channel + "call", (event) => {
        // Only strings cross between the worlds; anything else is not ours.
        if (typeof event.detail !== "string") return;
        let id;
        try {
            id = JSON.parse(event.detail).id;
        } catch {
            return;
        }
        const answer = (reply) => send("reply", JSON.stringify({ id, reply }));
        post(event.detail).then(
            (reply) => answer(String(reply)),
            (error) => answer(JSON.stringify({ error: String(error && error.message || error) })));
    });

    // Called by the shell, in this world, for every event of the back end.
    globalThis.talvenorEvent = (name, payload) =>
        send("event", JSON.stringify({ name, payload }));
})
