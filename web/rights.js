// What the page offers a key, from what whoami said of it: only what the key may do is shown,
// so that no button leads to a 403.

// said: askWhoami's answer. A service from before named keys sends no rights: everything shows.
// Returns { label, links, archive, test, read, write }: label names the key (and its expiry) for the
// header, or "" when the service named none; links: rows offer signed links (the service signs
// them and the key may make them), else downloads carry the key in their query; write: uploads,
// new folders, renames, moves and deletes, only for a key that names the right (a service that
// sends no rights has no writes either).
export function offered(said) {
  const rights = Array.isArray(said.rights) ? new Set(said.rights) : null;
  const may = (right) => rights === null || rights.has(right);
  const name = typeof said.name === "string" ? said.name : "";
  const expires = typeof said.expires === "string" && said.expires ? said.expires : "";
  let label = name ? "Key: " + name : "";
  if (label && expires) label += " (expires " + expires.replace("T", " ").replace(/Z$/, " UTC") + ")";
  return {
    label,
    links: said.links === true && may("link"),
    archive: may("archive"),
    test: may("test"),
    read: may("read"),
    write: rights !== null && rights.has("write"),
  };
}
