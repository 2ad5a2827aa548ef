// The status window's page in headless Chromium, with a stand-in for the shell's bridge and
// a fake clock for the 4-second polling.
"use strict";

const support = require("./support");
support.skipUnlessBrowserAvailable();

const { describe, it, before, after, beforeEach, afterEach } = require("node:test");
const assert = require("node:assert/strict");

const WEB_APP_HOST = "app.pexora.test";
const PAGE_FILES = new Set(["/", "/index.html", "/app.js", "/style.css"]);

// Runs in the page before its script: a bridge with the shell's interface whose replies the
// test sets per command: { value }, { error } (the rejection reason) or { hold: true }
// (answered later through __stub.held).
function installStandInBridge(replies) {
  const stub = { calls: [], replies, held: [], hides: 0, closeHandler: null, violations: [] };
  window.__stub = stub;
  window.__PEXORA_BRIDGE__ = {
    invoke(name) {
      stub.calls.push(name);
      const reply = stub.replies[name] || { value: null };
      if (reply.hold) {
        return new Promise((resolve, reject) => stub.held.push({ name, resolve, reject }));
      }
      if ("error" in reply) return Promise.reject(reply.error);
      return Promise.resolve(structuredClone(reply.value));
    },
    currentWindow() {
      return {
        onCloseRequested(handler) {
          stub.closeHandler = handler;
        },
        hide() {
          stub.hides += 1;
          return Promise.reject(new Error("hide refused"));
        },
      };
    },
  };
  document.addEventListener("securitypolicyviolation", (e) =>
    stub.violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
}

// Runs in the page before its script: the WebKit script message handler as the shell
// provides it (replies as JSON text, errors as Error objects with the text).
function installWebKitHandler() {
  const stub = { messages: [], status: null, statusError: null, restartError: null };
  window.__stub = stub;
  window.webkit = {
    messageHandlers: {
      pexora: {
        postMessage(message) {
          stub.messages.push(JSON.stringify(message));
          if (message.command === "get_status") {
            if (stub.statusError) return Promise.reject(new Error(stub.statusError));
            return Promise.resolve(JSON.stringify(stub.status));
          }
          if (message.command === "restart_engine" && stub.restartError) {
            return Promise.reject(new Error(stub.restartError));
          }
          return Promise.resolve("null");
        },
      },
    },
  };
}

const READY = {
  running: true,
  version: "0.1.2-beta",
  deviceConnected: true,
  deviceName: "Mara's iPhone",
  connectionType: "Network",
  message: null,
};

function display(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const message = document.getElementById("message");
    const shown = !message.hidden && getComputedStyle(message).display !== "none";
    return {
      headline: text("headline"),
      status: text("engine-status"),
      device: text("device-name"),
      connection: text("connection-type"),
      version: text("version"),
      message: shown ? message.textContent : null,
      hiddenMessageText: shown ? null : message.textContent,
    };
  });
}

const stubState = (page) =>
  page.evaluate(() => ({
    calls: [...window.__stub.calls],
    held: window.__stub.held.map((h) => h.name),
    hides: window.__stub.hides,
    violations: [...window.__stub.violations],
  }));

// Answers the oldest held call of `name`.
function answerHeld(page, name, outcome) {
  return page.evaluate(
    ([name, outcome]) => {
      const i = window.__stub.held.findIndex((h) => h.name === name);
      const [h] = window.__stub.held.splice(i, 1);
      if ("error" in outcome) h.reject(outcome.error);
      else h.resolve(outcome.value);
    },
    [name, outcome],
  );
}

const setReply = (page, name, reply) =>
  page.evaluate(([name, reply]) => (window.__stub.replies[name] = reply), [name, reply]);

