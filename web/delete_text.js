// What the delete confirmation says goes: a file with its size, a folder with how many entries
// and bytes are inside it as a walk of its listings counted them, or "everything inside" when the
// walk could not count them all.

const plural = (n, one, many) => n + " " + (n === 1 ? one : many);

// entry: { name, is_dir, size }. inside: for a folder, { files, folders, bytes } counted, or null
// when the count is not known. bytes: the page's size text.
export function deleteText(entry, inside, bytes) {
  const name = "“" + entry.name + "”";
  if (!entry.is_dir) {
    const known = entry.size !== null && Number.isFinite(Number(entry.size));
    const size = known ? " (" + bytes(Number(entry.size)) + ")" : "";
    return "Delete the file " + name + size + "? This cannot be undone.";
  }
  if (inside === null) return "Delete the folder " + name + " and everything inside it? This cannot be undone.";
  if (inside.files === 0 && inside.folders === 0) return "Delete the empty folder " + name + "? This cannot be undone.";
  const what = [];
  if (inside.files) what.push(plural(inside.files, "file", "files"));
  if (inside.folders) what.push(plural(inside.folders, "folder", "folders"));
  return "Delete the folder " + name + " and the " + what.join(" and ") + " inside it (" + bytes(inside.bytes) +
    ")? This cannot be undone.";
}

// Counts what is inside the folder at path, a listing at a time, breadth first: { files, folders,
// bytes }, or null past maxEntries entries or maxListings listings, or when a listing fails.
// list(path): the listing's files (the service's entries).
export async function countInside(path, list, maxEntries = 10000, maxListings = 200) {
  const queue = [path];
  const counted = { files: 0, folders: 0, bytes: 0 };
  let listings = 0;
  while (queue.length) {
    if (++listings > maxListings) return null;
    let files;
    try {
      files = await list(queue.shift());
    } catch (e) {
      return null;
    }
    for (const f of files) {
      if (f.is_dir) {
        counted.folders++;
        queue.push(f.path);
      } else {
        counted.files++;
        counted.bytes += Number(f.size) || 0;
      }
      if (counted.files + counted.folders > maxEntries) return null;
    }
  }
  return counted;
}
