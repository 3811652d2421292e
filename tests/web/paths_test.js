import assert from "node:assert/strict";
import { test } from "node:test";
import { absoluteOf, crumbItems, joinPath, parentOf } from "../../web/paths.js";

test("the folder above", () => {
  // path, login folder, parent
  const cases = [
    ["docs/deeper", null, "docs"],
    ["docs", null, ""],
    ["", null, null], // the login folder's place is not known yet
    ["", "/", null], // confined to a shared folder: nothing above it
    ["", "/home/ann", "/home"],
    ["", "/home", "/"],
    ["/srv/data", null, "/srv"],
    ["/srv", "/home/ann", "/"],
    ["/", "/home/ann", null],
  ];
  for (const [path, login, parent] of cases) assert.equal(parentOf(path, login), parent, `${path} in ${login}`);
});

test("absolute forms and joins", () => {
  assert.equal(absoluteOf("docs/deeper", "/home/ann"), "/home/ann/docs/deeper");
  assert.equal(absoluteOf("docs", "/"), "/docs");
  assert.equal(absoluteOf("", "/home/ann"), "/home/ann");
  assert.equal(absoluteOf("docs", null), "docs");
  assert.equal(absoluteOf("/srv", "/home/ann"), "/srv");
  assert.deepEqual([joinPath("", "a"), joinPath("/", "a"), joinPath("d", "a")], ["a", "/a", "d/a"]);
});

test("the path bar", () => {
  const bar = (path, login) => crumbItems(path, login).map((c) => [c.label, c.path, c.home]);
  assert.deepEqual(bar("docs", null), [["Login folder", "", true], ["docs", "docs", false]]);
  assert.deepEqual(bar("", "/"), [["/", "", true]]);
  assert.deepEqual(bar("docs", "/home/ann"), [
    ["/", "/", false], ["home", "/home", false], ["ann", "", true], ["docs", "docs", false]]);
  // An absolute path through the login folder marks it as home too.
  assert.deepEqual(bar("/home/ann/x", "/home/ann"), [
    ["/", "/", false], ["home", "/home", false], ["ann", "/home/ann", true], ["x", "/home/ann/x", false]]);
  assert.deepEqual(bar("/", null), [["/", "/", false]]);
});
