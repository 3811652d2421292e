// The rules of the listing: its order, the name filter, the words under it.
import { createListingIndex } from "./listing_index.js";

// The next order after a click on the column key: ascending, descending, then the service's
// own order again (key "").
export function nextSort(sort, key) {
  if (sort.key !== key) return { key, dir: 1 };
  return sort.dir > 0 ? { key, dir: -1 } : { key: "", dir: 1 };
}

// The files in the order sort asks for; folders stay on top, ties keep the service's order (the
// page's listing index, for a list of files at once).
export function sortFiles(files, sort) {
  return Array.from(createListingIndex(files).order(sort), (i) => files[i]);
}

// The name filter: any part of the name, in any case; nothing in it is a pattern.
export function nameMatches(name, q) {
  const needle = q.trim().toLowerCase();
  return !needle || String(name).toLowerCase().includes(needle);
}

// The line under the filters: count entries in the folder, shown of them past the name filter.
export function listingStatus(count, shown, q, ext) {
  const needle = q.trim();
  if (count === 0) return ext ? "Nothing matches ." + ext + " here." : "This folder is empty.";
  if (needle && shown === 0) return "No name here contains “" + needle + "”.";
  if (needle) return shown + " of " + count + " entries contain “" + needle + "”.";
  return count + (count === 1 ? " entry" : " entries") + (ext ? " (filter: ." + ext + ")" : "");
}

// A name cut after each ".", "_" and "-" inside it (not at its ends), so that a long one can
// wrap there rather than anywhere.
export function breakableParts(text) {
  const parts = [];
  let start = 0;
  for (let i = 1; i < text.length - 1; i++) {
    const c = text[i];
    if (c === "." || c === "_" || c === "-") {
      parts.push(text.slice(start, i + 1));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts;
}

// "2024-05-01 12:00:00" as its date and its time, each kept whole in a narrow column.
export function stampParts(mtime) {
  const stamp = String(mtime || "");
  const space = stamp.indexOf(" ");
  return (space > 0 ? [stamp.slice(0, space), stamp.slice(space + 1)] : [stamp]).filter((p) => p);
}
