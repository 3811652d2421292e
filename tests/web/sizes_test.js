import assert from "node:assert/strict";
import { test } from "node:test";
import { exactBytes, sizeText } from "../../web/sizes.js";

test("sizes in binary units, the exact count for the tooltip", () => {
  const cases = [
    [0, "0 B", "0 bytes"], [1, "1 B", "1 byte"], [1023, "1023 B", "1,023 bytes"],
    [1024, "1.0 KiB", "1,024 bytes"], [22313, "21.8 KiB", "22,313 bytes"],
    // One decimal below 100, none from there on.
    [102348, "99.9 KiB", "102,348 bytes"], [102400, "100 KiB", "102,400 bytes"],
    // A value that rounds up to 1024 of one unit is written in the next.
    [1048575, "1.0 MiB", "1,048,575 bytes"], [1048524, "1.0 MiB", "1,048,524 bytes"],
    [1048000, "1023 KiB", "1,048,000 bytes"],
    [10485761, "10.0 MiB", "10,485,761 bytes"], [5 * 2 ** 40, "5.0 TiB", "5,497,558,138,880 bytes"],
    // Sizes come as numbers, at times as text; a size the server did not give is unknown.
    ["4096", "4.0 KiB", "4,096 bytes"], [null, "unknown", "size unknown"], [undefined, "unknown", "size unknown"],
    ["", "unknown", "size unknown"], ["x", "unknown", "size unknown"],
  ];
  for (const [bytes, text, exact] of cases) {
    assert.equal(sizeText(bytes), text, String(bytes));
    assert.equal(exactBytes(bytes), exact, String(bytes));
  }
});
