// Downloads handed to the browser, after a look at their first byte. A download the browser
// runs cannot be watched from the page, so a failure (a file or folder gone, an archive past the
// service's limits, a link that expired) would show nowhere; the page asks for the same URL
// first, waits for the reply's first byte, lets go of the rest, and only then hands the URL to
// the browser. Nothing is kept in the page's memory but that first piece.
import { failure } from "./api.js";

// Resolves once url answers with its first byte (or with an empty body); throws the service's
// own failure (an AuthError for 401, a ServiceError with its message otherwise). range: ask for
// one byte only, for a file (an archive is made as it is sent and has no ranges).
export async function firstByte(url, { key = "", range = false, fetchImpl = (u, i) => fetch(u, i) } = {}) {
  const controller = new AbortController();
  const headers = {};
  if (key) headers["X-API-Key"] = key;
  if (range) headers.Range = "bytes=0-0";
  const res = await fetchImpl(url, { headers, cache: "no-store", signal: controller.signal });
  // An empty file has no first byte to range over: 416 says it is there.
  if (range && res.status === 416) return;
  if (!res.ok) {
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null; // no body, or not JSON
    }
    throw failure(res.status, body);
  }
  try {
    if (res.body) await res.body.getReader().read();
  } finally {
    controller.abort(); // the browser's own request fetches the bytes
  }
}

// Hands url to the browser's downloads, under the name the service gives it.
export function saveURL(url) {
  const a = document.createElement("a");
  a.href = url;
  a.download = "";
  a.click();
}
