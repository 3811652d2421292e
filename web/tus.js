// A small tus 1.0 client for the page's uploads: creation, the body in PATCHes of one chunk,
// after a failure a wait (growing) and a HEAD for where the server stands, then on from there;
// termination. Ours rather than a library's: the service speaks a fixed part of tus, the page
// needs its progress between PATCHes (XMLHttpRequest's upload events) and nothing else, and
// this way no further file is vendored into the page.
import { failure } from "./api.js";

export const TUS = "1.0.0";
export const UPLOADS = "/api/sftp/uploads";
// Waits before each try again after a failure, in ms; past the last one the upload fails.
export const RETRY_DELAYS = [1000, 2000, 4000, 8000, 15000, 30000];
export const CHUNK = 8 * 1024 * 1024;
// How often the server is asked how far it is once the browser has handed over a whole chunk.
export const PEEK_MS = 2000;

const base64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

// Upload-Metadata of { key: text }: "key base64,key base64".
export function encodeMetadata(pairs) {
  return Object.entries(pairs).map(([k, v]) => k + " " + base64(String(v))).join(",");
}

// Whether a failure with status (0: no answer at all) may pass with time: a broken connection,
// a service restarting or overloaded, a session lost on the way. A refusal for what the
// request is (403, 404, 410, 413, 507, ...) does not.
export const worthRetrying = (status) => status === 0 || status === 423 || status === 429 || status === 409 ||
  status === 500 || status === 502 || status === 503 || status === 504;

// The Upload-Offset of a reply, or null when it holds none that makes sense for a length.
export function offsetOf(value, length) {
  if (value === null || value === undefined || !/^\d+$/.test(String(value).trim())) return null;
  const n = Number(value);
  return n <= length ? n : null;
}

export class Cancelled extends Error {
  constructor() {
    super("Cancelled");
    this.name = "AbortError";
  }
}

// One request's failure as the service worded it, with its status (0 when no answer came).
async function failed(res) {
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;
  }
  return failure(res.status, body);
}

// file: a Blob with a size; path: where it lands; getKey(): the key in use. url: an upload's
// URL to go on with (from an earlier page), or null. hooks: created(url) once the server made
// it, sending(offset) as each PATCH begins, progress(bytes on the way or there), stored(bytes)
// the server's own count while the last bytes of a PATCH are on their way (the connection's
// buffers hold them), retrying(ms, error) before a wait.
export class TusUpload {
  constructor({ file, path, getKey, url = null, chunkSize = CHUNK, delays = RETRY_DELAYS, hooks = {} }) {
    Object.assign(this, { file, path, getKey, url, chunkSize, delays, hooks });
    this.offset = 0;
    this.cancelled = false;
    this.xhr = null;
    this.timer = null;
    this.wake = null;
  }

  headers(extra) {
    return { "X-API-Key": this.getKey(), "Tus-Resumable": TUS, ...extra };
  }

  check() {
    if (this.cancelled) throw new Cancelled();
  }

  // Resolves once every byte is on the server and the file in place.
  async start() {
    const size = this.file.size;
    if (this.url !== null && (await this.resume()) === null) this.url = null;
    if (this.url === null) await this.create();
    let attempt = 0;
    while (this.offset < size) {
      this.check();
      try {
        this.offset = await this.patch();
        attempt = 0;
      } catch (e) {
        this.check();
        if (!worthRetrying(e.status ?? 0) || attempt >= this.delays.length) throw e;
        this.hooks.retrying?.(this.delays[attempt], e);
        await this.sleep(this.delays[attempt++]);
        // Where the server stands now: a HEAD that fails too is one more failure to wait for.
        const at = await this.resume().catch((err) => {
          if (!worthRetrying(err.status ?? 0)) throw err;
          return this.offset;
        });
        if (at === null) throw e;
      }
    }
    this.hooks.progress?.(size);
  }

