// The page's size format against the terminal's (bases/kernel/FormatSize): the same texts for the
// same byte counts, including the rounding of an exact half.
import assert from "node:assert/strict";
import { test } from "node:test";
import { formatDuration, formatSize, formatSpeed } from "../../static/js/FormatSize.js";

test("sizes read as in the terminal", () => {
  const cases = [
    [0, "0 Bytes"], [1, "1 Bytes"], [999, "999 Bytes"], [1000, "1K"], [1024, "1K"], [1499, "1K"],
    [1500, "2K"], [2500, "2K"], [3500, "4K"], [790753, "791K"], [999499, "999K"], [999500, "1000K"],
    [1000000, "1M"], [1500000, "2M"], [1000000000, "1G"], [1073741823, "1G"], [1073741824, "1.1G"],
    [5000000000, "5.0G"], [1099511627775, "1.1T"], [1099511627776, "1.10T"], [2.5e15, "2.50P"],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, `formatSize(${bytes})`);
});

test("speeds and remaining times", () => {
  assert.equal(formatSpeed(0), "0/sec");
  assert.equal(formatSpeed(2097152), "2M/sec");
  assert.equal(formatSpeed(512), "512 Bytes/sec");
  assert.equal(formatDuration(0.4), "0 s");
  assert.equal(formatDuration(59.6), "1 min 0 s");
  assert.equal(formatDuration(185), "3 min 5 s");
  assert.equal(formatDuration(7830), "2 h 10 min");
});
