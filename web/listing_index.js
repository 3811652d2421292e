// A listing made ready for quick filtering and sorting: every key is worked out once per
// listing (names in lower case at once, sort keys on the first sort by them), and every order
// once per column; the other direction of a column is read off the one computed.

// Folders first, then by the key; ties keep the service's order (its index).
export function createListingIndex(files) {
  const n = files.length;
  const lower = new Array(n);
  const isDir = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    lower[i] = String(files[i].name).toLowerCase();
    isDir[i] = files[i].is_dir ? 1 : 0;
  }
  const ascending = new Map(); // key -> Int32Array of indices, ascending
  const keysOf = {
    name: () => lower.map(naturalKey),
    size: () => Float64Array.from(files, (f) => Number(f.size) || 0),
    mtime: () => files.map((f) => String(f.mtime || "")),
  };

  function sortedAscending(key) {
    let order = ascending.get(key);
    if (order) return order;
    const k = keysOf[key]();
    order = Int32Array.from({ length: n }, (_, i) => i);
    order.sort((a, b) => (isDir[b] - isDir[a]) || (k[a] < k[b] ? -1 : k[a] > k[b] ? 1 : a - b));
    ascending.set(key, { order, keys: k });
    return ascending.get(key);
  }

  // Descending: the ascending order's runs of equal keys in reverse, each run in the service's
  // order, folders still first.
  function descending({ order, keys }) {
    const out = new Int32Array(n);
    let at = 0;
    const folders = countFolders(order);
    for (const [lo, hi] of [[0, folders], [folders, n]]) {
      let end = hi;
      while (end > lo) {
        let start = end - 1;
        while (start > lo && keys[order[start - 1]] === keys[order[end - 1]]) start--;
        for (let j = start; j < end; j++) out[at++] = order[j];
        end = start;
      }
    }
    return out;
  }

  const countFolders = (order) => {
    let c = 0;
    while (c < n && isDir[order[c]]) c++;
    return c;
  };

  const serviceOrder = Int32Array.from({ length: n }, (_, i) => i);
  const cache = new Map(); // "name:1" -> order

  return {
    files,
    lower,
    // The indices of files in the order sort ({ key, dir }) asks for; key "" is the service's.
    order(sort) {
      if (!sort.key || !(sort.key in keysOf)) return serviceOrder;
      const id = sort.key + ":" + sort.dir;
      let order = cache.get(id);
      if (!order) {
        const asc = sortedAscending(sort.key);
        order = sort.dir > 0 ? asc.order : descending(asc);
        cache.set(id, order);
      }
      return order;
    },
    // Those of order whose names contain q, in any case; nothing in q is a pattern.
    filter(order, q) {
      const needle = q.trim().toLowerCase();
      if (!needle) return order;
      const out = [];
      for (let j = 0; j < order.length; j++) if (lower[order[j]].includes(needle)) out.push(order[j]);
      return out;
    },
  };
}

// A name's key for the natural order: case and accents left out, a run of digits compared as a
// number (more digits, larger; leading zeros left out), digits before letters.
export function naturalKey(lowerName) {
  // Plain ASCII needs no decomposition: most names are, and this keeps the first sort quick.
  const plain = /^[\x00-\x7f]*$/.test(lowerName) ? lowerName
    : lowerName.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
  return plain.replace(/\d+/g, (digits) => {
    const number = digits.replace(/^0+(?=\d)/, "");
    return "0" + String.fromCharCode(0x41 + Math.min(number.length, 0xffff - 0x41)) + number;
  });
}
