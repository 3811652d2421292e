// The arithmetic of a list that draws only the rows in view: every row has the same height, so
// a row's place follows from its index and the rows in view from the scroll position.

// The rows to draw: [first, end) of count rows, for a list whose top is top px above the top of
// the view (negative: below it), a view of height px, rows of rowHeight px, and overscan rows
// more on each side so that a quick scroll shows no blank.
export function visibleRange({ top, height, rowHeight, count, overscan = 8 }) {
  if (count <= 0 || rowHeight <= 0) return [0, 0];
  const first = Math.floor(Math.max(0, top) / rowHeight);
  const last = Math.ceil(Math.max(0, top + height) / rowHeight);
  return [clamp(first - overscan, 0, count), clamp(last + overscan, 0, count)];
}

// The rows that a page key moves by: those that fit wholly in the view, at least one.
export const pageRows = (height, rowHeight) => Math.max(1, Math.floor(height / rowHeight) - 1);

// Where a key moves the focus from index in a list of count rows, or null for a key that does
// not move it.
export function keyTarget(key, index, count, page) {
  if (count <= 0) return null;
  const moves = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: count - 1,
    PageDown: index + page, PageUp: index - page };
  if (!(key in moves)) return null;
  return clamp(moves[key], 0, count - 1);
}

// How far to scroll (px, positive: down) so that the row at index is wholly in the view, whose
// top is top px of the list's top (as in visibleRange) and of which the top covered px lie
// under sticky bars; 0 when it already is.
export function scrollToShow({ index, top, height, rowHeight, covered = 0 }) {
  const rowTop = index * rowHeight;
  const viewTop = top + covered;
  const viewBottom = top + height;
  if (rowTop < viewTop) return rowTop - viewTop;
  if (rowTop + rowHeight > viewBottom) return rowTop + rowHeight - viewBottom;
  return 0;
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
