// The page of an encrypted file stored by qvn-service, in headless Chromium: the key from the
// link's fragment, the key typed in, and a wrong key (refused, nothing saved). The saved file must
// equal the original. Run by the service's upload test, which stores the item first.
// Usage: node item_page_test.mjs ITEM_URL KEY_BASE64 EXPECTED_FILE FILE_NAME
import { readFileSync } from "node:fs";

import { launchBrowser } from "./browsers.mjs";

const [url, key, expectedPath, fileName] = process.argv.slice(2);
const expected = readFileSync(expectedPath);
const wrongKey = Buffer.alloc(32, 7).toString("base64");

async function finalState(s) {
  await s.waitFor('body[data-state="done"], body[data-state="error"]', 60000);
  return s.evaluate(() => ({ state: document.body.dataset.state, status: document.getElementById("status").textContent }));
}

const cases = [
  ["key from the link's fragment", url + "#" + encodeURIComponent(key), null, true],
  ["key typed in", url, key, true],
  ["wrong key", url + "#" + encodeURIComponent(wrongKey), null, false],
];

const browser = await launchBrowser("chromium");
const failures = [];
try {
  for (const [name, target, typed, succeeds] of cases) {
    const s = await browser.newSession();
    try {
      await s.goto(target);
      await s.waitFor('body[data-state="ready"]');
      const keyShown = await s.evaluate(() => !document.getElementById("key-box").hidden);
      if (keyShown !== !target.includes("#")) throw new Error(`key field shown: ${keyShown}`);
      if (typed) await s.evaluate((k) => { document.getElementById("key").value = k; }, typed);
      await s.click("#download");
      const end = await finalState(s);
      if (succeeds) {
        if (end.state !== "done") throw new Error(`ended ${end.state}: ${end.status}`);
        const saved = await s.saved();
        if (!saved.bytes.equals(expected)) throw new Error(`saved ${saved.bytes.length} bytes that differ`);
        if (saved.name !== fileName) throw new Error(`saved as ${saved.name}`);
      } else {
        if (end.state !== "error" || !/does not open/.test(end.status)) throw new Error(`ended ${end.state}: ${end.status}`);
        if (s.downloads() !== 0) throw new Error("a file was saved with the wrong key");
      }
      console.log("ok   " + name);
    } catch (error) {
      failures.push(`${name}: ${error.message}`);
      console.log("FAIL " + name + ": " + error.message);
    } finally {
      await s.close();
    }
  }
} finally {
  await browser.close();
}
process.exit(failures.length ? 1 : 0);
