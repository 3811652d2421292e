// Paths as the page holds them: "" is the login folder, "a/b" a folder inside it, "/a/b" an
// absolute path. loginDir is the login folder's absolute path, or null while it is not known.

export const isAbsolute = (path) => path.startsWith("/");
export const segments = (path) => path.split("/").filter((s) => s !== "");

// The last name of a path, or "" for the top.
export const baseName = (path) => segments(path).at(-1) || "";

export function joinPath(dir, name) {
  if (dir === "") return name;
  return dir.endsWith("/") ? dir + name : dir + "/" + name;
}

// The folder above, or null at the top: from the login folder that is the absolute parent,
// once known.
export function parentOf(path, loginDir) {
  const parts = segments(path);
  if (isAbsolute(path)) return parts.length ? "/" + parts.slice(0, -1).join("/") : null;
  if (parts.length) return parts.slice(0, -1).join("/");
  if (loginDir && loginDir !== "/") return parentOf(loginDir, null);
  return null;
}

// The absolute form of a path where the login folder is known: rows are matched on it.
export function absoluteOf(path, loginDir) {
  if (isAbsolute(path) || loginDir === null) return path;
  return segments(path).reduce(joinPath, loginDir);
}

// The path bar: { label, path, home } from the top down to path; home marks the login folder.
export function crumbItems(path, loginDir) {
  const items = [];
  const absolute = (parts) => "/" + parts.join("/");
  if (isAbsolute(path)) {
    const parts = segments(path);
    items.push({ label: "/", path: "/" });
    parts.forEach((p, i) => items.push({ label: p, path: absolute(parts.slice(0, i + 1)) }));
  } else {
    if (loginDir !== null) {
      const base = segments(loginDir);
      items.push({ label: "/", path: base.length ? "/" : "" });
      base.forEach((p, i) => items.push({ label: p, path: i === base.length - 1 ? "" : absolute(base.slice(0, i + 1)) }));
    } else {
      items.push({ label: "Login folder", path: "" });
    }
    const rel = segments(path);
    rel.forEach((p, i) => items.push({ label: p, path: rel.slice(0, i + 1).join("/") }));
  }
  for (const item of items) item.home = item.path === "" || item.path === loginDir;
  return items;
}
