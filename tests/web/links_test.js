import assert from "node:assert/strict";
import { test } from "node:test";
import { keyedArchiveURL, keyedDownloadURL, linkOf, signedLink } from "../../web/links.js";

test("links that carry the key encode path and key", () => {
  assert.equal(keyedDownloadURL("a b/c&d.txt", "k&y"), "/api/sftp/download?path=a%20b%2Fc%26d.txt&api_key=k%26y");
  assert.equal(keyedArchiveURL("/home/ann", "k"), "/api/sftp/archive?path=%2Fhome%2Fann&format=zip&api_key=k");
});

test("a signed link is renewed early by the service's clock, not the browser's", () => {
  const serverNow = Date.parse("Sat, 02 Jan 2027 12:00:00 GMT");
  const body = { url: "/api/sftp/download?path=a&signature=s", expires: serverNow / 1000 + 3600 };
  // The browser's clock runs two hours behind: the link still lasts an hour from when it was asked.
  const asked = serverNow - 7200e3;
  const link = linkOf(body, "Sat, 02 Jan 2027 12:00:00 GMT", asked);
  assert.deepEqual(link, { url: body.url, expires: body.expires * 1000, until: asked + 3600e3 - 30e3 });
  // A short life is renewed a quarter early; with no Date header the browser's clock counts.
  assert.equal(linkOf({ url: "/x", expires: 100 }, null, 60e3).until, 60e3 + 40e3 - 10e3);
});

test("only a path on this origin is a usable link", () => {
  for (const url of ["//evil.example/x", "https://evil.example/x", "", undefined, 7]) {
    assert.throws(() => linkOf({ url, expires: 1 }, null, 0), /no usable link/, String(url));
  }
});

test("signedLink asks the link route for the path, and for an archive when told", async () => {
  const asked = [];
  const api = {
    async reply(route, params) {
      asked.push([route, params]);
      return { res: { headers: new Map() }, body: { url: "/l", expires: Date.now() / 1000 + 60 } };
    },
  };
  assert.equal((await signedLink(api, "docs/a.txt")).url, "/l");
  await signedLink(api, "/home/ann", "archive");
  assert.deepEqual(asked, [["link", { path: "docs/a.txt" }], ["link", { path: "/home/ann", route: "archive" }]]);
});
