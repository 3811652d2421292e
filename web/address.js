// The address holds what is shown: "#~/docs?q=rep&preview=report.csv" is the folder docs inside
// the account's login folder, its names filtered by "rep", with report.csv in the preview;
// "#/srv/data" is an absolute path; "#~" (or no "#" at all) the login folder itself. So back,
// reload and bookmarks restore the folder, the filters and the preview.
import { isAbsolute, segments } from "./paths.js";

// { path, ext, q, preview } of an address's "#..." part.
export function readHash(hash) {
  let h = hash.replace(/^#/, "");
  const r = { path: "", ext: "", q: "", preview: "" };
  const at = h.indexOf("?");
  if (at >= 0) {
    const params = new URLSearchParams(h.slice(at + 1));
    r.ext = params.get("ext") || "";
    r.q = params.get("q") || "";
    r.preview = params.get("preview") || "";
    h = h.slice(0, at);
  }
  const absolute = h.startsWith("/");
  try {
    const parts = segments(absolute ? h : h.replace(/^~/, "")).map(decodeURIComponent);
    r.path = absolute ? "/" + parts.join("/") : parts.join("/");
  } catch (e) {
    r.path = ""; // a mangled address: the login folder
  }
  return r;
}

// The "#..." part for r. Path segments are percent-encoded, so any name survives a bookmark.
export function hashFor(r) {
  const parts = segments(r.path).map(encodeURIComponent).join("/");
  const where = isAbsolute(r.path) ? "#/" + parts : "#~" + (parts ? "/" + parts : "");
  const params = new URLSearchParams();
  if (r.ext) params.set("ext", r.ext);
  if (r.q) params.set("q", r.q);
  if (r.preview) params.set("preview", r.preview);
  const query = params.toString();
  return query ? where + "?" + query : where;
}
