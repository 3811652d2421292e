// Type-ahead in the list: letters typed in quick succession name the entry to go to. A single
// letter (typed anew, or the same one again) moves on to the next name that starts with it, so
// that pressing "m" walks through the names with an m.

// The index of the next of count names (nameAt(i) in lower case, in the order shown) after
// from that starts with typed, going round to the top; -1 when none does. again: the same
// letter typed anew, so the search starts past from; else it starts at from (the name in focus
// stays while it still matches what is typed).
export function nextMatch(count, nameAt, from, typed, again) {
  const prefix = typed.toLowerCase();
  if (!prefix || count <= 0) return -1;
  const start = Math.max(0, from) + (again ? 1 : 0);
  for (let k = 0; k < count; k++) {
    const i = (start + k) % count;
    if (nameAt(i).startsWith(prefix)) return i;
  }
  return -1;
}

// What has been typed: keys within pause ms of each other add up; a new word starts after it.
// now() is injected for tests. Returns { typed, again } for each key, for nextMatch.
export function createTypeahead(pause = 700, now = () => Date.now()) {
  let typed = "";
  let last = -Infinity;
  return {
    key(ch) {
      const t = now();
      if (t - last > pause) typed = "";
      last = t;
      const c = ch.toLowerCase();
      // "aaa" is the letter a pressed three times: each goes to the next name with an a.
      typed = [...typed].every((x) => x === c) ? c : typed + c;
      return { typed, again: typed.length === 1 };
    },
    reset() {
      typed = "";
      last = -Infinity;
    },
  };
}
