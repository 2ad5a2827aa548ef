// The engine's access control as a browser sees it: a page of the web app's development
// origin (http://127.0.0.1:3000) gets the token from GET /auth/session and sets the phone's
// location; a page of any other origin can neither read the token nor change anything.
"use strict";

const support = require("./support");
support.skipUnlessBrowserAvailable();

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const ENGINE = process.env.PEXORA_ENGINE;
if (!ENGINE) {
  console.log("skipped: PEXORA_ENGINE is not set");
  process.exit(77);
}

// The web app's local development server: an allowed origin of every engine build.
const ALLOWED_PORT = 3000;

const READY_PHONE = {
  phones: [
    {
      serial: "00008110-001A2B3C4D5E801E",
      connection: "usb",
      name: "Browser Test iPhone",
      iosVersion: "16.7",
      productType: "iPhone14,2",
      paired: true,
      developerMode: true,
      imageMounted: true,
    },
  ],
};

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A request from a local program (no Origin header).
async function engineStatus(port) {
  const reply = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(5000) });
  return reply.json();
}

async function startEngine(dir, port) {
  fs.writeFileSync(path.join(dir, "phones.json"), JSON.stringify(READY_PHONE));
  const env = { ...process.env };
  delete env.PEXORA_COMPANION_DEV_OPEN;
  delete env.GORVEL_COMPANION_PORT;
  Object.assign(env, {
    PEXORA_COMPANION_PORT: String(port),
    PEXORA_SIMULATED_DEVICES: path.join(dir, "phones.json"),
    HOME: path.join(dir, "home"),
    XDG_CONFIG_HOME: path.join(dir, "config"),
    XDG_STATE_HOME: path.join(dir, "state"),
  });
  for (const d of ["home", "config", "state"]) fs.mkdirSync(path.join(dir, d));
  const output = fs.openSync(path.join(dir, "engine-output.log"), "w");
  const child = spawn(ENGINE, [], { env, cwd: dir, stdio: ["ignore", output, output] });
  fs.closeSync(output);
  let exited = null;
  child.on("exit", (code, signal) => (exited = signal || code));

  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (exited !== null) break;
    try {
      await engineStatus(port);
      return child;
    } catch {
      await sleep(200);
    }
  }
  child.kill("SIGKILL");
  const log = fs.readFileSync(path.join(dir, "engine-output.log"), "utf8");
  throw new Error(`the engine did not answer on port ${port} (exit: ${exited})\n${log}`);
}

async function stopEngine(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
  await done;
  clearTimeout(timer);
}

const WEB_PAGE = path.join(__dirname, "fixtures", "web-app.html");

// Runs in a page: one fetch, reduced to what the page can see of it.
function pageFetch(page, url, init) {
  return page.evaluate(
    async ([url, init]) => {
      try {
        const reply = await fetch(url, init);
        if (reply.type === "opaque") return { opaque: true };
        return { status: reply.status, body: await reply.json() };
      } catch (error) {
        return { failed: `${error.name}: ${error.message}` };
      }
    },
    [url, init],
  );
}

describe("engine access from web pages", () => {
  let dir;
  let engine;
  let port;
  let api;
  let allowed;
  let foreign;
  let browser;
  let context;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "pexora-browser-"));
    port = await freePort();
    api = `http://127.0.0.1:${port}`;
    const files = { "/": { file: WEB_PAGE } };
    try {
      allowed = await support.serveFiles(files, { port: ALLOWED_PORT });
    } catch (error) {
      throw new Error(`port ${ALLOWED_PORT} (the allowed development origin) is taken: ${error.message}`);
    }
    foreign = await support.serveFiles(files);
    engine = await startEngine(dir, port);
    browser = await support.launchChromium(["--host-resolver-rules=MAP rebind.test 127.0.0.1"]);
    context = await browser.newContext();
  });

  after(async () => {
    await browser?.close();
    await stopEngine(engine);
    await allowed?.close();
    await foreign?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function openPage(origin) {
    const page = await context.newPage();
    await page.goto(`${origin}/`);
    return page;
  }

  it("lets a page of an allowed origin get the token and set the location", async () => {
    for (const origin of [allowed.origin, `http://localhost:${ALLOWED_PORT}`]) {
      const page = await openPage(origin);
      const session = await pageFetch(page, `${api}/auth/session`);
      assert.equal(session.status, 200, `${origin}: ${JSON.stringify(session)}`);
      assert.equal(session.body.port, port);
      assert.match(session.body.token, /^[A-Za-z0-9_-]{43}$/);
      assert.deepEqual(Object.keys(session.body), ["companion", "version", "platform", "installId", "token", "port"]);

      const latitude = origin === allowed.origin ? 52.52 : 48.8566;
      const set = await pageFetch(page, `${api}/location`, {
        method: "POST",
        headers: { Authorization: `Bearer ${session.body.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ latitude, longitude: 13.405 }),
      });
      assert.equal(set.status, 200, `${origin}: ${JSON.stringify(set)}`);
      assert.equal(set.body.error, null);
      assert.equal(set.body.deviceConnected, true);
      assert.deepEqual(set.body.simulated, { latitude, longitude: 13.405 });
      await page.close();
    }
  });

  it("refuses a page of an allowed origin without the token", async () => {
    const before = (await engineStatus(port)).simulated;
    const page = await openPage(allowed.origin);
    const set = await pageFetch(page, `${api}/location`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ latitude: 1, longitude: 2 }),
    });
    assert.ok(set.failed, `the page read the reply: ${JSON.stringify(set)}`);
    assert.deepEqual((await engineStatus(port)).simulated, before);
    await page.close();
  });

  it("refuses a page of any other origin, even with the token", async () => {
    const page = await openPage(allowed.origin);
    const { token } = (await pageFetch(page, `${api}/auth/session`)).body;
    await page.close();
    const before = (await engineStatus(port)).simulated;

    const evil = await openPage(foreign.origin);
    const attempts = {
      session: await pageFetch(evil, `${api}/auth/session`),
      status: await pageFetch(evil, `${api}/status`),
      devices: await pageFetch(evil, `${api}/devices`),
      location: await pageFetch(evil, `${api}/location`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ latitude: -33.86, longitude: 151.2 }),
      }),
      clear: await pageFetch(evil, `${api}/clear`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}` },
      }),
    };
    for (const [name, result] of Object.entries(attempts)) {
      assert.ok(result.failed, `${name}: the foreign page read the reply: ${JSON.stringify(result)}`);
    }
    // A request that needs no preflight reaches the engine; it must change nothing.
    const simple = await pageFetch(evil, `${api}/location`, {
      method: "POST",
      mode: "no-cors",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ latitude: -33.86, longitude: 151.2 }),
    });
    assert.deepEqual(simple, { opaque: true });
    assert.deepEqual((await engineStatus(port)).simulated, before);
    await evil.close();
  });

  it("refuses requests that reach the engine under a foreign host name", async () => {
    // A page of rebind.test whose name resolves to 127.0.0.1 (DNS rebinding) would be
    // same-origin with the engine and could read every reply.
    const page = await context.newPage();
    const reply = await page.goto(`http://rebind.test:${port}/status`);
    assert.equal(reply.status(), 403);
    assert.equal((await reply.json()).error.code, "forbidden_origin");
    await page.close();
  });
});
