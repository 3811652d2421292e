import assert from "node:assert/strict";
import { test } from "node:test";
import { AuthError, ServiceError } from "../../web/api.js";
import { askWhoami } from "../../web/whoami.js";

const answering = (result) => ({
  async json(route) {
    assert.equal(route, "whoami");
    if (result instanceof Error) throw result;
    return result;
  },
});

test("what the service says of itself", async () => {
  const cases = [
    [{ home: "/home/ann", links: true, name: "default", success: true },
      { home: "/home/ann", links: true, name: "default", expires: null, rights: null, webdav: null }],
    [{ home: "/", links: false, name: "team-a", expires: "2030-01-01T00:00:00Z", rights: ["read", 7], success: true },
      { home: "/", links: false, name: "team-a", expires: "2030-01-01T00:00:00Z", rights: ["read"], webdav: null }],
    [{ home: "/", links: true, name: "none", expires: null, rights: [], success: true },
      { home: "/", links: true, name: "none", expires: null, rights: [], webdav: null }],
    // The login folder could not be learned; links are still known.
    [{ home: "", links: true, success: true }, { home: null, links: true, name: null, expires: null, rights: null, webdav: null }],
    [{ home: "relative", links: "yes", name: 3, rights: "read", success: true },
      { home: null, links: false, name: null, expires: null, rights: null, webdav: null }],
    // The WebDAV tree's path when it is served; anything but a path on this origin counts as none.
    [{ home: "/", links: false, name: "w", rights: ["read"], webdav: "/dav/", success: true },
      { home: "/", links: false, name: "w", expires: null, rights: ["read"], webdav: "/dav/" }],
    [{ home: "/", links: false, name: "w", rights: ["read"], webdav: "//evil.example/dav/", success: true },
      { home: "/", links: false, name: "w", expires: null, rights: ["read"], webdav: null }],
    [{ home: "/", links: false, name: "w", rights: ["read"], webdav: true, success: true },
      { home: "/", links: false, name: "w", expires: null, rights: ["read"], webdav: null }],
    // A service from before this route: no links, the login folder unknown.
    [new ServiceError("Not found", 404), { home: null, links: false, name: null, expires: null, rights: null, webdav: null }],
    // No answer to go by: asked again later.
    [new ServiceError("HTTP 502", 502), null],
    [new AuthError("Wrong API key"), null],
    [new TypeError("Failed to fetch"), null],
  ];
  for (const [result, expected] of cases) assert.deepEqual(await askWhoami(answering(result)), expected, String(result));
});
