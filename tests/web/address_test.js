import assert from "node:assert/strict";
import { test } from "node:test";
import { hashFor, readHash } from "../../web/address.js";

const shown = (path, more = {}) => ({ path, ext: "", q: "", preview: "", ...more });

test("addresses and what they show", () => {
  const cases = [
    ["", shown("")],
    ["#", shown("")],
    ["#~", shown("")],
    ["#~/", shown("")],
    ["#~/docs//deeper/", shown("docs/deeper")],
    ["#/", shown("/")],
    ["#/srv//data/", shown("/srv/data")],
    ["#~/docs?ext=csv&q=rep&preview=report.csv", shown("docs", { ext: "csv", q: "rep", preview: "report.csv" })],
    ["#~?preview=a%26b%3Dc.txt", shown("", { preview: "a&b=c.txt" })],
    ["#~/caf%C3%A9/a%3Fb%23c", shown("café/a?b#c")],
    // A "%" that encodes nothing: the login folder rather than a failure.
    ["#~/bad%E0%A4%A", shown("")],
  ];
  for (const [hash, expected] of cases) assert.deepEqual(readHash(hash), expected, hash);
});

test("any name survives the round trip through the address", () => {
  const names = ["café \"x\".txt", "a?b", "a#b", "100%", "a&b=c", "sp ace", "\u200fabc\u05d0", "~", "..x", "<script>"];
  for (const name of names) {
    for (const r of [shown(name), shown("/srv/" + name), shown("docs", { q: name, ext: name, preview: name })]) {
      assert.deepEqual(readHash(hashFor(r)), r, JSON.stringify(r));
    }
  }
});

test("the address of the login folder, absolute paths, the order of the parameters", () => {
  assert.equal(hashFor(shown("")), "#~");
  assert.equal(hashFor(shown("/")), "#/");
  assert.equal(hashFor(shown("a/b c")), "#~/a/b%20c");
  assert.equal(hashFor({ path: "docs", preview: "n.txt", q: "NOT", ext: "txt" }), "#~/docs?ext=txt&q=NOT&preview=n.txt");
});
