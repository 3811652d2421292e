// The files a drop or a picker brings, each with its path relative to the folder it goes into,
// and the folders to make first (a dropped folder's, also the empty ones).

// [{ file, rel }] of a picker's FileList: a folder picker (webkitdirectory) names each file's
// place in webkitRelativePath.
export function fromPicked(fileList) {
  return Array.from(fileList, (file) => ({ file, rel: file.webkitRelativePath || file.name }));
}

// { files: [{ file, rel }], folders: [rel] } of a drop's DataTransfer. A dropped folder is walked
// through its entries (webkitGetAsEntry); an item without an entry (a page's own DataTransfer)
// counts as the file it holds.
export async function fromDropped(dataTransfer) {
  const files = [];
  const folders = [];
  const entries = [];
  for (const item of Array.from(dataTransfer.items || [])) {
    if (item.kind !== "file") continue;
    const entry = typeof item.webkitGetAsEntry === "function" ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
    else {
      const file = item.getAsFile();
      if (file) files.push({ file, rel: file.name });
    }
  }
  if (!entries.length && !files.length) {
    for (const file of Array.from(dataTransfer.files || [])) files.push({ file, rel: file.name });
  }
  const walk = async (entry, prefix) => {
    const rel = prefix + entry.name;
    if (entry.isFile) {
      files.push({ file: await new Promise((ok, fail) => entry.file(ok, fail)), rel });
    } else if (entry.isDirectory) {
      folders.push(rel);
      const reader = entry.createReader();
      // readEntries hands out a folder's entries a batch at a time, until an empty one.
      for (;;) {
        const batch = await new Promise((ok, fail) => reader.readEntries(ok, fail));
        if (!batch.length) break;
        for (const child of batch) await walk(child, rel + "/");
      }
    }
  };
  for (const entry of entries) await walk(entry, "");
  return { files, folders };
}

// Every folder that the files' places and the folders named need, parents before children,
// each once.
export function foldersToMake(files, folders = []) {
  const need = new Set();
  const add = (rel) => {
    const parts = rel.split("/").filter((p) => p);
    for (let i = 1; i <= parts.length; i++) need.add(parts.slice(0, i).join("/"));
  };
  for (const f of files) add(f.rel.split("/").slice(0, -1).join("/"));
  for (const rel of folders) add(rel);
  return [...need].sort((a, b) => a.split("/").length - b.split("/").length || (a < b ? -1 : a > b ? 1 : 0));
}
