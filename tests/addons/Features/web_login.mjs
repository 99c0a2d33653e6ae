// Plays the person at the browser for a web login: opens the address the program would open,
// gives the e-mail when the page asks for it, then the code it reads from standard input, and
// prints the page it ends on. Exits non-zero when a page is missing or refuses.
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(join(process.env.QVN_SOURCE_ROOT, "tests", "browser", "package.json"));
const { chromium } = require("playwright-core");

const [address, email] = process.argv.slice(2);
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const args = process.getuid?.() === 0 ? ["--no-sandbox"] : []; // Chromium refuses root with its sandbox
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args });

async function submit(page) {
  const [response] = await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  if (!response || !response.ok()) throw new Error(`${page.url()}: status ${response && response.status()}`);
}

try {
  const page = await browser.newPage();
  const first = await page.goto(address);
  if (!first.ok()) throw new Error(`${address}: status ${first.status()}`);
  if (await page.locator('input[type="email"]').count()) {
    console.log("page asks for the e-mail");
    await page.fill('input[type="email"]', email);
    await submit(page);
  }
  await page.waitForSelector('input[name="otp"]', { timeout: 10000 });
  console.log("page asks for the code");
  const { value: code, done } = await lines.next();
  if (done) throw new Error("no code on standard input");
  await page.fill('input[name="otp"]', code.trim());
  await submit(page);
  console.log(`${await page.textContent("h1")}: ${await page.textContent("p")}`);
} catch (e) {
  console.error(String(e && e.stack || e));
  process.exitCode = 1;
} finally {
  await browser.close();
  process.exit(process.exitCode || 0);
}
