import assert from "node:assert/strict";
import { test } from "node:test";
import { Latest, Stale } from "../../web/latest.js";

// A promise with its resolve and reject in hand, to settle requests in any order.
function pending() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

test("only the newest request gets its answer, whichever order they arrive in", async () => {
  const latest = new Latest();
  const first = pending();
  const second = pending();
  const a = latest.begin();
  const b = latest.begin();
  const answers = [a.answer(first.promise), b.answer(second.promise)];
  second.resolve("new");
  first.resolve("old");
  assert.equal(await answers[1], "new");
  await assert.rejects(answers[0], Stale);
  assert.deepEqual([a.current, b.current], [false, true]);
});

test("an answer that was current when asked goes stale if a request begins before it arrives", async () => {
  const latest = new Latest();
  const reply = pending();
  const a = latest.begin();
  const answer = a.answer(reply.promise);
  assert.equal(a.current, true);
  latest.begin();
  reply.resolve("late");
  await assert.rejects(answer, Stale);
});

test("a failure is the current request's own, a stale request's failure is Stale", async () => {
  const latest = new Latest();
  const boom = new Error("boom");
  const a = latest.begin();
  await assert.rejects(a.answer(Promise.reject(boom)), boom);
  const old = pending();
  const answer = a.answer(old.promise);
  latest.begin();
  old.reject(boom);
  await assert.rejects(answer, Stale);
});

test("drop() makes every request begun so far stale; kinds do not interfere", async () => {
  const previews = new Latest();
  const downloads = new Latest();
  const p = previews.begin();
  const d = downloads.begin();
  previews.drop();
  await assert.rejects(p.answer(Promise.resolve(1)), Stale);
  assert.equal(await d.answer(Promise.resolve(2)), 2);
  assert.equal(await previews.begin().answer(Promise.resolve(3)), 3);
});
