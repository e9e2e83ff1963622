// The page-facing half of the bridge: window.talvenor with invoke and listen.
// It runs before any script of the page and keeps its own references to the
// few built-ins it uses, so later changes to them by the page do not matter.
((channel) => {
    "use strict";
    const doc = document;
    const addListener = EventTarget.prototype.addEventListener;
    const dispatch = EventTarget.prototype.dispatchEvent;
    const Custom = CustomEvent;
    const parse = JSON.parse;
    const stringify = JSON.stringify;
    const pending = new Map();
    const listeners = new Map();
    let last = 0;

    addListener.call(doc, channel + "reply", (event) => {
        const { id, reply } = parse(event.detail);
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let answer;
        try {
            answer = parse(reply);
        } catch (error) {
            call.reject(String(error));
            return;
        }
        if ("error" in answer) call.reject(String(answer.error));
        else call.resolve(answer.value);
    });

    addListener.call(doc, channel + "event", (event) => {
        const { name, payload } = parse(event.detail);
        const handlers = listeners.get(name);
        if (!handlers) return;
        let value;
        try {
            value = parse(payload);
        } catch {
            return;
        }
        for (const handler of [...handlers]) {
            try {
                handler({ event: name, payload: value });
            } catch (error) {
                console.error(error);
            }
        }
    });

    // Resolves with the command's reply; rejects with the error text.
    const invoke = (command, args) => new Promise((resolve, reject) => {
        const id = ++last;
        let text;
        try {
            text = stringify({ id, command, args });
        } catch (error) {
            reject(String(error));
            return;
        }
        pending.set(id, { resolve, reject });
        dispatch.call(doc, new Custom(channel + "call", { detail: text }));
    });

    // Resolves with a function that removes the handler again.
    const listen = (event, handler) => {
        if (typeof event !== "string" || typeof handler !== "function")
            return Promise.reject("listen needs an event name and a function");
        const handlers = listeners.get(event) || new Set();
        listeners.set(event, handlers);
        const entry = (message) => handler(message);
        handlers.add(entry);
        return Promise.resolve(() => {
            handlers.delete(entry);
        });
    };

    Object.defineProperty(window, "talvenor", {
        value: Object.freeze({ invoke, listen }),
        writable: false,
        configurable: false,
        enumerable: false,
    });
})
