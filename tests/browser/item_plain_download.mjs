// The page of a plain file stored by qvn-service, in headless Chromium: its Download link saves the
// file under its name, byte for byte (whether the service streams it or redirects to its store).
// Usage: node item_plain_download.mjs ITEM_URL EXPECTED_FILE FILE_NAME
import { readFileSync } from "node:fs";

import { launchBrowser } from "./browsers.mjs";

const [url, expectedPath, fileName] = process.argv.slice(2);
const expected = readFileSync(expectedPath);
const browser = await launchBrowser("chromium");
let failed = false;
try {
  const s = await browser.newSession();
  try {
    await s.goto(url);
    await s.click("#plain-download");
    const saved = await s.saved();
    if (!saved.bytes.equals(expected)) throw new Error(`saved ${saved.bytes.length} bytes that differ`);
    if (saved.name !== fileName) throw new Error(`saved as ${saved.name}`);
    console.log("ok   plain download");
  } catch (error) {
    failed = true;
    console.log("FAIL plain download: " + error.message);
  } finally {
    await s.close();
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
