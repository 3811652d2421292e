import assert from "node:assert/strict";
import { test } from "node:test";
import { imageTypeOf, looksBinary, textPreview, tooLarge } from "../../web/format.js";

const reply = (more) => ({ path: "docs/a.txt", size: 11, size_human: "11 B", lines_read: 1, content: "some notes", ...more });

test("what a content reply shows", () => {
  const cases = [
    [reply({}), { text: "some notes", meta: "11 B · first 1 line · docs/a.txt", empty: false }],
    [reply({ lines_read: 2, content: "a\nb", truncated: true }),
      { text: "a\nb", meta: "11 B · first 2 lines (cut short) · docs/a.txt", empty: false }],
    // An empty file.
    [reply({ size: 0, size_human: "", lines_read: 0, content: "" }),
      { text: "(empty)", meta: "0 B · first 0 lines · docs/a.txt", empty: true }],
    // A first line too long to read: nothing to show, and the reason says so.
    [reply({ size: 70000, lines_read: 0, content: "", truncated: true }), { notice:
      "The first line is longer than 64 KiB, so no line can be shown. Download the file to see it." }],
    [reply({ size: 16, content: "text\0with a NUL" }), { notice: "Binary file, 16 B" }],
    [reply({ size: 1, content: "\ufffd" }), { notice: "Binary file, 1 B" }],
    [reply({ size: null, size_human: "unknown", content: "\ufffd" }), { notice: "Binary file" }],
    [reply({ size: null, size_human: "unknown" }), { text: "some notes", meta: "unknown · first 1 line · docs/a.txt",
      empty: false }],
  ];
  for (const [r, expected] of cases) assert.deepEqual(textPreview(r), expected, JSON.stringify(r));
});

test("binary or text", () => {
  const cases = [
    ["", false], ["plain text\n", false], ["a\u0000", true],
    // A third or more of the characters (past white space) replaced: binary.
    ["ab\ufffd", true], ["abc\ufffd", false], ["Fran\ufffdois, caf\ufffd au lait", false], [" \n\t\ufffd", true],
  ];
  for (const [text, binary] of cases) assert.equal(looksBinary(text), binary, JSON.stringify(text));
});

test("image types", () => {
  assert.equal(tooLarge(31457280), "Image too large to preview, 30.0 MiB (the limit is 10 MiB)");
  const types = [["a.PNG", "image/png"], ["b.jpeg", "image/jpeg"], ["c.svg", "image/svg+xml"], ["d.txt", ""],
    [".png", ""], ["png", ""], ["e.tar.gz", ""]];
  for (const [name, type] of types) assert.equal(imageTypeOf(name), type, name);
});
