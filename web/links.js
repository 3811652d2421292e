// Download URLs: signed, expiring links where the service signs them (LINK_SECRET), else the
// key in the query, the only way a plain link can carry it.

// Only for a service without signed links.
export function keyedDownloadURL(path, key) {
  return "/api/sftp/download?path=" + encodeURIComponent(path) + "&api_key=" + encodeURIComponent(key);
}

export function keyedArchiveURL(path, key) {
  return "/api/sftp/archive?path=" + encodeURIComponent(path) + "&format=zip&api_key=" + encodeURIComponent(key);
}

// A link reply as { url, until, expires } (ms): its URL on this origin and until when it is safe
// to hand out. The lifetime is measured against the service's own clock (date, its Date header),
// so a browser whose clock is off still renews the link in time; asked: when it was asked for.
export function linkOf(body, date, asked) {
  const url = body.url;
  if (typeof url !== "string" || !url.startsWith("/") || url.startsWith("//")) {
    throw new Error("The service sent no usable link");
  }
  const expires = Number(body.expires) * 1000;
  const serverNow = Date.parse(date || "");
  const lifetime = expires - (Number.isFinite(serverNow) ? serverNow : asked);
  // Renewed a little before it runs out: a quarter of its life, at most 30 seconds, early.
  const until = asked + lifetime - Math.min(30000, lifetime / 4);
  return { url, until, expires };
}

// A signed link for one file (or, with route "archive", a folder's archive).
export async function signedLink(api, path, route) {
  const asked = Date.now();
  const { res, body } = await api.reply("link", route ? { path, route } : { path });
  return linkOf(body, res.headers.get("Date"), asked);
}
