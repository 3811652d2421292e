// Every request the page makes goes through here: the key rides in the X-API-Key header (the
// only place that sets it) and a failed reply becomes one error (the only place that reads an
// error body). Nothing here touches the page, so it loads under Node for its tests as well.

// The service refused the key (401).
export class AuthError extends Error {}

// Any other failure: the service's own message where it gave one, and the HTTP status.
export class ServiceError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

export function apiURL(route, params = {}) {
  const query = new URLSearchParams(params).toString();
  return "/api/sftp/" + route + (query ? "?" + query : "");
}

// The error for a failed reply with status and (parsed, or null) body.
export function failure(status, body) {
  const message = body && typeof body.message === "string" ? body.message : "";
  if (status === 401) return new AuthError(message || "Wrong API key");
  return new ServiceError(message || "HTTP " + status, status);
}

async function bodyOf(res) {
  try {
    return await res.json();
  } catch (e) {
    return null; // no body, or not JSON
  }
}

// getKey: the key in use when a request starts. fetchImpl: the browser's fetch, or a test's.
export function createApi(getKey, fetchImpl = (url, init) => fetch(url, init)) {
  const send = (route, params, init, headers = {}) =>
    fetchImpl(apiURL(route, params), { ...init, headers: { ...headers, "X-API-Key": getKey() }, cache: "no-store" });

  return {
    // The reply's JSON body and its response (for headers such as Date); a failure throws.
    async reply(route, params) {
      const res = await send(route, params, {});
      const body = await bodyOf(res);
      if (!res.ok || !body || body.success === false) throw failure(res.status, body);
      return { res, body };
    },

    async json(route, params) {
      return (await this.reply(route, params)).body;
    },

    // A write (POST, DELETE): its JSON body; a failure throws with the service's reason.
    async write(method, route, params) {
      const res = await send(route, params, { method });
      const body = await bodyOf(res);
      if (!res.ok || !body || body.success === false) throw failure(res.status, body);
      return body;
    },

    // The status of a HEAD request, or null when no answer came.
    async status(route, params) {
      try {
        return (await send(route, params, { method: "HEAD" })).status;
      } catch (e) {
        return null;
      }
    },

    // The response that carries a file's bytes, not yet read; a failure throws. headers: more
    // request headers, such as a Range.
    async file(route, params, signal, headers) {
      const res = await send(route, params, { signal }, headers);
      if (!res.ok) throw failure(res.status, await bodyOf(res));
      return res;
    },

    // The service's status line, which needs no key.
    async health() {
      const res = await fetchImpl("/health", { cache: "no-store" });
      return res.json();
    },
  };
}
