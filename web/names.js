// Long names are cut in the middle, so that both their start and their end (the extension, a
// number or date before it) stay in view: the name is split into a start that the page shortens
// with an ellipsis and an end that is always shown whole.

// Characters of the name kept whole at its end, besides the extension.
const END_CHARS = 6;
// An extension longer than this is part of the name, not its end.
const LONGEST_EXTENSION = 10;

// [start, end] with start + end === name; end is "" for a name short enough to need no cut.
export function middleParts(name, room = 24) {
  const text = String(name);
  const chars = Array.from(text); // code points: a cut never splits a surrogate pair
  if (chars.length <= room) return [text, ""];
  const dot = text.lastIndexOf(".");
  const ext = dot > 0 && text.length - dot <= LONGEST_EXTENSION + 1 ? Array.from(text.slice(dot)).length : 0;
  const keep = Math.min(chars.length - 1, ext + END_CHARS);
  return [chars.slice(0, chars.length - keep).join(""), chars.slice(chars.length - keep).join("")];
}
