import assert from "node:assert/strict";
import { test } from "node:test";
import { breakableParts, listingStatus, nameMatches, nextSort, sortFiles, stampParts } from "../../web/listing.js";

const dir = (name) => ({ name, is_dir: true, size: 0, mtime: "2024-01-01 00:00:00" });
const file = (name, size, mtime) => ({ name, is_dir: false, size, mtime });
// The service's order: folders first, then files as the server listed them.
const files = [dir("b"), dir("A"), file("f10.txt", 5, "2024-03-01 10:00:00"), file("f9.txt", 500, "2024-01-01 10:00:00"),
  file("F2.txt", 5, "2024-02-01 10:00:00"), file("e.txt", 50, "")];
const names = (list) => list.map((f) => f.name);

test("a column's clicks: ascending, descending, the service's order", () => {
  let sort = { key: "", dir: 1 };
  const seen = [];
  for (const key of ["name", "name", "name", "size", "mtime"]) {
    sort = nextSort(sort, key);
    seen.push([sort.key, sort.dir]);
  }
  assert.deepEqual(seen, [["name", 1], ["name", -1], ["", 1], ["size", 1], ["mtime", 1]]);
});

test("orders keep folders on top and ties in the service's order", () => {
  assert.deepEqual(names(sortFiles(files, { key: "", dir: 1 })), names(files));
  // Numbers in names count as numbers; case does not matter.
  assert.deepEqual(names(sortFiles(files, { key: "name", dir: 1 })), ["A", "b", "e.txt", "F2.txt", "f9.txt", "f10.txt"]);
  assert.deepEqual(names(sortFiles(files, { key: "name", dir: -1 })), ["b", "A", "f10.txt", "f9.txt", "F2.txt", "e.txt"]);
  // f10 and F2 have the same size: the service's order between them either way.
  assert.deepEqual(names(sortFiles(files, { key: "size", dir: 1 })), ["b", "A", "f10.txt", "F2.txt", "e.txt", "f9.txt"]);
  assert.deepEqual(names(sortFiles(files, { key: "size", dir: -1 })), ["b", "A", "f9.txt", "e.txt", "f10.txt", "F2.txt"]);
  assert.deepEqual(names(sortFiles(files, { key: "mtime", dir: 1 })), ["b", "A", "e.txt", "f9.txt", "F2.txt", "f10.txt"]);
  assert.deepEqual(names(files), ["b", "A", "f10.txt", "f9.txt", "F2.txt", "e.txt"]); // not sorted in place
});

test("the name filter", () => {
  const cases = [["report.csv", "", true], ["report.csv", "  ", true], ["report.csv", "PORT", true],
    ["report.csv", " t.c ", true], ["report.csv", "*", false], ["a*b", "*", true], ["report.csv", "x", false]];
  for (const [name, q, match] of cases) assert.equal(nameMatches(name, q), match, `${name} ${q}`);
});

test("the line under the filters", () => {
  const cases = [
    [[0, 0, "", ""], "This folder is empty."],
    [[0, 0, "x", "csv"], "Nothing matches .csv here."],
    [[1, 1, "", ""], "1 entry"],
    [[3, 3, " ", "txt"], "3 entries (filter: .txt)"],
    [[3, 0, "zzz", ""], "No name here contains “zzz”."],
    [[3, 2, " e ", ""], "2 of 3 entries contain “e”."],
  ];
  for (const [args, text] of cases) assert.equal(listingStatus(...args), text);
});

test("long names break after . _ - inside them; stamps split into date and time", () => {
  assert.deepEqual(breakableParts("a.b_c-d"), ["a.", "b_", "c-", "d"]);
  assert.deepEqual(breakableParts(".hidden."), [".hidden."]);
  assert.deepEqual(breakableParts("plain"), ["plain"]);
  assert.deepEqual(breakableParts(""), [""]);
  assert.deepEqual(stampParts("2024-05-01 12:00:00"), ["2024-05-01", "12:00:00"]);
  assert.deepEqual(stampParts("2024-05-01"), ["2024-05-01"]);
  assert.deepEqual([stampParts(""), stampParts(undefined)], [[], []]);
});
