// What the preview says about a file: its kind by name, and the text of a content reply (or
// why there is none to show).
import { sizeText } from "./sizes.js";

// Images up to this size are fetched and shown; larger ones only offer their download.
export const IMAGE_LIMIT = 10 * 1024 * 1024;
const IMAGE_TYPES = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp",
  avif: "image/avif", bmp: "image/bmp", ico: "image/x-icon", svg: "image/svg+xml",
};

export function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// The image type a name stands for, or "" for anything else.
export const imageTypeOf = (name) => IMAGE_TYPES[extensionOf(String(name))] || "";

export const tooLarge = (size) => "Image too large to preview, " + sizeText(size) + " (the limit is 10 MiB)";

// A moment with its date, such as a link's expiry: "2 Jan 2027, 23:10" in the browser's language.
export function timeText(ms) {
  return new Date(ms).toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric",
    hour: "2-digit", minute: "2-digit" });
}

// A text whose first lines hold a NUL, or of whose characters a third or more stand for bytes
// that are no UTF-8 (U+FFFD), is no text to show.
export function looksBinary(text) {
  if (text.includes("\u0000")) return true;
  let replaced = 0;
  let total = 0;
  for (const ch of text) {
    if (ch === "\n" || ch === "\r" || ch === "\t" || ch === " ") continue;
    total++;
    if (ch === "\ufffd") replaced++;
  }
  return total > 0 && replaced * 3 >= total;
}

// The service reads lines up to this length; a longer first line leaves nothing to show.
const LONGEST_LINE = "64 KiB";

// How a content reply shows: { notice } in place of the text, or { text, meta, empty }.
export function textPreview(r) {
  const content = String(r.content ?? "");
  // A size the server did not give comes as null.
  if (looksBinary(content)) return { notice: r.size === null ? "Binary file" : "Binary file, " + sizeText(r.size) };
  if (r.lines_read === 0 && r.truncated) {
    return { notice: "The first line is longer than " + LONGEST_LINE + ", so no line can be shown. " +
      "Download the file to see it." };
  }
  const meta = sizeText(r.size) + " · first " + r.lines_read +
    (r.lines_read === 1 ? " line" : " lines") + (r.truncated ? " (cut short)" : "") + " · " + r.path;
  // The service joins the lines with line feeds.
  return { text: content === "" ? "(empty)" : content, meta, empty: content === "" };
}
