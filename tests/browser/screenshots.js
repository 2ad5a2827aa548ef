// Writes docs/screenshots/status-page-{light,dark}.png: the status page at the window's
// 440 x 560 with a ready phone, as the shell shows it. Run by hand: node screenshots.js
"use strict";

const path = require("node:path");
const support = require("./support");
support.skipUnlessBrowserAvailable();

const READY = {
  running: true,
  version: "0.1.2-beta",
  deviceConnected: true,
  deviceName: "Mara's iPhone",
  connectionType: "USB",
  message: null,
};

(async () => {
  const server = await support.serveStatusPage("app.pexora.com");
  const browser = await support.launchChromium();
  try {
    for (const colorScheme of ["light", "dark"]) {
      const page = await browser.newPage({ viewport: { width: 440, height: 560 }, colorScheme });
      await page.addInitScript((status) => {
        window.__PEXORA_BRIDGE__ = {
          invoke: async (name) => (name === "get_status" ? status : null),
          currentWindow: () => ({ onCloseRequested() {}, hide: async () => {} }),
        };
      }, READY);
      await page.goto(`${server.origin}/`);
      await page.waitForFunction(() => document.getElementById("engine-status").textContent === "Running");
      const file = path.join(support.SOURCE_DIR, "docs", "screenshots", `status-page-${colorScheme}.png`);
      await page.screenshot({ path: file });
      console.log(`wrote ${file}`);
      await page.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
})();
