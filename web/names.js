// Long names are cut in the middle, so that both their start and their end (the extension, a
// number or date before it) stay in view: the name is split into a start that the page shortens
// with an ellipsis and an end that is always shown whole.

// Characters of the name kept whole at its end, besides the extension.
const END_CHARS = 6;
// A start shorter than this is not worth an ellipsis: the name stays whole.
const SHORTEST_START = 3;
// An extension longer than this is part of the name, not its end.
const LONGEST_EXTENSION = 10;

// [start, end] with start + end === name; end is "" for a name too short to cut. Every longer
// name is split, however wide its column: only a start that does not fit is shortened.
export function middleParts(name) {
  const text = String(name);
  const chars = Array.from(text); // code points: a cut never splits a surrogate pair
  const dot = text.lastIndexOf(".");
  const ext = dot > 0 && text.length - dot <= LONGEST_EXTENSION + 1 ? Array.from(text.slice(dot)).length : 0;
  const keep = ext + END_CHARS;
  if (chars.length < keep + SHORTEST_START) return [text, ""];
  return [chars.slice(0, chars.length - keep).join(""), chars.slice(chars.length - keep).join("")];
}
