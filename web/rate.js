// How fast an upload goes and how long it has left, from the bytes seen over the last seconds.

// Bytes per second over the samples of the last windowMs; a window keeps a stall from showing
// the speed of a minute ago, and a burst from showing a speed the link never holds.
export class Rate {
  constructor(windowMs = 5000) {
    this.windowMs = windowMs;
    this.samples = []; // [ms, bytes so far]
  }

  // done: the bytes sent so far at now (ms); a smaller count than before (a resume from the
  // server's offset) starts the measure again.
  add(now, done) {
    const last = this.samples[this.samples.length - 1];
    if (last && done < last[1]) this.samples = [];
    this.samples.push([now, done]);
    while (this.samples.length > 2 && now - this.samples[1][0] >= this.windowMs) this.samples.shift();
  }

  // null until two samples at least a quarter second apart.
  perSecond() {
    if (this.samples.length < 2) return null;
    const [t0, b0] = this.samples[0];
    const [t1, b1] = this.samples[this.samples.length - 1];
    if (t1 - t0 < 250) return null;
    return ((b1 - b0) * 1000) / (t1 - t0);
  }
}

// Seconds left for remaining bytes at perSecond, or null when it cannot be told (no speed yet,
// or a link standing still).
export function secondsLeft(remaining, perSecond) {
  if (remaining <= 0) return 0;
  if (!(perSecond > 0)) return null;
  return Math.ceil(remaining / perSecond);
}

// "45 s", "3 min 20 s", "2 h 5 min".
export function durationText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min" + (s % 60 ? " " + (s % 60) + " s" : "");
  const m = Math.floor(s / 60);
  return Math.floor(m / 60) + " h" + (m % 60 ? " " + (m % 60) + " min" : "");
}

// One line for an upload under way: "1.2 MB of 10.0 MB · 850.3 KB/s · 11 s left".
export function progressText(done, total, perSecond, bytes) {
  const parts = [bytes(done) + " of " + bytes(total)];
  if (perSecond !== null && done < total) {
    parts.push(bytes(perSecond) + "/s");
    const left = secondsLeft(total - done, perSecond);
    parts.push(left === null ? "time left unknown" : durationText(left) + " left");
  }
  return parts.join(" · ");
}