  // The server's offset for this.url (also kept as this.offset), or null when the upload is
  // gone (404, 410) or not this key's (403): it starts anew then.
  async resume() {
    const res = await this.request("HEAD", this.url);
    if (res.status === 404 || res.status === 410 || res.status === 403) return null;
    if (!res.ok) throw await failed(res);
    const at = offsetOf(res.headers.get("Upload-Offset"), this.file.size);
    if (at === null || Number(res.headers.get("Upload-Length")) !== this.file.size) return null;
    this.offset = at;
    this.hooks.progress?.(at);
    return at;
  }

  async create() {
    const res = await this.request("POST", UPLOADS, {
      "Upload-Length": String(this.file.size),
      "Upload-Metadata": encodeMetadata({ path: this.path }),
    });
    if (res.status !== 201) throw await failed(res);
    const location = res.headers.get("Location") || "";
    if (!location.startsWith(UPLOADS + "/")) throw new Error("The service gave no upload address");
    this.url = location;
    this.offset = 0;
    this.hooks.created?.(location);
  }

  async request(method, url, headers = {}) {
    this.check();
    try {
      return await fetch(url, { method, headers: this.headers(headers), cache: "no-store" });
    } catch (e) {
      this.check();
      const lost = new Error("No answer from the service (" + e.message + ")");
      lost.status = 0;
      throw lost;
    }
  }

  // Sends one chunk from this.offset; resolves with the server's new offset.
  patch() {
    const from = this.offset;
    const to = Math.min(this.file.size, from + this.chunkSize);
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      this.xhr = xhr;
      xhr.open("PATCH", this.url);
      for (const [k, v] of Object.entries(this.headers({ "Upload-Offset": String(from),
        "Content-Type": "application/offset+octet-stream" }))) xhr.setRequestHeader(k, v);
      let peeking = 0;
      const stopPeeking = () => clearInterval(peeking);
      xhr.upload.onprogress = (e) => {
        this.hooks.progress?.(from + e.loaded);
        if (e.loaded >= to - from && !peeking) peeking = setInterval(() => this.peek(xhr), PEEK_MS);
      };
      xhr.onloadend = stopPeeking;
      xhr.onload = () => {
        this.xhr = null;
        const at = offsetOf(xhr.getResponseHeader("Upload-Offset"), this.file.size);
        if (xhr.status === 204 && at !== null) return resolve(at);
        let body = null;
        try {
          body = JSON.parse(xhr.responseText);
        } catch (e) {
          body = null;
        }
        const err = failure(xhr.status, body);
        if (xhr.status === 409 && at !== null) this.offset = at; // the server said where it stands
        reject(err);
      };
      xhr.onerror = xhr.ontimeout = () => {
        this.xhr = null;
        const lost = new Error("The connection to the service broke");
        lost.status = 0;
        reject(lost);
      };
      xhr.onabort = () => {
        this.xhr = null;
        reject(new Cancelled());
      };
      this.hooks.sending?.(from);
      xhr.send(this.file.slice(from, to));
    });
  }

  // The server's offset while xhr is still under way, for the progress shown; a failure is left
  // to the PATCH to tell.
  async peek(xhr) {
    try {
      const res = await fetch(this.url, { method: "HEAD", headers: this.headers(), cache: "no-store" });
      const at = offsetOf(res.headers.get("Upload-Offset"), this.file.size);
      if (res.ok && at !== null && this.xhr === xhr) this.hooks.stored?.(at);
    } catch (e) {
      // No answer: the PATCH will say so too.
    }
  }

  sleep(ms) {
    return new Promise((resolve) => {
      this.wake = resolve;
      this.timer = setTimeout(resolve, ms);
    });
  }

  // Stops sending and ends the upload on the server (its partial file goes).
  async cancel() {
    this.cancelled = true;
    clearTimeout(this.timer);
    this.wake?.();
    this.xhr?.abort();
    if (this.url === null) return;
    try {
      await fetch(this.url, { method: "DELETE", headers: this.headers(), cache: "no-store" });
    } catch (e) {
      // Left to expire on the server.
    }
  }
}
