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
    [{ home: "/home/ann", links: true, name: "default", success: true }, { home: "/home/ann", links: true }],
    [{ home: "/", links: false, name: "default", success: true }, { home: "/", links: false }],
    // The login folder could not be learned; links are still known.
    [{ home: "", links: true, success: true }, { home: null, links: true }],
    [{ home: "relative", links: "yes", success: true }, { home: null, links: false }],
    // A service from before this route: no links, the login folder unknown.
    [new ServiceError("Not found", 404), { home: null, links: false }],
    // No answer to go by: asked again later.
    [new ServiceError("HTTP 502", 502), null],
    [new AuthError("Wrong API key"), null],
    [new TypeError("Failed to fetch"), null],
  ];
  for (const [result, expected] of cases) assert.deepEqual(await askWhoami(answering(result)), expected, String(result));
});
