// The script the shell adds to its own page before any page script runs: the
// API `window.__KELVANE__`, the link opener's click rule and the drag regions.
//
// The file is one function expression. The shell appends the call that runs
// it with this launch's call key and the launch options, so the key lives only
// inside this closure. Everything the bridge relies on (JSON, the message
// channel, Object.freeze, ...) is taken here, before the page can replace it,
// and the key is never put inside a value handed to JSON.stringify or any
// other function the page could have overridden: a message is the page's call
// as JSON text with the key joined on as text.
//
// Replies come back as JSON text; a rejection arrives as an Error whose
// message is the native text, and is passed on as that bare string, so the
// page sees exactly what the command answered.
//
// `options.automation` is true when the tracker runs under WebDriver
// (--automation): controls that only tests may use go behind it.
(function installKelvaneBridge(KEY, options) {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;

  function send(kind, name, args) {
    let call;
    try {
      call = stringify({ kind, name, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    if (typeof call !== "string") return Promise.reject("malformed call");
    return post('{"key":"' + KEY + '","call":' + call + "}").then(
      (reply) => (typeof reply === "string" ? parse(reply) : null),
      (error) => {
        throw error && typeof error.message === "string" ? error.message : String(error);
      },
    );
  }
  const op = (name, args) => send("op", name, args);

  // Event listeners: the host only learns whether any exist, so it knows
  // whether a close request is the page's to decide.
  const listeners = { moved: new Set(), "close-requested": new Set() };
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    const set = listeners[event];
    const entry = { handler };
    set.add(entry);
    const ready = set.size === 1 ? op("event.subscribe", { event, on: true }) : Promise.resolve(null);
    return ready.then(() => () => {
      if (set.delete(entry) && set.size === 0) op("event.subscribe", { event, on: false }).catch(() => {});
    });
  }

  async function closeRequested() {
    let prevented = false;
    const event = {
      preventDefault() {
        prevented = true;
      },
      isPreventDefault() {
        return prevented;
      },
      get defaultPrevented() {
        return prevented;
      },
    };
    for (const entry of [...listeners["close-requested"]]) {
      try {
        await entry.handler(event);
      } catch (e) {
        // A failing handler did not ask to keep the window.
        setTimeout(() => {
          throw e;
        });
      }
    }
    if (!prevented) await op("window.destroy");
  }

  function emit(event, payload) {
    if (event === "close-requested") {
      closeRequested().catch(() => {});
      return;
    }
    for (const entry of [...(listeners[event] || [])]) {
      try {
        entry.handler(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  const api = freeze({
    invoke: (cmd, args = {}) => send("command", cmd, args),
    app: freeze({ getVersion: () => op("app.getVersion") }),
    window: freeze({
      minimize: () => op("window.minimize"),
      show: () => op("window.show"),
      setFocus: () => op("window.setFocus"),
      close: () => op("window.close"),
      destroy: () => op("window.destroy"),
      setPosition: (position) => op("window.setPosition", { x: position && position.x, y: position && position.y }),
      outerSize: () => op("window.outerSize"),
      currentMonitor: () => op("window.currentMonitor"),
      startDragging: () => op("window.startDragging"),
      onMoved: (handler) => listen("moved", handler),
      onCloseRequested: (handler) => listen("close-requested", handler),
    }),
    opener: freeze({ openUrl: (url) => op("opener.openUrl", { url }) }),
  });
  const fixed = { enumerable: false, configurable: false, writable: false };
  defineProperty(window, "__KELVANE__", { ...fixed, value: api });
  defineProperty(window, "__KELVANE_EMIT__", { ...fixed, value: emit });

  // The link opener: a primary click nobody prevented, without Meta or Alt, on
  // an anchor with an address that opens in a new window (target "_blank", or
  // Ctrl or Shift held) goes to the system's handler when its scheme is
  // allowed. Listening on window in the bubbling phase lets the page's own
  // handlers run (and prevent) first.
  const OPENABLE = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    const anchor = start && start.closest("a");
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let protocol;
    try {
      protocol = new URL(anchor.href).protocol;
    } catch {
      return;
    }
    if (!OPENABLE.includes(protocol)) return;
    e.preventDefault();
    op("opener.openUrl", { url: anchor.href }).catch((err) => console.error(err));
  });

  // Drag regions: a primary press on an element marked `data-drag-region` (or
  // on a plain child of it) moves the window. Controls inside a drag region
  // keep their clicks.
  const CONTROLS = "button, a, input, select, textarea, label, [contenteditable], [role=button]";
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    const start = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    const region = start && start.closest("[data-drag-region]");
    if (!region) return;
    const control = start.closest(CONTROLS);
    if (control && region.contains(control)) return;
    e.preventDefault();
    op("window.startDragging").catch(() => {});
  });
})
