// Status window of Pexora Companion.
//
// The page talks to the shell only through a bridge; it loads nothing from the network.
//
// Bridge contract
// ---------------
// bridge.invoke(name) -> Promise
//   Calls one shell command by name, without arguments. Resolves with the command's
//   value, rejects with its error text. Commands and their values:
//     "get_status"     -> UiStatus object, always with exactly these members:
//                         { running: boolean, version: string|null,
//                           deviceConnected: boolean, deviceName: string|null,
//                           connectionType: string|null, message: string|null }
//                         rejects with e.g. "engine lock poisoned"
//     "restart_engine" -> null, or rejects with the restart's error text
//     "open_pexora"    -> null, or rejects with "Could not open Pexora: ..."
//     "open_logs"      -> null, or rejects with "Could not open logs: ..."
//     "quit_app"       -> null (the program may end before the answer arrives)
//   Any other name is rejected by the shell.
//
// bridge.currentWindow() -> window handle with
//   onCloseRequested(handler)  handler(event) runs when the user asks to close the
//                              window; event.preventDefault() cancels the close.
//   hide() -> Promise          hides the window; the page stays loaded.
//
// Two implementations:
//   - window.__PEXORA_BRIDGE__, when present, is used as it is (a stand-in with the
//     interface above, installed before this script runs).
//   - Otherwise the WebKit script message handler "pexora" (with reply):
//       postMessage({command: name})  -> the reply is the command's value, either as a
//         JS value or as its JSON text (no command has a string value, so a string reply
//         is always JSON text); a command error rejects with its text.
//       postMessage({window: "hide"}) -> hides the window; the reply value is ignored.
//     A close request reaches the page as a cancelable DOM event "pexora:close-requested"
//     dispatched on window (the shell hides the window itself as well).

(() => {
  "use strict";

  const POLL_INTERVAL_MS = 4000;
  const NONE = "\u2014";

  function webkitBridge() {
    const post = (message) => {
      const handler = window.webkit?.messageHandlers?.pexora;
      if (!handler) return Promise.reject(new Error("Pexora Companion bridge is unavailable"));
      try {
        return Promise.resolve(handler.postMessage(message));
      } catch (error) {
        return Promise.reject(error);
      }
    };
    return {
      invoke(name) {
        return post({ command: name }).then((reply) =>
          typeof reply === "string" ? JSON.parse(reply) : reply === undefined ? null : reply,
        );
      },
      currentWindow() {
        return {
          onCloseRequested(handler) {
            window.addEventListener("pexora:close-requested", (event) =>
              handler({ preventDefault: () => event.preventDefault() }),
            );
          },
          hide() {
            return post({ window: "hide" });
          },
        };
      },
    };
  }

  const bridge = window.__PEXORA_BRIDGE__ || webkitBridge();

  const isText = (value) => typeof value === "string" && value.length > 0;

  function errorText(reason) {
    if (reason instanceof Error) return reason.message;
    if (typeof reason === "string") return reason;
    try {
      const json = JSON.stringify(reason);
      return json === undefined ? String(reason) : json;
    } catch {
      return String(reason);
    }
  }

  // 1. The six places the page writes to.
  const el = {
    headline: document.getElementById("headline"),
    status: document.getElementById("engine-status"),
    device: document.getElementById("device-name"),
    connection: document.getElementById("connection-type"),
    version: document.getElementById("version"),
    message: document.getElementById("message"),
  };

  // Always plain text. Unchanged text is left alone so the live region only
  // announces real changes.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function setStatus(text, state) {
    setText(el.status, text);
    el.status.dataset.state = state;
  }

  function showMessage(text) {
    if (isText(text)) {
      setText(el.message, text);
      el.message.hidden = false;
    } else {
      setText(el.message, "");
      el.message.hidden = true;
    }
    fitMessage();
  }

  // The window has a fixed size and never scrolls: a message too long for the room left shows
  // the lines that fit, ending in "…", and the whole text as its tooltip.
  function fitMessage() {
    const m = el.message;
    m.style.removeProperty("-webkit-line-clamp");
    m.removeAttribute("title");
    if (m.hidden) return;
    const overflow = document.scrollingElement.scrollHeight - window.innerHeight;
    if (overflow <= 0) return;
    const style = getComputedStyle(m);
    const lineHeight = parseFloat(style.lineHeight);
    const lines = Math.round(m.clientHeight / lineHeight);
    const keep = Math.max(1, lines - Math.ceil(overflow / lineHeight));
    m.style.setProperty("-webkit-line-clamp", String(keep));
    m.title = m.textContent;
  }

  function showStatus(status) {
    const s = status !== null && typeof status === "object" ? status : {};
    const connected = s.deviceConnected === true;
    setStatus(s.running === true ? "Running" : "Stopped", s.running === true ? "running" : "stopped");
    setText(el.version, isText(s.version) ? s.version : NONE);
    setText(el.device, isText(s.deviceName) ? s.deviceName : connected ? "iPhone" : "No iPhone connected");
    setText(el.connection, isText(s.connectionType) ? s.connectionType : connected ? "USB" : NONE);
    setText(el.headline, s.running === true ? "Pexora Companion is ready" : "Pexora Companion");
    showMessage(s.message);
  }

  function showFailure(reason) {
    setStatus("Error", "error");
    setText(el.device, NONE);
    setText(el.connection, NONE);
    setText(el.headline, "Pexora Companion");
    showMessage(errorText(reason));
  }

  function refresh() {
    let call;
    try {
      call = Promise.resolve(bridge.invoke("get_status"));
    } catch (error) {
      call = Promise.reject(error);
    }
    return call.then(showStatus, showFailure);
  }

  // Fire and forget: the result and any error are not shown.
  function fire(name) {
    try {
      Promise.resolve(bridge.invoke(name)).catch(() => {});
    } catch {
      // ignored
    }
  }

  async function restart() {
    setStatus("Restarting\u2026", "pending");
    try {
      await bridge.invoke("restart_engine");
    } catch {
      // The next timed refresh replaces "Restarting…".
      return;
    }
    await refresh();
  }

  // 2. Buttons.
  document.getElementById("open-pexora").addEventListener("click", () => fire("open_pexora"));
  document.getElementById("restart").addEventListener("click", () => {
    restart();
  });
  document.getElementById("view-logs").addEventListener("click", () => fire("open_logs"));
  document.getElementById("quit").addEventListener("click", () => fire("quit_app"));

  // 3. Closing hides the window; the page and its timer live on.
  try {
    const win = bridge.currentWindow();
    win.onCloseRequested((event) => {
      event.preventDefault();
      try {
        Promise.resolve(win.hide()).catch(() => {});
      } catch {
        // ignored: the shell hides the window on its own as well
      }
    });
  } catch {
    // no window interface: the shell's own close handling applies
  }

  // 4. and 5. First refresh now, then every 4 seconds, overlapping if a call is slow.
  el.status.dataset.state = "pending";
  window.addEventListener("resize", fitMessage);
  refresh();
  setInterval(refresh, POLL_INTERVAL_MS);
})();
