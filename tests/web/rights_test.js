import assert from "node:assert/strict";
import { test } from "node:test";
import { offered } from "../../web/rights.js";

const all = ["archive", "link", "read", "test"];
const said = (over) => ({ home: "/", links: true, name: "team-a", expires: null, rights: all, ...over });

test("what the page offers a key", () => {
  const cases = [
    [said({}), { label: "Key: team-a", links: true, archive: true, test: true, read: true, write: false }],
    // read only: no zip, no signed links (downloads carry the key), no connection test.
    [said({ rights: ["read"] }), { label: "Key: team-a", links: false, archive: false, test: false, read: true, write: false }],
    // The right to make links, but a service that signs none.
    [said({ links: false }), { label: "Key: team-a", links: false, archive: true, test: true, read: true, write: false }],
    [said({ rights: ["link", "test-overrides"] }), { label: "Key: team-a", links: true, archive: false, test: false, read: false, write: false }],
    [said({ rights: [] }), { label: "Key: team-a", links: false, archive: false, test: false, read: false, write: false }],
    [said({ expires: "2030-01-02T03:04:05Z" }),
      { label: "Key: team-a (expires 2030-01-02 03:04:05 UTC)", links: true, archive: true, test: true, read: true, write: false }],
    // Writes show only for a key that names the right.
    [said({ rights: ["read", "write"] }), { label: "Key: team-a", links: false, archive: false, test: false, read: true, write: true }],
    // A service from before named keys: no name, no rights sent, everything offered.
    [{ home: null, links: false, name: null, expires: null, rights: null },
      { label: "", links: false, archive: true, test: true, read: true, write: false }],
    [{ home: null, links: true, name: null, expires: "2030-01-01T00:00:00Z", rights: null },
      { label: "", links: true, archive: true, test: true, read: true, write: false }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(offered(input), expected, JSON.stringify(input));
});
