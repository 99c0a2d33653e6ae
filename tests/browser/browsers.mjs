// One small interface over the two browsers the page is tested in: Debian's Chromium through
// playwright-core and Debian's Firefox ESR through puppeteer-core over WebDriver BiDi.
// A session is one fresh browser context with one page, its downloads and a trace of what the
// page showed (state, path, status line, progress text, the bar's drawn width, the badge).
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

const isRoot = process.getuid?.() === 0;

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = join(dir || ".", name);
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

// Runs in the page before its scripts: records every change of what the page shows.
function traceRecorder() {
  const trace = (window.__qvnTrace = []);
  let last = "";
  const snap = () => {
    const body = document.body;
    if (!body) return;
    const el = (id) => document.getElementById(id);
    const fill = el("progress-fill");
    const bar = fill && fill.parentElement;
    let width = null;
    if (bar && el("progress-box") && !el("progress-box").hidden && !bar.hidden) {
      const whole = bar.getBoundingClientRect().width;
      if (whole > 0) width = (fill.getBoundingClientRect().width * 100) / whole;
    }
    const entry = {
      state: body.dataset.state || "", path: body.dataset.path || "", p2p: body.dataset.p2p || "",
      fallback: body.dataset.p2pFallback || "", status: (el("status") || {}).textContent || "",
      text: (el("progress-text") || {}).textContent || "", width,
      badge: !!el("mode-badge") && !el("mode-badge").hidden, size: (el("file-size") || {}).textContent || "",
    };
    const key = JSON.stringify(entry);
    if (key !== last) {
      trace.push(entry);
      last = key;
    }
  };
  new MutationObserver(snap).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

async function waitFor(check, what, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function common(page, extra) {
  return {
    goto: (url) => page.goto(url),
    click: (selector) => page.click(selector),
    waitFor: (selector, timeout = 30000) => page.waitForSelector(selector, { timeout, state: "attached" }),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    screenshot: (path) => page.screenshot({ path }),
    trace: () => page.evaluate(() => window.__qvnTrace || []),
    onConsole: (fn) => page.on("console", (m) => fn(typeof m.text === "function" ? m.text() : String(m.text))),
    ...extra,
  };
}

// directPath: the browser may offer loopback addresses for WebRTC and shows them unmasked (for
// Firefox this is the media grant); without it the browser behaves as it does for any site.
export async function launchBrowser(kind, { directPath = false } = {}) {
  if (kind === "chromium") {
    const executablePath = process.env.CHROMIUM || findOnPath("chromium") || "/usr/bin/chromium";
    const args = isRoot ? ["--no-sandbox"] : [];  // Chromium refuses to start as root with its sandbox
    if (directPath) args.push("--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns");
    const browser = await chromium.launch({ executablePath, headless: true, args });
    return {
      kind,
      async newSession() {
        const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 900, height: 640 } });
        const page = await context.newPage();
        await page.addInitScript(traceRecorder);
        const downloads = [];
        page.on("download", (d) => downloads.push(d));
        return common(page, {
          downloads: () => downloads.length,
          async saved() {
            const d = await waitFor(() => downloads[0], "a download", 30000);
            return { bytes: readFileSync(await d.path()), name: d.suggestedFilename() };
          },
          close: () => context.close(),
        });
      },
      close: () => browser.close(),
    };
  }
  if (kind !== "firefox") throw new Error("unknown browser " + kind);
  const executablePath = process.env.FIREFOX || findOnPath("firefox-esr") || "/usr/bin/firefox-esr";
  // Firefox runs headless as root without any sandbox switch.
  const prefs = directPath
    ? { "media.peerconnection.ice.loopback": true, "permissions.default.microphone": 1, "permissions.default.camera": 1 }
    : {};
  const browser = await puppeteer.launch({ browser: "firefox", executablePath, headless: true, extraPrefsFirefox: prefs,
    defaultViewport: { width: 900, height: 640 } });
  return {
    kind,
    async newSession() {
      const dir = mkdtempSync(join(tmpdir(), "qvn-firefox-downloads-"));
      const context = await browser.createBrowserContext({ downloadBehavior: { policy: "allow", downloadPath: dir } });
      const page = await context.newPage();
      await page.evaluateOnNewDocument(traceRecorder);
      // Firefox writes "<name>.part" and renames it when the download is complete.
      const finished = () => readdirSync(dir).filter((n) => !n.endsWith(".part"));
      return common(page, {
        downloads: () => readdirSync(dir).length,
        async saved() {
          const name = await waitFor(() => readdirSync(dir).some((n) => n.endsWith(".part")) ? null : finished()[0],
            "a finished download", 30000);
          return { bytes: readFileSync(join(dir, name)), name };
        },
        async close() {
          await context.close();
          rmSync(dir, { recursive: true, force: true });
        },
      });
    },
    close: () => browser.close(),
  };
}
