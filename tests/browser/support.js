// Shared pieces of the browser tests: Debian's chromium driven by playwright-core, and a
// small static file server on 127.0.0.1.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const SOURCE_DIR = process.env.PEXORA_SOURCE_DIR || path.resolve(__dirname, "..", "..");
const UI_DIR = path.join(SOURCE_DIR, "shell", "ui");
const CHROMIUM = process.env.PEXORA_CHROMIUM || "/usr/bin/chromium";

// The content security policy the shell serves the status page with.
const STATUS_PAGE_CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// CTest reads this exit status as "skipped" (SKIP_RETURN_CODE).
const SKIP_STATUS = 77;

function skipUnlessBrowserAvailable() {
  const missing = [];
  if (!fs.existsSync(CHROMIUM)) missing.push(`chromium (${CHROMIUM})`);
  try {
    require.resolve("playwright-core");
  } catch {
    missing.push("playwright-core (run scripts/install-deps.sh)");
  }
  if (missing.length > 0) {
    console.log(`skipped: missing ${missing.join(", ")}`);
    process.exit(SKIP_STATUS);
  }
}

async function launchChromium(extraArgs = []) {
  const { chromium } = require("playwright-core");
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
  });
}

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

// Serves `files` (URL path -> { file, transform?, headers? }) on 127.0.0.1 at a free port.
// Every request is recorded in `server.requests` as "METHOD /path".
async function serveFiles(files, { host = "127.0.0.1", port = 0, headers = {} } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    const pathname = new URL(req.url, "http://localhost").pathname;
    const entry = files[pathname];
    if (!entry || (req.method !== "GET" && req.method !== "HEAD")) {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
      return;
    }
    let body = fs.readFileSync(entry.file, "utf8");
    if (entry.transform) body = entry.transform(body);
    res.writeHead(200, {
      "content-type": MIME[path.extname(entry.file)] || "application/octet-stream",
      "cache-control": "no-store",
      ...headers,
      ...(entry.headers || {}),
    });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();
  return {
    origin: `http://${host}:${address.port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The status page as the shell serves it, with the web app host filled in.
function serveStatusPage(webAppHost) {
  const page = {
    file: path.join(UI_DIR, "index.html"),
    transform: (html) => html.replaceAll("@PEXORA_WEB_APP_HOST@", webAppHost),
  };
  return serveFiles(
    {
      "/": page,
      "/index.html": page,
      "/app.js": { file: path.join(UI_DIR, "app.js") },
      "/style.css": { file: path.join(UI_DIR, "style.css") },
    },
    { headers: { "content-security-policy": STATUS_PAGE_CSP } },
  );
}

module.exports = {
  SOURCE_DIR,
  UI_DIR,
  STATUS_PAGE_CSP,
  skipUnlessBrowserAvailable,
  launchChromium,
  serveFiles,
  serveStatusPage,
};
