import assert from "node:assert/strict";
import { test } from "node:test";
import { durationText, progressText, Rate, secondsLeft } from "../../web/rate.js";
import { encodeMetadata, offsetOf, worthRetrying } from "../../web/tus.js";
import { createUploadStore, uploadKey } from "../../web/upload_store.js";

test("speed over the last seconds, and the time left", () => {
  const rate = new Rate(5000);
  assert.equal(rate.perSecond(), null);
  rate.add(0, 0);
  rate.add(100, 100);
  assert.equal(rate.perSecond(), null); // too short a span to tell
  rate.add(1000, 1000);
  assert.equal(rate.perSecond(), 1000);
  // A stall: the samples of long ago drop out, so the speed falls to what the link does now.
  rate.add(8000, 1000);
  rate.add(9000, 1000);
  assert.equal(rate.perSecond(), 0);
  // A resume from a smaller offset starts the measure again.
  rate.add(9500, 500);
  assert.equal(rate.perSecond(), null);

  const cases = [[0, 100, 0], [1000, 0, null], [1000, null, null], [1000, 300, 4], [10, 1e9, 1]];
  for (const [left, speed, s] of cases) assert.equal(secondsLeft(left, speed), s, `${left} at ${speed}`);
  const durations = [[0, "0 s"], [59.4, "59 s"], [60, "1 min"], [200, "3 min 20 s"], [3600, "1 h"],
    [7500, "2 h 5 min"]];
  for (const [s, text] of durations) assert.equal(durationText(s), text);

  const b = (n) => n + " B";
  assert.equal(progressText(100, 1000, 300, b), "100 B of 1000 B · 300 B/s · 3 s left");
  assert.equal(progressText(100, 1000, 0, b), "100 B of 1000 B · 0 B/s · time left unknown");
  assert.equal(progressText(100, 1000, null, b), "100 B of 1000 B");
  assert.equal(progressText(1000, 1000, 300, b), "1000 B of 1000 B");
});

test("an upload's URL is remembered by folder, name, size and time", () => {
  const items = new Map();
  const storage = {
    getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v), removeItem: (k) => items.delete(k),
  };
  const store = createUploadStore(storage);
  const file = { name: "a.bin", size: 10, lastModified: 5 };
  assert.equal(store.find("/in", file), null);
  store.remember("/in", file, "/api/sftp/uploads/tok", 77);
  assert.deepEqual(store.find("/in", file), { url: "/api/sftp/uploads/tok", started: 77 });
  // Another folder, size or time is another file.
  for (const other of [["/out", file], ["/in", { ...file, size: 11 }], ["/in", { ...file, lastModified: 6 }],
    ["/in", { ...file, name: "b.bin" }]]) assert.equal(store.find(...other), null, JSON.stringify(other));
  store.forget("/in", file);
  assert.equal(store.find("/in", file), null);
  // What is no URL of ours is as if nothing were there.
  for (const junk of ["{", '{"url":"https://evil.example/x"}', '"x"', "null"]) {
    items.set(uploadKey("/in", file), junk);
    assert.equal(store.find("/in", file), null, junk);
  }
  // A storage that refuses writes does not stop the upload.
  const full = createUploadStore({ ...storage, setItem: () => { throw new Error("quota"); } });
  full.remember("/in", file, "/api/sftp/uploads/t", 1);
});

test("the tus pieces: metadata, offsets, what is worth a retry", () => {
  assert.equal(encodeMetadata({ path: "/in/café.txt" }), "path " + Buffer.from("/in/café.txt").toString("base64"));
  assert.equal(encodeMetadata({ path: "/a", filename: "b" }), "path L2E=,filename Yg==");
  const offsets = [["0", 10, 0], ["10", 10, 10], [" 7 ", 10, 7], ["11", 10, null], ["-1", 10, null],
    ["1e3", 2000, null],
    ["", 10, null], [null, 10, null]];
  for (const [value, length, at] of offsets) assert.equal(offsetOf(value, length), at, String(value));
  for (const s of [0, 409, 423, 429, 500, 502, 503, 504]) assert.ok(worthRetrying(s), String(s));
  for (const s of [400, 401, 403, 404, 410, 412, 413, 415, 507]) assert.ok(!worthRetrying(s), String(s));
});