describe("status page", () => {
  let browser;
  let server;
  let page;
  let requests;
  let pageErrors;

  before(async () => {
    server = await support.serveStatusPage(WEB_APP_HOST);
    browser = await support.launchChromium();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  // Opens the page with the stand-in bridge (or `init` with `arg`) and a fake clock.
  async function open(init, arg) {
    const context = await browser.newContext({ viewport: { width: 440, height: 560 } });
    page = await context.newPage();
    requests = [];
    pageErrors = [];
    page.on("request", (r) => requests.push(r.url()));
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    // Time stands still unless the test moves it.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
    await page.addInitScript(init, arg);
    await page.goto(`${server.origin}/`);
    return page;
  }

  beforeEach(() => {
    server.requests.length = 0;
  });

  afterEach(async () => {
    assert.deepEqual(pageErrors, [], "uncaught errors in the page");
    for (const url of requests) {
      const u = new URL(url);
      assert.equal(u.origin, server.origin, `request left the page: ${url}`);
      assert.ok(PAGE_FILES.has(u.pathname), `unexpected request: ${url}`);
    }
    for (const r of server.requests) {
      assert.ok(PAGE_FILES.has(r.split(" ")[1]), `unexpected request to the server: ${r}`);
    }
    if (page) await page.evaluate(() => window.__stub.violations ?? []).then((v) => assert.deepEqual(v, []));
    await page?.context().close();
    page = undefined;
  });

  it("shows the document and its initial texts before the first answer", async () => {
    await open(installStandInBridge, { get_status: { hold: true } });

    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      title: document.title,
      tag: document.querySelector(".shell > p.tag").textContent,
      live: document.querySelector(".shell > section.status-grid").getAttribute("aria-live"),
      labels: [...document.querySelectorAll(".status-grid .label")].map((l) => [
        l.textContent,
        l.nextElementSibling.id,
        getComputedStyle(l.nextElementSibling).fontWeight,
      ]),
      buttons: [...document.querySelectorAll(".actions > button")].map((b) => [
        b.id,
        b.className,
        b.type,
        b.textContent,
        b.disabled,
      ]),
      hint: document.querySelector(".shell > p.hint").textContent,
      order: [...document.querySelector(".shell").children].map((c) => c.id || c.className),
    }));
    assert.deepEqual(doc, {
      lang: "en",
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1.0",
      title: "Pexora Companion",
      tag: `Return to ${WEB_APP_HOST}/app to continue.`,
      live: "polite",
      labels: [
        ["Status", "engine-status", "600"],
        ["Device", "device-name", "600"],
        ["Connection", "connection-type", "600"],
        ["Version", "version", "600"],
      ],
      buttons: [
        ["open-pexora", "primary", "button", "Open Pexora", false],
        ["restart", "", "button", "Restart Companion", false],
        ["view-logs", "", "button", "View Logs", false],
        ["quit", "danger", "button", "Quit", false],
      ],
      hint: "Closing this window keeps Pexora Companion running in the menu bar / tray.",
      order: ["headline", "tag", "status-grid", "message", "actions", "hint"],
    });
    assert.deepEqual(await display(page), {
      headline: "Pexora Companion is ready",
      status: "Starting\u2026",
      device: "Looking for iPhone\u2026",
      connection: "\u2014",
      version: "0.1.0",
      message: null,
      hiddenMessageText: "",
    });
    assert.deepEqual((await stubState(page)).calls, ["get_status"]);
  });

  it("shows each status record as the display table says", async () => {
    await open(installStandInBridge, { get_status: { value: READY } });
    const base = {
      running: true,
      version: null,
      deviceConnected: false,
      deviceName: null,
      connectionType: null,
      message: null,
    };
    const ready = "Pexora Companion is ready";
    const markup = '<b>bold</b> & <img src="x.png"> \u2014 "quoted"';
    const cases = [
      {
        name: "engine down",
        status: { ...base, running: false, message: "Companion engine is not running." },
        shows: ["Stopped", "\u2014", "No iPhone connected", "\u2014", "Pexora Companion", "Companion engine is not running."],
      },
      {
        name: "engine starting",
        status: { ...base, message: "Companion is starting\u2026" },
        shows: ["Running", "\u2014", "No iPhone connected", "\u2014", ready, "Companion is starting\u2026"],
      },
      {
        name: "ready phone",
        status: READY,
        shows: ["Running", "0.1.2-beta", "Mara's iPhone", "Network", ready, null],
      },
      {
        name: "engine without a phone",
        status: { ...base, version: "0.1.2-beta", message: "Connect an iPhone with a USB cable." },
        shows: ["Running", "0.1.2-beta", "No iPhone connected", "\u2014", ready, "Connect an iPhone with a USB cable."],
      },
      {
        name: "connected without name or connection type",
        status: { ...base, deviceConnected: true },
        shows: ["Running", "\u2014", "iPhone", "USB", ready, null],
      },
      {
        name: "empty texts, no device",
        status: { ...base, version: "", deviceName: "", connectionType: "", message: "" },
        shows: ["Running", "\u2014", "No iPhone connected", "\u2014", ready, null],
      },
      {
        name: "empty texts, device connected",
        status: { ...base, deviceConnected: true, deviceName: "", connectionType: "" },
        shows: ["Running", "\u2014", "iPhone", "USB", ready, null],
      },
      {
        name: "deviceConnected not the boolean true",
        status: { ...base, running: "yes", deviceConnected: "true" },
        shows: ["Stopped", "\u2014", "No iPhone connected", "\u2014", "Pexora Companion", null],
      },
      {
        name: "markup in texts",
        status: { ...base, deviceName: "<i>Phone</i>", message: markup },
        shows: ["Running", "\u2014", "<i>Phone</i>", "\u2014", ready, markup],
      },
    ];
    for (const c of cases) {
      // A visible message first, so every case also shows whether it hides or replaces it.
      await setReply(page, "get_status", { value: { ...READY, message: "previous" } });
      await page.clock.runFor(4000);
      await setReply(page, "get_status", { value: c.status });
      await page.clock.runFor(4000);
      const [status, version, device, connection, headline, message] = c.shows;
      assert.deepEqual(
        await display(page),
        { headline, status, device, connection, version, message, hiddenMessageText: message === null ? "" : null },
        c.name,
      );
    }
    const elements = await page.evaluate(() =>
      ["message", "device-name"].map((id) => document.getElementById(id).children.length),
    );
    assert.deepEqual(elements, [0, 0], "markup became elements");
  });

  it("shows a failed get_status and keeps the version", async () => {
    await open(installStandInBridge, { get_status: { value: READY } });
    assert.equal((await display(page)).version, "0.1.2-beta");

    await setReply(page, "get_status", { error: "engine lock poisoned" });
    await page.clock.runFor(4000);
    assert.deepEqual(await display(page), {
      headline: "Pexora Companion",
      status: "Error",
      device: "\u2014",
      connection: "\u2014",
      version: "0.1.2-beta",
      message: "engine lock poisoned",
      hiddenMessageText: null,
    });

    // The next timed refresh tries again.
    await setReply(page, "get_status", { value: READY });
    await page.clock.runFor(4000);
    assert.deepEqual(await display(page), {
      headline: "Pexora Companion is ready",
      status: "Running",
      device: "Mara's iPhone",
      connection: "Network",
      version: "0.1.2-beta",
      message: null,
      hiddenMessageText: "",
    });
  });

  it("polls every 4 seconds without waiting for a slow answer, also after a close request", async () => {
    await open(installStandInBridge, { get_status: { hold: true } });
    const count = async () => (await stubState(page)).calls.filter((c) => c === "get_status").length;
    assert.equal(await count(), 1);
    await page.clock.runFor(3999);
    assert.equal(await count(), 1);
    await page.clock.runFor(1);
    assert.equal(await count(), 2, "the timer does not wait for the first answer");

    // Closing cancels the close and asks to hide; a refused hide is ignored; polling goes on.
    const prevented = await page.evaluate(() => {
      const event = { prevented: false, preventDefault() { this.prevented = true; } };
      window.__stub.closeHandler(event);
      return event.prevented;
    });
    assert.equal(prevented, true);
    assert.equal((await stubState(page)).hides, 1);
    await page.clock.runFor(8000);
    assert.equal(await count(), 4);

    // Overlapping answers: each writes when it arrives, the last one stays.
    await answerHeld(page, "get_status", { value: { ...READY, deviceName: "first" } });
    await answerHeld(page, "get_status", { error: "second failed" });
    await answerHeld(page, "get_status", { value: { ...READY, deviceName: "third" } });
    assert.equal((await display(page)).device, "third");
  });

  it("shows Restarting… while the engine restarts, then refreshes", async () => {
    await open(installStandInBridge, { get_status: { value: READY }, restart_engine: { hold: true } });
    await page.click("#restart");
    assert.equal((await display(page)).status, "Restarting\u2026");
    assert.deepEqual((await stubState(page)).calls, ["get_status", "restart_engine"]);

    await setReply(page, "get_status", { value: { ...READY, deviceName: "after restart" } });
    await answerHeld(page, "restart_engine", { value: null });
    const after = await display(page);
    assert.deepEqual([after.status, after.device], ["Running", "after restart"]);
    assert.deepEqual((await stubState(page)).calls, ["get_status", "restart_engine", "get_status"]);
  });

  it("leaves Restarting… until the next timed refresh when the restart fails", async () => {
    await open(installStandInBridge, {
      get_status: { value: READY },
      restart_engine: { error: "Pexora device engine was not found inside the app. Reinstall Pexora Companion." },
    });
    await page.click("#restart");
    assert.deepEqual(await display(page), {
      headline: "Pexora Companion is ready",
      status: "Restarting\u2026",
      device: "Mara's iPhone",
      connection: "Network",
      version: "0.1.2-beta",
      message: null,
      hiddenMessageText: "",
    });
    assert.deepEqual((await stubState(page)).calls, ["get_status", "restart_engine"]);
    await page.clock.runFor(4000);
    assert.equal((await display(page)).status, "Running");
  });

  it("calls the other commands without showing their errors", async () => {
    await open(installStandInBridge, {
      get_status: { value: READY },
      open_pexora: { error: "Could not open Pexora: no browser" },
      open_logs: { error: "Could not open logs: no file manager" },
      quit_app: { hold: true },
    });
    const before = await display(page);
    for (const id of ["open-pexora", "view-logs", "quit"]) await page.click(`#${id}`);
    assert.deepEqual((await stubState(page)).calls, ["get_status", "open_pexora", "open_logs", "quit_app"]);
    assert.deepEqual(await display(page), before);
  });

  it("speaks to the shell through the WebKit message handler when no other bridge is present", async () => {
    await open(installWebKitHandler);
    await page.evaluate((s) => (window.__stub.status = s), READY);
    await page.clock.runFor(4000);
    assert.equal((await display(page)).device, "Mara's iPhone");

    await page.evaluate(() => (window.__stub.statusError = "engine lock poisoned"));
    await page.clock.runFor(4000);
    const failed = await display(page);
    assert.deepEqual([failed.status, failed.message], ["Error", "engine lock poisoned"]);

    await page.evaluate(() => {
      window.__stub.statusError = null;
      window.__stub.restartError = "Could not restart";
    });
    await page.click("#restart");
    assert.equal((await display(page)).status, "Restarting\u2026");
    await page.click("#open-pexora");
    await page.click("#view-logs");
    await page.click("#quit");

    const prevented = await page.evaluate(() => {
      const event = new CustomEvent("pexora:close-requested", { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
    assert.deepEqual(await page.evaluate(() => window.__stub.messages), [
      '{"command":"get_status"}',
      '{"command":"get_status"}',
      '{"command":"get_status"}',
      '{"command":"restart_engine"}',
      '{"command":"open_pexora"}',
      '{"command":"open_logs"}',
      '{"command":"quit_app"}',
      '{"window":"hide"}',
    ]);
  });

  it("fits the 440 x 560 window without scrolling, in light and dark", async () => {
    await open(installStandInBridge, {
      get_status: { value: { ...READY, message: "Unlock your iPhone and tap Trust." } },
    });
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      const size = await page.evaluate(() => ({
        width: document.documentElement.scrollWidth,
        height: document.documentElement.scrollHeight,
      }));
      assert.ok(size.width <= 440 && size.height <= 560, `${colorScheme}: ${JSON.stringify(size)}`);
    }
  });
});
