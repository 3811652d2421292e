import assert from "node:assert/strict";
import { test } from "node:test";
import { createListingIndex, naturalKey } from "../../web/listing_index.js";

const dir = (name) => ({ name, path: name, is_dir: true, size: 4096, mtime: "2024-01-01 00:00:00" });
const file = (name, size, mtime) => ({ name, path: name, is_dir: false, size, mtime });

test("natural order keys: case, accents and leading zeros left out, numbers as numbers", () => {
  const sorted = ["File10", "file9", "FILE009b", "fïle1", "file", "file-2", "a100", "a20", "b", "Ä"]
    .sort((x, y) => (naturalKey(x.toLowerCase()) < naturalKey(y.toLowerCase()) ? -1 : 1));
  assert.deepEqual(sorted, ["Ä", "a20", "a100", "b", "file", "file-2", "fïle1", "file9", "FILE009b", "File10"]);
  assert.equal(naturalKey("f007"), naturalKey("f7"));
  assert.notEqual(naturalKey("f0"), naturalKey("f"));
});

test("each order is worked out once, both directions, and the name filter keeps it", () => {
  const files = [file("b.txt", 5, "2024-03-01"), dir("Zed"), file("a.txt", 5, "2024-01-01"),
    file("C.txt", 1, "2024-01-01"),
    dir("alpha"), file("a.TXT", 9, "2024-02-01")];
  const ix = createListingIndex(files);
  const names = (order) => Array.from(order, (i) => files[i].name);
  const cases = [
    [{ key: "", dir: 1 }, ["b.txt", "Zed", "a.txt", "C.txt", "alpha", "a.TXT"]],
    // Equal keys (a.txt and a.TXT) keep the service's order in both directions; folders first.
    [{ key: "name", dir: 1 }, ["alpha", "Zed", "a.txt", "a.TXT", "b.txt", "C.txt"]],
    [{ key: "name", dir: -1 }, ["Zed", "alpha", "C.txt", "b.txt", "a.txt", "a.TXT"]],
    [{ key: "size", dir: 1 }, ["Zed", "alpha", "C.txt", "b.txt", "a.txt", "a.TXT"]],
    [{ key: "size", dir: -1 }, ["Zed", "alpha", "a.TXT", "b.txt", "a.txt", "C.txt"]],
    [{ key: "mtime", dir: -1 }, ["Zed", "alpha", "b.txt", "a.TXT", "a.txt", "C.txt"]],
  ];
  for (const [sort, want] of cases) assert.deepEqual(names(ix.order(sort)), want, JSON.stringify(sort));
  assert.equal(ix.order({ key: "name", dir: 1 }), ix.order({ key: "name", dir: 1 })); // cached
  const order = ix.order({ key: "name", dir: -1 });
  assert.deepEqual(names(ix.filter(order, " A.t ")), ["a.txt", "a.TXT"]);
  assert.deepEqual(names(ix.filter(order, "")), names(order));
  assert.deepEqual(names(ix.filter(order, "*")), []);
  assert.deepEqual(files.map((f) => f.name), ["b.txt", "Zed", "a.txt", "C.txt", "alpha", "a.TXT"]); // untouched
});
