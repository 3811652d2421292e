import assert from "node:assert/strict";
import { test } from "node:test";
import { middleParts } from "../../web/names.js";

test("a long name is cut in the middle, keeping its end and extension", () => {
  const cases = [
    // Names too short for a start of three characters before the kept end are not cut.
    ["report.csv", ["report.csv", ""]], ["", ["", ""]], ["x".repeat(8), ["x".repeat(8), ""]],
    ["a-report.csv", ["a-report.csv", ""]], ["ab-report.csv", ["ab-", "report.csv"]],
    ["x".repeat(24), ["x".repeat(18), "x".repeat(6)]], ["entry-0001.txt", ["entr", "y-0001.txt"]],
    // The extension and the six characters before it stay whole.
    ["quarterly-report-2026-12-final.xlsx", ["quarterly-report-2026-12", "-final.xlsx"]],
    ["a-very-long-name-without-any-extension", ["a-very-long-name-without-any-ext", "ension"]],
    // A dot far from the end is no extension; a leading dot neither.
    ["archive.of-a-name-much-too-long-for-it", ["archive.of-a-name-much-too-long-", "for-it"]],
    [".a-hidden-file-with-a-long-name-here", [".a-hidden-file-with-a-long-nam", "e-here"]],
    // Code points, not UTF-16 units: an emoji is never split.
    ["😀".repeat(30) + ".txt", ["😀".repeat(24), "😀".repeat(6) + ".txt"]],
  ];
  for (const [name, parts] of cases) {
    assert.deepEqual(middleParts(name), parts, name);
    assert.equal(parts.join(""), name);
  }
});
