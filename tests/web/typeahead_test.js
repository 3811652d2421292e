import assert from "node:assert/strict";
import { test } from "node:test";
import { createTypeahead, nextMatch } from "../../web/typeahead.js";

const names = ["..", "alpha", "beta", "Bravo.txt", "b2", "charlie"].map((n) => n.toLowerCase());
const at = (i) => names[i];

test("the next name that starts with what is typed", () => {
  const cases = [
    [0, "b", false, 2], [2, "b", true, 3], [3, "b", true, 4], [4, "b", true, 2], // round to the top
    [2, "br", false, 3], [3, "bra", false, 3], // the name in focus stays while it matches
    [5, "a", false, 1], [0, "x", false, -1], [0, "", false, -1], [0, "BR", false, 3], [1, ".", false, 0],
  ];
  for (const [from, typed, again, want] of cases) {
    assert.equal(nextMatch(names.length, at, from, typed, again), want, `${typed} from ${from}`);
  }
  assert.equal(nextMatch(0, at, 0, "a", false), -1);
});

test("keys typed in quick succession add up; a single letter moves on", () => {
  let t = 0;
  const ta = createTypeahead(500, () => t);
  const seen = [];
  const keys = [[0, "b"], [100, "r"], [100, "a"], [600, "b"], [100, "b"], [100, "B"], [100, "x"], [900, "C"]];
  for (const [dt, ch] of keys) {
    t += dt;
    seen.push(ta.key(ch));
  }
  assert.deepEqual(seen, [
    { typed: "b", again: true }, { typed: "br", again: false }, { typed: "bra", again: false },
    { typed: "b", again: true }, { typed: "b", again: true }, { typed: "b", again: true },
    { typed: "bx", again: false }, { typed: "c", again: true }]);
  ta.reset();
  assert.deepEqual(ta.key("b"), { typed: "b", again: true });
});
