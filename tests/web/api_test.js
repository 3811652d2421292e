import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { apiURL, AuthError, createApi, failure, ServiceError } from "../../web/api.js";

// A fetch that answers each request with the next of replies ({ status, body }: body a value
// to send as JSON, a string to send as is, or an Error to fail the request with) and records
// the requests. Reading a body twice fails, as it does with a real Response.
function fakeFetch(...replies) {
  const calls = [];
  const impl = async (url, init) => {
    calls.push({ url, init });
    const { status = 200, body = null, headers = {} } = replies.shift();
    if (body instanceof Error) throw body;
    let read = false;
    const text = typeof body === "string" ? body : JSON.stringify(body);
    return {
      status,
      ok: status >= 200 && status < 300,
      headers: new Map(Object.entries(headers)),
      async json() {
        assert.ok(!read, "the body is read once");
        read = true;
        return JSON.parse(text);
      },
    };
  };
  return { impl, calls };
}

describe("requests", () => {
  test("every request carries the key in use when it starts, and is never cached", async () => {
    let key = "first";
    const { impl, calls } = fakeFetch({ body: { success: true } }, { status: 200 }, { status: 200 });
    const api = createApi(() => key, impl);
    await api.json("list", { path: "a b/c" });
    key = "second";
    await api.status("download", { path: "x" });
    await api.file("download", { path: "y" }, "signal");
    assert.deepEqual(calls.map((c) => [c.url, c.init.headers["X-API-Key"], c.init.cache, c.init.method ?? "GET"]), [
      ["/api/sftp/list?path=a+b%2Fc", "first", "no-store", "GET"],
      ["/api/sftp/download?path=x", "second", "no-store", "HEAD"],
      ["/api/sftp/download?path=y", "second", "no-store", "GET"],
    ]);
    assert.equal(calls[2].init.signal, "signal");
  });

  test("the status line is asked without the key", async () => {
    const { impl, calls } = fakeFetch({ body: { status: "running" } });
    assert.deepEqual(await createApi(() => "k", impl).health(), { status: "running" });
    assert.equal(calls[0].url, "/health");
    assert.equal(calls[0].init.headers, undefined);
  });

  test("apiURL leaves out an empty query", () => {
    assert.equal(apiURL("whoami"), "/api/sftp/whoami");
    assert.equal(apiURL("test", {}), "/api/sftp/test");
  });
});

describe("failures", () => {
  // status, body, the error's class, its message
  const cases = [
    [401, { success: false, message: "Invalid API key" }, AuthError, "Invalid API key"],
    [401, "", AuthError, "Wrong API key"],
    [404, { success: false, message: "No such file" }, ServiceError, "No such file"],
    [502, "<html>bad gateway</html>", ServiceError, "HTTP 502"],
    [500, { success: false, message: 42 }, ServiceError, "HTTP 500"],
    [200, { success: false, message: "Refused by the server" }, ServiceError, "Refused by the server"],
    [200, "not json", ServiceError, "HTTP 200"],
  ];
  for (const [status, body, kind, message] of cases) {
    test(`${status} ${JSON.stringify(body)}`, async () => {
      const { impl } = fakeFetch({ status, body });
      const err = await createApi(() => "k", impl).json("list", {}).catch((e) => e);
      assert.ok(err instanceof kind, err);
      assert.equal(err.message, message);
      if (kind === ServiceError) assert.equal(err.status, status);
    });
  }

  test("a file's failure reads its body once and keeps the status", async () => {
    const { impl } = fakeFetch({ status: 400, body: { success: false, message: "Target path is a directory" } });
    const err = await createApi(() => "k", impl).file("download", { path: "d" }).catch((e) => e);
    assert.ok(err instanceof ServiceError);
    assert.deepEqual([err.status, err.message], [400, "Target path is a directory"]);
  });

  test("a file that arrives is handed back unread", async () => {
    const { impl } = fakeFetch({ status: 200, body: "bytes", headers: { "Content-Length": "5" } });
    const res = await createApi(() => "k", impl).file("download", { path: "f" });
    assert.equal(res.headers.get("Content-Length"), "5");
  });

  test("a lost connection: the request fails as fetch did, a HEAD answers null", async () => {
    const lost = new TypeError("Failed to fetch");
    const { impl } = fakeFetch({ body: lost }, { body: lost });
    const api = createApi(() => "k", impl);
    await assert.rejects(api.json("list", {}), lost);
    assert.equal(await api.status("download", { path: "x" }), null);
  });

  test("failure() alone", () => {
    assert.ok(failure(401, null) instanceof AuthError);
    assert.equal(failure(403, null).status, 403);
  });
});
