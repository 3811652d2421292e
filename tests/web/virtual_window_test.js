import assert from "node:assert/strict";
import { test } from "node:test";
import { keyTarget, pageRows, scrollToShow, visibleRange } from "../../web/virtual_window.js";

test("the rows drawn for a scroll position", () => {
  const at = (top, count, height = 400) => visibleRange({ top, height, rowHeight: 40, count, overscan: 2 });
  const cases = [
    // The list's top below the view's top (the page above it in view): from the first row.
    [at(-300, 1000), [0, 5]], [at(-500, 1000), [0, 2]],
    [at(0, 1000), [0, 12]], [at(400, 1000), [8, 22]], [at(410, 1000), [8, 23]],
    // Near and past the end.
    [at(39600, 1000), [988, 1000]], [at(50000, 1000), [1000, 1000]],
    // Fewer rows than fit; none.
    [at(0, 3), [0, 3]], [at(0, 0), [0, 0]],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
  assert.deepEqual(visibleRange({ top: 0, height: 400, rowHeight: 0, count: 5 }), [0, 0]);
});

test("keys that move the focus", () => {
  const page = pageRows(400, 40); // 9: the rows wholly in view, less one
  assert.equal(page, 9);
  assert.equal(pageRows(30, 40), 1);
  const cases = [
    ["ArrowDown", 0, 1], ["ArrowDown", 99, 99], ["ArrowUp", 0, 0], ["ArrowUp", 50, 49],
    ["Home", 50, 0], ["End", 5, 99], ["PageDown", 0, 9], ["PageDown", 95, 99], ["PageUp", 5, 0], ["PageUp", 50, 41],
    ["Enter", 5, null], ["a", 5, null],
  ];
  for (const [key, from, to] of cases) assert.equal(keyTarget(key, from, 100, page), to, `${key} from ${from}`);
  assert.equal(keyTarget("End", 0, 0, page), null);
});

test("scrolling a row into view under the sticky bars", () => {
  const show = (index, top, covered = 0) => scrollToShow({ index, top, height: 400, rowHeight: 40, covered });
  const cases = [
    [show(5, 0), 0], // in view
    [show(10, 0), 40], // below: its bottom to the view's bottom
    [show(2, 200), -120], // above: its top to the view's top
    [show(3, 0, 130), -10], // under the bars: to just below them
    [show(3, 0, 120), 0],
    [show(0, -300), 0], // the list starts below the view's top and the row is in view
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});
