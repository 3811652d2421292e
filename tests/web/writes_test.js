import assert from "node:assert/strict";
import { test } from "node:test";
import { countInside, deleteText } from "../../web/delete_text.js";
import { nameProblem } from "../../web/dialog.js";
import { foldersToMake, fromDropped, fromPicked } from "../../web/dropped.js";
import { inlineTypeOf } from "../../web/inline_types.js";
import { mountLines } from "../../web/mount.js";

const bytes = (n) => n + " B";

test("what the delete confirmation says goes", () => {
  const cases = [
    [{ name: "a.txt", is_dir: false, size: 12 }, null, "Delete the file “a.txt” (12 B)? This cannot be undone."],
    [{ name: "a.txt", is_dir: false, size: null }, null, "Delete the file “a.txt”? This cannot be undone."],
    [{ name: "d", is_dir: true }, null, "Delete the folder “d” and everything inside it? This cannot be undone."],
    [{ name: "d", is_dir: true }, { files: 0, folders: 0, bytes: 0 },
      "Delete the empty folder “d”? This cannot be undone."],
    [{ name: "d", is_dir: true }, { files: 1, folders: 0, bytes: 5 },
      "Delete the folder “d” and the 1 file inside it (5 B)? This cannot be undone."],
    [{ name: "d", is_dir: true }, { files: 3, folders: 2, bytes: 0 },
      "Delete the folder “d” and the 3 files and 2 folders inside it (0 B)? This cannot be undone."],
    [{ name: "d", is_dir: true }, { files: 0, folders: 1, bytes: 0 },
      "Delete the folder “d” and the 1 folder inside it (0 B)? This cannot be undone."],
  ];
  for (const [entry, inside, text] of cases) assert.equal(deleteText(entry, inside, bytes), text);
});

test("what is inside a folder is counted from its listings, or not known", async () => {
  const tree = {
    d: [{ name: "a", path: "d/a", is_dir: false, size: 10 }, { name: "s", path: "d/s", is_dir: true }],
    "d/s": [{ name: "b", path: "d/s/b", is_dir: false, size: 5 }, { name: "t", path: "d/s/t", is_dir: true }],
    "d/s/t": [],
  };
  const list = async (p) => {
    if (!(p in tree)) throw new Error("no such folder");
    return tree[p];
  };
  assert.deepEqual(await countInside("d", list), { files: 2, folders: 2, bytes: 15 });
  assert.deepEqual(await countInside("d/s/t", list), { files: 0, folders: 0, bytes: 0 });
  // Past the caps, or a listing that fails: not known.
  assert.equal(await countInside("d", list, 3), null);
  assert.equal(await countInside("d", list, 100, 2), null);
  tree["d/s/t"] = undefined;
  delete tree["d/s/t"];
  assert.equal(await countInside("d", list), null);
});

test("names a dialog refuses", () => {
  for (const bad of [".", "..", "a/b", "a\u0000"]) assert.notEqual(nameProblem(bad), "", bad);
  for (const good of ["a", ".hidden", "a b.txt", "…", "..a"]) assert.equal(nameProblem(good), "", good);
});

test("files dropped or picked, and the folders to make for them", async () => {
  const file = (name, rel = "") => ({ name, webkitRelativePath: rel });
  assert.deepEqual(fromPicked([file("a"), file("b", "top/sub/b")]).map((f) => f.rel), ["a", "top/sub/b"]);

  // A dropped folder is walked through its entries, in batches, empty folders too.
  const entryFile = (name) => ({ name, isFile: true, file: (ok) => ok({ name }) });
  const entryDir = (name, children) => {
    const batches = [children.slice(0, 1), children.slice(1), []];
    return { name, isDirectory: true, createReader: () => ({ readEntries: (ok) => ok(batches.shift()) }) };
  };
  const dropped = await fromDropped({ items: [
    { kind: "file", webkitGetAsEntry: () => entryDir("top", [entryFile("x"), entryDir("empty", []), entryFile("y")]) },
    // An item without an entry (a DataTransfer a page built): the file it holds.
    { kind: "file", webkitGetAsEntry: () => null, getAsFile: () => ({ name: "loose" }) },
    { kind: "string" },
  ] });
  assert.deepEqual(dropped.files.map((f) => f.rel).sort(), ["loose", "top/x", "top/y"]);
  assert.deepEqual(dropped.folders, ["top", "top/empty"]);

  const rels = (...r) => r.map((rel) => ({ rel }));
  assert.deepEqual(foldersToMake(rels("a", "b/c/d", "b/e"), ["b/c/empty", "z"]), ["b", "z", "b/c", "b/c/empty"]);
  assert.deepEqual(foldersToMake(rels("a", "b")), []);
});

test("which files open in a browser tab", () => {
  const cases = [["pic.PNG", "image/png"], ["a.jpeg", "image/jpeg"], ["doc.pdf", "application/pdf"],
    ["notes.txt", "text/plain; charset=utf-8"], ["t.CSV", "text/plain; charset=utf-8"], ["a.mov", "video/quicktime"],
    ["song.mp3", "audio/mpeg"], ["clip.webm", "video/webm"],
    // Scripts would run on this origin; no extension, or a dot at the start only, is no type.
    ["page.html", ""], ["page.htm", ""], ["drawing.svg", ""], ["x.js", ""], ["README", ""], [".png", ""],
    ["constructor", ""], ["a.constructor", ""], ["a.__proto__", ""]];
  for (const [name, type] of cases) assert.equal(inlineTypeOf(name), type, name);
});

test("the mount lines name the tree's address for each client", () => {
  const texts = (origin) => mountLines(origin, "/dav/").flatMap((g) => g.lines.map((l) => l.text));
  assert.deepEqual(texts({ protocol: "https:", host: "files.example" }), [
    "net use Z: https://files.example/dav/ /user:me KEY", "https://files.example/dav/", "https://files.example/dav/",
    "davs://files.example/dav/", "webdavs://files.example/dav/", "https://files.example/dav/ me KEY",
    "mount -t davfs https://files.example/dav/ /mnt/files"]);
  const plain = mountLines({ protocol: "http:", host: "127.0.0.1:8099" }, "/dav/");
  assert.deepEqual(plain[2].lines.map((l) => l.text), ["dav://127.0.0.1:8099/dav/", "webdav://127.0.0.1:8099/dav/"]);
  assert.match(plain[0].note, /refuses this plain HTTP address/);
});
