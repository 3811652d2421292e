// The file browser of the relay: lists folders, previews text files and images, hands downloads
// to the browser. Everything the SFTP server names (files, folders, messages) is untrusted text:
// it goes into the page through textContent and into URLs through encodeURIComponent only.
//
// The address holds what is shown: "#~/docs?q=rep&preview=report.csv" is the folder docs inside
// the account's login folder, its names filtered by "rep", with report.csv in the preview;
// "#/srv/data" is an absolute path; "#~" (or no "#" at all) the login folder itself. So back,
// reload and bookmarks restore the folder, the filters and the preview.
//
// When the service signs download links (LINK_SECRET), no URL the page builds carries the key:
// downloads use signed, expiring links, and each file row can copy one to the clipboard. Without
// them, downloads carry the key in their query (?api_key=) as the only way a plain link can.
// Images are fetched with the key in a header and shown from a blob: URL either way.
"use strict";

(() => {
  const KEY_STORAGE = "vantorel.apiKey";
  // Images up to this size are fetched and shown; larger ones only offer their download.
  const IMAGE_LIMIT = 10 * 1024 * 1024;
  const IMAGE_TYPES = {
    png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp",
    avif: "image/avif", bmp: "image/bmp", ico: "image/x-icon", svg: "image/svg+xml",
  };
  // From this width on the preview sits beside the list; below it, it is a sheet over the page.
  const WIDE = window.matchMedia("(min-width: 1000px)");
  const $ = (id) => document.getElementById(id);

  const state = {
    key: sessionStorage.getItem(KEY_STORAGE) || "",
    path: "",         // the folder shown: "" is the login folder, "a/b" inside it, "/a/b" absolute
    ext: "",          // the service's extension filter
    q: "",            // the name filter, applied here to the loaded listing
    listing: null,    // the promise of the listing of path and ext; null: to be loaded
    files: [],        // the listing in the service's order
    sortKey: "",      // "" keeps the service's order
    sortDir: 1,
    loginDir: null,   // the login folder's absolute path, once known
    loginDirAsked: false,
    activePath: null, // the row that is the list's one Tab stop
    focusPath: null,  // after the next listing: the row to focus if it is there (the folder we came from)
    preview: "",      // the name of the file in the preview
    previewPath: "",
    previewSeq: 0,    // the newest preview request; older answers are dropped
    imageURL: "",     // the blob: URL of the image shown
    imageAbort: null,
    loadSeq: 0,       // the newest listing request; older answers are dropped
    links: null,      // does the service sign links? null: not known yet; asked until it answers
    download: null,   // the preview's download: { path, url, until } (until: ms of this clock)
    downloadSeq: 0,   // the newest download link asked for; older answers are dropped
    redispatched: false, // the page's own click on Download, once it has a fresh link
    linkBoxReturn: null, // the Copy link button that focus goes back to when the link field closes
    keyReturn: null,  // where focus goes back to when the key dialog is cancelled
    toastTimer: 0,
  };

  class AuthError extends Error {}

  // --- talking to the service -------------------------------------------------------------

  function apiURL(route, params) {
    const query = new URLSearchParams(params).toString();
    return "/api/sftp/" + route + (query ? "?" + query : "");
  }

  async function api(route, params) {
    return (await apiReply(route, params)).body;
  }

  // The reply's body and its response (for headers such as Date).
  async function apiReply(route, params) {
    const res = await fetch(apiURL(route, params), {
      headers: { "X-API-Key": state.key },
      cache: "no-store",
    });
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    if (res.status === 401) throw new AuthError((body && body.message) || "Wrong API key");
    if (!res.ok || !body || body.success === false) {
      const message = body && typeof body.message === "string" ? body.message : "HTTP " + res.status;
      throw new Error(message);
    }
    return { res, body };
  }

  // Whether the path is a folder: the download route refuses folders with 400 (the only 400 it
  // gives for a path that is not empty). The preview cannot tell: OpenSSH opens a folder and
  // reads nothing from it, other servers fail the open with their own words.
  async function isDirectory(path) {
    try {
      const res = await fetch(apiURL("download", { path }), {
        method: "HEAD",
        headers: { "X-API-Key": state.key },
        cache: "no-store",
      });
      return res.status === 400;
    } catch (e) {
      return false;
    }
  }

  // Only for a service without signed links: the key rides in the query of the link.
  function downloadURL(path) {
    return "/api/sftp/download?path=" + encodeURIComponent(path) + "&api_key=" + encodeURIComponent(state.key);
  }

  // --- signed links -----------------------------------------------------------------------

  // Asks once whether the service signs links: 200 yes, 404 no. Any other answer (a refused key,
  // a lost connection) leaves it unknown, and the next listing asks again.
  async function probeLinks() {
    if (state.links !== null) return state.links;
    try {
      const res = await fetch("/api/sftp/link?path=/", {
        headers: { "X-API-Key": state.key },
        cache: "no-store",
      });
      if (res.status === 200) state.links = true;
      else if (res.status === 404) state.links = false;
    } catch (e) {
      // unknown; asked again later
    }
    return state.links;
  }

  // A signed link for one file (or, with route "archive", a folder's archive): its URL on this
  // origin and until when (ms of this clock) it is safe to hand out. The lifetime is measured
  // against the service's own clock (its Date header), so a browser whose clock is off still
  // renews the link in time.
  async function signedLink(path, route) {
    const asked = Date.now();
    const { res, body } = await apiReply("link", route ? { path, route } : { path });
    const url = body.url;
    if (typeof url !== "string" || !url.startsWith("/") || url.startsWith("//")) {
      throw new Error("The service sent no usable link");
    }
    const expires = Number(body.expires) * 1000;
    const serverNow = Date.parse(res.headers.get("Date") || "");
    const lifetime = expires - (Number.isFinite(serverNow) ? serverNow : asked);
    // Renewed a little before it runs out: a quarter of its life, at most 30 seconds, early.
    const until = asked + lifetime - Math.min(30000, lifetime / 4);
    return { url, until, expires };
  }

  function timeText(ms) {
    return new Date(ms).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  }

  // --- the key ----------------------------------------------------------------------------

  function keyDialogOpen() {
    return !$("key-section").hidden;
  }

  // change: the key in use stays until a new one is accepted, and the dialog can be cancelled.
  function askForKey(message, change) {
    if (!change) {
      state.key = "";
      sessionStorage.removeItem(KEY_STORAGE);
    }
    if (!keyDialogOpen()) state.keyReturn = change ? document.activeElement : null;
    $("workspace").hidden = true;
    updateSheet();
    $("test-section").hidden = true;
    $("test-button").disabled = true;
    $("key-button").disabled = true;
    $("key-section").hidden = false;
    $("key-cancel").hidden = !state.key;
    const msg = $("key-message");
    msg.textContent = message || "";
    msg.classList.toggle("error", Boolean(message));
    const input = $("key-input");
    input.value = "";
    input.focus();
  }

  function showWorkspace() {
    $("key-section").hidden = true;
    $("workspace").hidden = false;
    $("test-button").disabled = false;
    $("key-button").disabled = false;
    updateSheet();
  }

  function cancelKey() {
    if (!state.key) return;
    const back = state.keyReturn;
    state.keyReturn = null;
    showWorkspace();
    if (back && document.contains(back) && !back.disabled) back.focus();
    else $("key-button").focus();
  }

  async function submitKey(event) {
    event.preventDefault();
    const key = $("key-input").value.trim();
    if (!key) return;
    const previous = state.key;
    state.key = key;
    $("key-submit").disabled = true;
    $("key-message").textContent = "Checking the key…";
    $("key-message").classList.remove("error");
    try {
      // A listing of the folder in the address checks the key and fills the page in one step.
      state.listing = null;
      const result = await route();
      if (result === "auth") {
        state.key = previous;
        $("key-cancel").hidden = !previous;
        $("key-message").textContent = "That key was refused (401). Enter the right one.";
        $("key-message").classList.add("error");
        $("key-input").select();
        return;
      }
      sessionStorage.setItem(KEY_STORAGE, key);
      state.keyReturn = null;
      showWorkspace();
      focusRow(state.activePath);
    } finally {
      $("key-submit").disabled = false;
    }
  }

  // --- the service's status ---------------------------------------------------------------

  async function loadHealth() {
    const el = $("health");
    try {
      const res = await fetch("/health", { cache: "no-store" });
      const h = await res.json();
      const server = (h.sftp_user ? h.sftp_user + "@" : "") + h.sftp_host + ":" + h.sftp_port;
      el.textContent = (h.service || "service") + " " + (h.version || "") + " · " + (h.status || "?") +
        " · SFTP " + server;
      el.classList.toggle("bad", h.status !== "running");
    } catch (e) {
      el.textContent = "The service does not answer: " + e.message;
      el.classList.add("bad");
    }
  }

  function learnLoginDir(dir) {
    if (typeof dir !== "string" || !dir.startsWith("/") || state.loginDir === dir) return;
    state.loginDir = dir;
    renderCrumbs();
    if (!isAbsolute(state.path)) renderRows(true); // the login folder may now have a parent
  }

  // The login folder's absolute path, for the path bar: the connection test reports it.
  async function askLoginDir() {
    if (state.loginDirAsked || state.loginDir !== null) return;
    state.loginDirAsked = true;
    try {
      learnLoginDir((await api("test", {})).current_dir);
    } catch (e) {
      state.loginDirAsked = false; // the path bar says "Login folder" meanwhile; asked again later
    }
  }

  async function testConnection() {
    const button = $("test-button");
    const section = $("test-section");
    const summary = $("test-summary");
    const details = $("test-details");
    button.disabled = true;
    section.hidden = false;
    summary.className = "summary";
    summary.textContent = "Testing…";
    details.replaceChildren();
    try {
      const r = await api("test", {});
      summary.textContent = r.message || "Connected";
      summary.classList.add("ok");
      const rows = [["Server", r.host + ":" + r.port], ["Login folder", r.current_dir],
        ["Entries", r.file_count], ["Time", r.duration_ms + " ms"]];
      for (const [label, value] of rows) {
        if (value === undefined || value === null) continue;
        const dt = document.createElement("dt");
        dt.textContent = label;
        const dd = document.createElement("dd");
        dd.textContent = String(value);
        details.append(dt, dd);
      }
      learnLoginDir(r.current_dir);
    } catch (e) {
      if (e instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      summary.textContent = "Failed: " + e.message;
      summary.classList.add("error");
    } finally {
      button.disabled = false;
    }
  }

  // --- paths ------------------------------------------------------------------------------

  const isAbsolute = (path) => path.startsWith("/");
  const segments = (path) => path.split("/").filter((s) => s !== "");

  function joinPath(dir, name) {
    if (dir === "") return name;
    return dir.endsWith("/") ? dir + name : dir + "/" + name;
  }

  // The folder above: from the login folder that is the absolute parent, once known.
  function parentOf(path) {
    const parts = segments(path);
    if (isAbsolute(path)) return parts.length ? "/" + parts.slice(0, -1).join("/") : null;
    if (parts.length) return parts.slice(0, -1).join("/");
    if (state.loginDir && state.loginDir !== "/") return parentOf(state.loginDir);
    return null;
  }

  // The absolute form of a path where the login folder is known: rows are matched on it.
  function absoluteOf(path) {
    if (isAbsolute(path) || state.loginDir === null) return path;
    return segments(path).reduce(joinPath, state.loginDir);
  }

  // --- the address ------------------------------------------------------------------------

  function readHash() {
    let h = location.hash.replace(/^#/, "");
    const r = { path: "", ext: "", q: "", preview: "" };
    const at = h.indexOf("?");
    if (at >= 0) {
      const params = new URLSearchParams(h.slice(at + 1));
      r.ext = params.get("ext") || "";
      r.q = params.get("q") || "";
      r.preview = params.get("preview") || "";
      h = h.slice(0, at);
    }
    const absolute = h.startsWith("/");
    try {
      const parts = segments(absolute ? h : h.replace(/^~/, "")).map(decodeURIComponent);
      r.path = absolute ? "/" + parts.join("/") : parts.join("/");
    } catch (e) {
      r.path = ""; // a mangled address: the login folder
    }
    return r;
  }

  // Path segments percent-encoded, so any name survives a bookmark.
  function hashFor(r) {
    const parts = segments(r.path).map(encodeURIComponent).join("/");
    const where = isAbsolute(r.path) ? "#/" + parts : "#~" + (parts ? "/" + parts : "");
    const params = new URLSearchParams();
    if (r.ext) params.set("ext", r.ext);
    if (r.q) params.set("q", r.q);
    if (r.preview) params.set("preview", r.preview);
    const query = params.toString();
    return query ? where + "?" + query : where;
  }

  function here(changes) {
    return Object.assign({ path: state.path, ext: state.ext, q: state.q.trim(), preview: state.preview }, changes);
  }

  // Shows r, as a new history entry (or in place of the current one).
  function navigate(r, replace) {
    const target = hashFor(r);
    if (target !== location.hash) history[replace ? "replaceState" : "pushState"](null, "", target);
    return route();
  }

  // Brings the page in line with the address: the listing when the folder or the extension
  // changed, the name filter, the preview. Returns "auth" when the key was refused.
  async function route() {
    if (!state.key) return "auth";
    const r = readHash();
    if (location.hash !== hashFor(r)) history.replaceState(null, "", hashFor(r)); // "/ui/" says "#~" too
    const newFolder = state.listing === null || r.path !== state.path || r.ext !== state.ext;
    if (state.q !== r.q) {
      state.q = r.q;
      if ($("name-input").value.trim() !== r.q) $("name-input").value = r.q;
      if (!newFolder) renderRows();
    }
    if (newFolder) {
      hidePreview();
      state.listing = loadListing(r);
    }
    const result = await state.listing;
    if (r.path !== state.path || r.ext !== state.ext) return "stale"; // a newer address took over
    if (result === "auth") {
      if (!keyDialogOpen()) askForKey("That key was refused (401). Enter the right one.");
      return result;
    }
    if (!keyDialogOpen()) showWorkspace();
    showPreviewFor(readHash().preview);
    return result;
  }

  // --- the listing ------------------------------------------------------------------------

  async function loadListing(r) {
    if (state.path !== r.path && state.focusPath === null) state.focusPath = absoluteOf(state.path);
    state.path = r.path;
    state.ext = r.ext;
    $("ext-input").value = r.ext;
    renderCrumbs();
    const seq = ++state.loadSeq;
    const status = $("status");
    status.className = "status";
    status.textContent = "Loading…";
    hideLinkBox();
    $("listing").setAttribute("aria-busy", "true");
    try {
      const params = { path: r.path };
      if (r.ext) params.ext = r.ext;
      const reply = await api("list", params);
      if (seq !== state.loadSeq) return "stale";
      if (state.links === null) {
        // The key works: ask once whether downloads can go through signed links, before the
        // rows are drawn, so that they show their Copy link buttons from the start.
        await probeLinks();
        if (seq !== state.loadSeq) return "stale";
      }
      // Confined to a shared folder, the login folder is "/" and the reply says so.
      if (r.path === "" && typeof reply.path === "string" && isAbsolute(reply.path)) state.loginDir = reply.path;
      state.files = Array.isArray(reply.files) ? reply.files : [];
      if (!keyDialogOpen()) showWorkspace();
      renderCrumbs();
      renderRows(false);
      focusAfterListing();
      if (!isAbsolute(r.path)) askLoginDir();
      return "ok";
    } catch (e) {
      if (seq !== state.loadSeq) return "stale";
      if (e instanceof AuthError) return "auth";
      if (!keyDialogOpen()) showWorkspace();
      state.files = [];
      state.focusPath = null;
      renderRows(false);
      status.textContent = e.message;
      status.classList.add("error");
      return "error";
    } finally {
      if (seq === state.loadSeq) $("listing").removeAttribute("aria-busy");
    }
  }

  function crumbItems(path) {
    const items = [];
    const absolute = (parts) => "/" + parts.join("/");
    if (isAbsolute(path)) {
      const parts = segments(path);
      items.push({ label: "/", path: "/" });
      parts.forEach((p, i) => items.push({ label: p, path: absolute(parts.slice(0, i + 1)) }));
    } else {
      if (state.loginDir !== null) {
        const base = segments(state.loginDir);
        items.push({ label: "/", path: base.length ? "/" : "" });
        base.forEach((p, i) => items.push({ label: p, path: i === base.length - 1 ? "" : absolute(base.slice(0, i + 1)) }));
      } else {
        items.push({ label: "Login folder", path: "" });
      }
      const rel = segments(path);
      rel.forEach((p, i) => items.push({ label: p, path: rel.slice(0, i + 1).join("/") }));
    }
    for (const item of items) item.home = item.path === "" || item.path === state.loginDir;
    return items;
  }

  function renderCrumbs() {
    const nav = $("crumbs");
    nav.replaceChildren();
    const items = crumbItems(state.path);
    items.forEach((item, i) => {
      if (i > 0) {
        const sep = document.createElement("span");
        sep.className = "sep";
        sep.setAttribute("aria-hidden", "true");
        sep.textContent = "›";
        nav.append(sep);
      }
      const current = i === items.length - 1;
      const el = document.createElement(current ? "span" : "a");
      el.className = "crumb" + (current ? " current" : "");
      if (current) el.setAttribute("aria-current", "location");
      else el.href = hashFor({ path: item.path, ext: state.ext });
      if (item.home) {
        const mark = document.createElement("span");
        mark.className = "home-mark";
        mark.setAttribute("aria-hidden", "true");
        mark.textContent = "⌂";
        el.title = "Your login folder";
        el.append(mark);
      }
      el.append(item.label);
      if (item.home && item.label !== "Login folder") {
        const hidden = document.createElement("span");
        hidden.className = "visually-hidden";
        hidden.textContent = " (login folder)";
        el.append(hidden);
      }
      nav.append(el);
    });
  }

  function sortedFiles() {
    const files = state.files.slice();
    if (!state.sortKey) return files;
    const key = state.sortKey;
    const dir = state.sortDir;
    const cmp = (a, b) => {
      if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1; // folders stay on top
      let d = 0;
      if (key === "size") d = (Number(a.size) || 0) - (Number(b.size) || 0);
      else if (key === "mtime") d = String(a.mtime || "").localeCompare(String(b.mtime || ""));
      else d = String(a.name).localeCompare(String(b.name), undefined, { numeric: true, sensitivity: "base" });
      return d * dir;
    };
    // Stable: ties keep the service's order.
    return files.map((f, i) => [f, i]).sort((x, y) => cmp(x[0], y[0]) || x[1] - y[1]).map((x) => x[0]);
  }

  function matchesName(f) {
    const q = state.q.trim().toLowerCase();
    return !q || String(f.name).toLowerCase().includes(q);
  }

  // keepFocus: the same folder drawn again (sorted, filtered): a row that had the focus keeps it.
  function renderRows(keepFocus = true) {
    const tbody = $("rows");
    const focused = keepFocus && tbody.contains(document.activeElement)
      ? document.activeElement.closest("tr").dataset.path : null;
    $("listing-caption").textContent = "Folder contents; activate a column header to sort" +
      (state.links === true ? "; on a file row, the Right arrow key reaches its Copy link button" : "");
    for (const th of document.querySelectorAll("#listing th[data-key]")) {
      const key = th.dataset.key;
      th.setAttribute("aria-sort", key === state.sortKey ? (state.sortDir > 0 ? "ascending" : "descending") : "none");
    }
    const rows = [];
    const parent = parentOf(state.path);
    if (parent !== null) rows.push(makeRow({ name: "..", path: parent, is_dir: true, mtime: "" }, true));
    const shown = sortedFiles().filter(matchesName);
    for (const f of shown) rows.push(makeRow(f, false));
    tbody.replaceChildren(...rows);
    markPreviewed();
    setActiveRow(rowFor(state.activePath) || firstRow());
    if (focused !== null) focusRow(rowFor(focused) ? focused : state.activePath);

    const status = $("status");
    if (status.classList.contains("error")) return;
    const n = state.files.length;
    const q = state.q.trim();
    if (n === 0) status.textContent = state.ext ? "Nothing matches ." + state.ext + " here." : "This folder is empty.";
    else if (q && shown.length === 0) status.textContent = "No name here contains “" + q + "”.";
    else if (q) status.textContent = shown.length + " of " + n + " entries contain “" + q + "”.";
    else status.textContent = n + (n === 1 ? " entry" : " entries") + (state.ext ? " (filter: ." + state.ext + ")" : "");
  }

  // A name with a chance to break after each ".", "_" and "-", so that a long one wraps there
  // rather than anywhere.
  function appendBreakable(el, text) {
    let start = 0;
    for (let i = 1; i < text.length - 1; i++) {
      const c = text[i];
      if (c === "." || c === "_" || c === "-") {
        el.append(text.slice(start, i + 1), document.createElement("wbr"));
        start = i + 1;
      }
    }
    el.append(text.slice(start));
  }

  function makeRow(f, isParent) {
    const tr = document.createElement("tr");
    tr.className = f.is_dir ? "dir" : "file";
    if (isParent) tr.classList.add("parent");
    tr.dataset.path = f.path;
    tr.dataset.name = f.name;

    const icon = document.createElement("td");
    icon.className = "col-icon";
    const glyph = document.createElement("span");
    glyph.className = "icon " + (f.is_dir ? "icon-dir" : "icon-file");
    glyph.setAttribute("aria-hidden", "true");
    icon.append(glyph);
    const kind = document.createElement("span");
    kind.className = "visually-hidden";
    kind.textContent = f.is_dir ? "Folder" : "File";
    icon.append(kind);

    const name = document.createElement("td");
    name.className = "col-name";
    // A real link: a folder's route, or the file's preview route in this folder. Only the row
    // in state.activePath is in the Tab order.
    const link = document.createElement("a");
    link.className = "name";
    link.tabIndex = -1;
    link.dir = "auto"; // a right-to-left name stays inside its own cell
    link.href = f.is_dir ? hashFor({ path: f.path, ext: state.ext })
      : hashFor(here({ preview: f.name }));
    if (isParent) {
      link.textContent = "..";
      link.setAttribute("aria-label", "Parent folder");
    } else {
      appendBreakable(link, String(f.name));
    }
    if (state.links === true && !f.is_dir) {
      // Out of the Tab order: the row is the Tab stop, the Right arrow key reaches the button.
      const copy = document.createElement("button");
      copy.type = "button";
      copy.className = "copy-link secondary small";
      copy.tabIndex = -1;
      copy.textContent = "Copy link";
      copy.setAttribute("aria-label", "Copy link to " + f.name);
      copy.addEventListener("click", () => copyLink(f, copy));
      const line = document.createElement("div");
      line.className = "name-line";
      line.append(link, copy);
      name.append(line);
    } else {
      name.append(link);
    }

    const size = document.createElement("td");
    size.className = "col-size";
    size.textContent = f.is_dir ? "" : (f.size_human || String(f.size));

    // Date and time each kept whole: a narrow column puts the time on a second line.
    const mtime = document.createElement("td");
    mtime.className = "col-mtime";
    const stamp = String(f.mtime || "");
    const space = stamp.indexOf(" ");
    for (const part of space > 0 ? [stamp.slice(0, space), stamp.slice(space + 1)] : [stamp]) {
      if (!part) continue;
      const span = document.createElement("span");
      span.textContent = part;
      if (mtime.childNodes.length) mtime.append(" ");
      mtime.append(span);
    }

    tr.append(icon, name, size, mtime);
    tr.addEventListener("click", (e) => {
      if (e.target.closest("a, button")) return; // the link and the button act on their own
      link.focus();
      link.click();
    });
    return tr;
  }

  // --- moving through the list ------------------------------------------------------------

  const rowLinks = () => Array.from($("rows").querySelectorAll("a.name"));

  function rowFor(path) {
    if (path === null) return null;
    return Array.from($("rows").rows).find((tr) => tr.dataset.path === path) || null;
  }

  // The first entry of the folder (past the parent's row), or the parent's row when it is empty.
  function firstRow() {
    const rows = Array.from($("rows").rows);
    return rows.find((tr) => !tr.classList.contains("parent")) || rows[0] || null;
  }

  function setActiveRow(tr) {
    for (const a of rowLinks()) a.tabIndex = -1;
    state.activePath = tr ? tr.dataset.path : null;
    if (tr) tr.querySelector("a.name").tabIndex = 0;
  }

  function focusRow(path) {
    const tr = rowFor(path);
    if (!tr) return false;
    setActiveRow(tr);
    tr.querySelector("a.name").focus();
    return true;
  }

  // After a folder opens, focus goes to the row of the folder we came from if it is listed (so
  // Backspace and back return to it), else to the first row; unless the focus is somewhere on
  // purpose, such as the filter fields.
  function focusAfterListing() {
    const came = state.focusPath;
    state.focusPath = null;
    const target = Array.from($("rows").rows).find((tr) => came !== null && absoluteOf(tr.dataset.path) === came &&
      !tr.classList.contains("parent")) || firstRow();
    setActiveRow(target);
    const ae = document.activeElement;
    if (target && keyDialogOpen() === false && (!ae || ae === document.body)) target.querySelector("a.name").focus();
  }

  function goParent() {
    const parent = parentOf(state.path);
    if (parent === null) return;
    state.focusPath = absoluteOf(state.path);
    navigate({ path: parent, ext: state.ext });
  }

  function listKey(e) {
    const link = e.target.closest("a.name");
    const copy = e.target.closest(".copy-link");
    if ((e.key === "Backspace" && !e.altKey && !e.ctrlKey && !e.metaKey) ||
        (e.key === "ArrowUp" && e.altKey)) {
      e.preventDefault();
      goParent(); // the parent's listing puts the focus on the row of this folder
      return;
    }
    if (copy) {
      // Enter and Space stay the button's own.
      if (e.key === "ArrowLeft" || e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation(); // Escape here leaves the button, not the preview
        copy.closest("tr").querySelector("a.name").focus();
      }
      return;
    }
    if (!link) return;
    const links = rowLinks();
    const at = links.indexOf(link);
    let to = null;
    if (e.key === "ArrowDown") to = links[at + 1];
    else if (e.key === "ArrowUp") to = links[at - 1];
    else if (e.key === "Home") to = links[0];
    else if (e.key === "End") to = links[links.length - 1];
    else if (e.key === "ArrowRight") to = link.closest("tr").querySelector(".copy-link");
    else if (e.key === " ") {
      e.preventDefault();
      link.click();
      return;
    } else {
      return; // Enter follows the link
    }
    e.preventDefault();
    if (to) to.focus();
  }

  function sortBy(key) {
    if (state.sortKey === key) {
      if (state.sortDir > 0) state.sortDir = -1;
      else state.sortKey = ""; // third click: back to the service's order
    } else {
      state.sortKey = key;
      state.sortDir = 1;
    }
    renderRows();
  }

  // --- copying a link ---------------------------------------------------------------------

  async function copyLink(f, button) {
    if (button.getAttribute("aria-busy") === "true") return;
    button.setAttribute("aria-busy", "true");
    try {
      const link = await signedLink(f.path);
      const absolute = location.origin + link.url;
      let copied = false;
      if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
        try {
          await navigator.clipboard.writeText(absolute);
          copied = true;
        } catch (e) {
          copied = false; // refused (no permission, page not focused): shown for copying by hand
        }
      }
      if (copied) {
        hideLinkBox();
        toast("Link copied: " + f.name + " (valid until " + timeText(link.expires) + ")");
      } else {
        showLinkBox(f, absolute, link.expires, button);
      }
    } catch (e) {
      if (e instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      toast("No link for " + f.name + ": " + e.message, true);
    } finally {
      button.removeAttribute("aria-busy");
    }
  }

  // Where the clipboard cannot be written (no permission, or a page not served over HTTPS), the
  // link is shown selected in a read-only field for copying by hand.
  function showLinkBox(f, absolute, expires, button) {
    const box = $("link-box");
    $("link-label").textContent = "Link to " + f.name;
    $("link-note").textContent = "Copy it by hand (Ctrl+C or ⌘C). It downloads the file without the key until " +
      timeText(expires) + ".";
    const out = $("link-output");
    out.value = absolute;
    toast(""); // an earlier "Link copied" would now mislead
    state.linkBoxReturn = button;
    box.hidden = false;
    out.focus();
    out.select();
  }

  function hideLinkBox() {
    const box = $("link-box");
    if (box.hidden) return;
    box.hidden = true;
    $("link-output").value = "";
    const back = state.linkBoxReturn;
    state.linkBoxReturn = null;
    if (back && box.contains(document.activeElement)) back.focus();
  }

  // A short message at the bottom of the window, read out by screen readers.
  function toast(message, isError) {
    const el = $("toast");
    el.textContent = message;
    el.classList.toggle("error", Boolean(isError));
    clearTimeout(state.toastTimer);
    if (message) state.toastTimer = setTimeout(() => { el.textContent = ""; }, 4000);
  }

  // --- the preview ------------------------------------------------------------------------

  function extensionOf(name) {
    const dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  }

  // A text whose first lines hold a NUL, or of whose characters a third or more stand for bytes
  // that are no UTF-8 (U+FFFD), is no text to show.
  function looksBinary(text) {
    if (text.includes("\u0000")) return true;
    let replaced = 0;
    let total = 0;
    for (const ch of text) {
      if (ch === "\n" || ch === "\r" || ch === "\t" || ch === " ") continue;
      total++;
      if (ch === "\ufffd") replaced++;
    }
    return total > 0 && replaced * 3 >= total;
  }

  // Shown by the address: a folder's name opens that folder instead.
  function showPreviewFor(name) {
    if (!name) {
      hidePreview();
      return;
    }
    if (state.preview === name && !$("preview").hidden) return;
    const f = state.files.find((x) => x.name === name);
    if (f && f.is_dir) {
      openAsFolder(f.path);
      return;
    }
    openPreview(f || { name, path: joinPath(state.path, name), is_dir: false, size: null });
  }

  // A preview that turned out to be a folder (a link to one): the folder opens, in place of the
  // preview's history entry.
  function openAsFolder(path) {
    hidePreview();
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    navigate({ path, ext: state.ext }, true);
  }

  function openPreview(f) {
    stopPreview();
    state.preview = f.name;
    state.previewPath = f.path;
    $("preview").hidden = false;
    $("preview-empty").hidden = true;
    $("preview-name").textContent = f.name;
    $("download-link").setAttribute("aria-label", "Download " + f.name);
    markPreviewed();
    updateSheet();
    // A failure here shows when Download is clicked, which asks again.
    prepareDownload(f.path).catch(() => {});
    const type = IMAGE_TYPES[extensionOf(String(f.name))];
    if (type && Number(f.size) > IMAGE_LIMIT) showNotice(f, tooLarge(Number(f.size)));
    else if (type) loadImage(f, type);
    else loadText(f);
    // As a sheet the preview covers the list: the focus moves into it.
    if (!WIDE.matches) $("preview-name").focus();
  }

  // The preview's parts: "text", "image", "notice", or none while it loads or after a failure.
  function previewMode(mode) {
    $("lines-field").hidden = mode !== "text";
    $("preview-text").hidden = mode !== "text";
    $("preview-image-box").hidden = mode !== "image";
    $("preview-notice").hidden = mode !== "notice";
  }

  function setMeta(text, isError) {
    const meta = $("preview-meta");
    meta.className = "summary" + (isError ? " error" : "");
    meta.textContent = text;
  }

  function sizeText(bytes) {
    return Number(bytes).toLocaleString("en-US") + (Number(bytes) === 1 ? " byte" : " bytes");
  }

  const tooLarge = (size) => "Image too large to preview, " + sizeText(size) + " (the limit is 10 MiB)";

  // In place of a preview: what the file is, and its download.
  function showNotice(f, text) {
    state.previewSeq++;
    previewMode("notice");
    $("preview-notice").textContent = text;
    setMeta("No preview · download it to open it · " + f.path);
  }

  async function loadText(f) {
    const seq = ++state.previewSeq;
    const pre = $("preview-text");
    previewMode("");
    setMeta("Loading…");
    pre.textContent = "";
    try {
      const r = await api("content", { path: f.path, lines: $("lines-select").value });
      if (seq !== state.previewSeq) return;
      // OpenSSH opens a folder and reads nothing: no line from something that has a size.
      if (r.lines_read === 0 && Number(r.size) > 0 && await isDirectory(f.path)) {
        if (seq === state.previewSeq) openAsFolder(f.path);
        return;
      }
      if (seq !== state.previewSeq) return;
      const content = String(r.content);
      if (looksBinary(content)) {
        showNotice(f, "Binary file, " + sizeText(r.size));
        return;
      }
      previewMode("text");
      setMeta((r.size_human || r.size + " B") + " · first " + r.lines_read +
        (r.lines_read === 1 ? " line" : " lines") + (r.truncated ? " (cut short)" : "") + " · " + r.path);
      pre.textContent = content === "" ? "(empty)" : content; // the service joins the lines with line feeds
      pre.classList.toggle("empty", content === "");
    } catch (e) {
      if (seq !== state.previewSeq) return;
      if (e instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      if (await isDirectory(f.path)) {
        if (seq === state.previewSeq) openAsFolder(f.path);
        return;
      }
      if (seq !== state.previewSeq) return;
      previewMode("");
      setMeta(e.message, true);
    }
  }

  // The image is fetched with the key in a header (no URL carries it) and shown from a blob:
  // URL typed by its extension (an SVG shows only as an image: its scripts never run).
  async function loadImage(f, type) {
    const seq = ++state.previewSeq;
    const controller = new AbortController();
    state.imageAbort = controller;
    previewMode("");
    setMeta("Loading…");
    try {
      const res = await fetch(apiURL("download", { path: f.path }), {
        headers: { "X-API-Key": state.key },
        cache: "no-store",
        signal: controller.signal,
      });
      if (seq !== state.previewSeq) return;
      if (!res.ok) {
        let body = null;
        try {
          body = await res.json();
        } catch (e) {
          body = null;
        }
        if (res.status === 401) throw new AuthError("Wrong API key");
        if (res.status === 400) { // "Target path is a directory, not a file."
          openAsFolder(f.path);
          return;
        }
        throw new Error(body && typeof body.message === "string" ? body.message : "HTTP " + res.status);
      }
      const size = Number(res.headers.get("X-File-Size") || res.headers.get("Content-Length"));
      if (size > IMAGE_LIMIT) {
        controller.abort();
        showNotice(f, tooLarge(size));
        return;
      }
      const blob = await res.blob();
      if (seq !== state.previewSeq) return;
      const url = URL.createObjectURL(new Blob([blob], { type }));
      state.imageURL = url;
      const img = $("preview-image");
      img.alt = f.name;
      img.src = url;
      try {
        await img.decode();
      } catch (e) {
        if (seq === state.previewSeq) showNotice(f, "Not an image this browser can show, " + sizeText(blob.size));
        return;
      }
      if (seq !== state.previewSeq) return;
      previewMode("image");
      setMeta(sizeText(blob.size) + " · " + img.naturalWidth + " × " + img.naturalHeight + " px · " + f.path);
    } catch (e) {
      if (seq !== state.previewSeq || e.name === "AbortError") return;
      if (e instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      previewMode("");
      setMeta(e.message, true);
    }
  }

  // Ends whatever the preview was loading and lets go of its image.
  function stopPreview() {
    state.previewSeq++;
    if (state.imageAbort) state.imageAbort.abort();
    state.imageAbort = null;
    const img = $("preview-image");
    img.removeAttribute("src");
    if (state.imageURL) URL.revokeObjectURL(state.imageURL);
    state.imageURL = "";
  }

  function hidePreview() {
    if (!state.preview && $("preview").hidden) return;
    const hadFocus = $("preview").contains(document.activeElement);
    const name = state.preview;
    stopPreview();
    state.downloadSeq++;
    state.download = null;
    $("download-link").href = "#";
    state.preview = "";
    state.previewPath = "";
    $("preview").hidden = true;
    $("preview-empty").hidden = false;
    markPreviewed();
    updateSheet();
    if (hadFocus) {
      const tr = Array.from($("rows").rows).find((row) => row.dataset.name === name && !row.classList.contains("parent"));
      focusRow(tr ? tr.dataset.path : state.activePath);
    }
  }

  // The Close button and Escape: the address without the preview, as a new history entry, so
  // that back shows the preview again.
  function closePreview() {
    if (!state.preview) return;
    navigate(here({ preview: "" })); // a focus inside the preview goes back to the file's row
  }

  function markPreviewed() {
    for (const tr of $("rows").rows) {
      const on = Boolean(state.preview) && tr.dataset.name === state.preview && !tr.classList.contains("parent");
      tr.classList.toggle("previewed", on);
      const link = tr.querySelector("a.name");
      if (on) link.setAttribute("aria-current", "true");
      else link.removeAttribute("aria-current");
    }
  }

  // Narrow: the open preview is a sheet over the page, and the page under it takes no focus.
  function updateSheet() {
    const sheet = !WIDE.matches && !$("preview").hidden && !$("workspace").hidden;
    document.body.classList.toggle("sheet-open", sheet);
    for (const id of ["browser", "test-section"]) $(id).inert = sheet;
    document.querySelector("header.top").inert = sheet;
  }

  // The URL the preview's download link points at: a signed link when the service signs them
  // (fetched now, so a plain click, a middle click or "copy link address" all work), the key in
  // the query otherwise. Until it is known the link points nowhere ("#"); a click then waits.
  async function prepareDownload(path) {
    const seq = ++state.downloadSeq;
    const link = $("download-link");
    state.download = null;
    link.href = "#";
    const on = await probeLinks();
    if (seq !== state.downloadSeq) return null;
    if (on === null) throw new Error("The service did not say whether it signs links");
    const target = on ? await signedLink(path) : { url: downloadURL(path), until: Infinity };
    if (seq !== state.downloadSeq) return null;
    state.download = { path, url: target.url, until: target.until };
    link.href = target.url;
    return state.download;
  }

  // A click on Download with no link yet, or one about to expire, gets a fresh one first and
  // then starts the download itself.
  async function downloadClick(e) {
    const d = state.download;
    if (state.redispatched) {
      state.redispatched = false; // the click below, on a link just made: the browser downloads
      return;
    }
    if (d && d.path === state.previewPath && Date.now() < d.until) return; // the browser downloads
    e.preventDefault();
    const path = state.previewPath;
    try {
      const fresh = await prepareDownload(path);
      if (fresh && fresh.path === state.previewPath) {
        state.redispatched = true;
        $("download-link").click();
      }
    } catch (err) {
      if (err instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      toast("No download link: " + err.message, true);
    }
  }

  // The current folder as one zip, handed to the browser's downloads: through a signed link when
  // the service signs them, else with the key in the query, as file downloads are. The folder goes
  // by its full path where it is known, so that the login folder's zip carries its name.
  async function downloadFolder() {
    const button = $("archive-button");
    button.disabled = true;
    try {
      const path = absoluteOf(state.path);
      const on = await probeLinks();
      if (on === null) throw new Error("The service did not say whether it signs links");
      const url = on
        ? (await signedLink(path, "archive")).url + "&format=zip"
        : "/api/sftp/archive?path=" + encodeURIComponent(path) + "&format=zip&api_key=" +
          encodeURIComponent(state.key);
      const a = document.createElement("a");
      a.href = url;
      a.download = "";
      a.click();
    } catch (e) {
      if (e instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      toast("No archive link: " + e.message, true);
    } finally {
      button.disabled = false;
    }
  }

  // --- wiring -----------------------------------------------------------------------------

  function onEscape(e) {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    if (keyDialogOpen()) {
      if (state.key) {
        e.preventDefault();
        cancelKey();
      }
      return;
    }
    if (e.target.id === "name-input" && e.target.value) return; // the search field clears first
    if (state.preview) {
      e.preventDefault();
      closePreview();
    }
  }

  function init() {
    $("key-form").addEventListener("submit", submitKey);
    $("key-cancel").addEventListener("click", cancelKey);
    $("key-button").addEventListener("click", () => askForKey("", true));
    $("test-button").addEventListener("click", testConnection);
    $("test-close").addEventListener("click", () => { $("test-section").hidden = true; });
    $("preview-close").addEventListener("click", closePreview);
    $("lines-select").addEventListener("change", () => {
      const f = state.files.find((x) => x.name === state.preview);
      if (state.preview) loadText(f || { name: state.preview, path: state.previewPath });
    });
    $("download-link").addEventListener("click", downloadClick);
    $("link-close").addEventListener("click", hideLinkBox);
    $("link-output").addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault(); // closes the field, not the preview
      hideLinkBox();
    });
    $("filter-form").addEventListener("submit", (e) => {
      e.preventDefault();
      navigate({ path: state.path, ext: $("ext-input").value.trim().replace(/^\./, ""), q: state.q.trim() });
    });
    $("ext-clear").addEventListener("click", () => navigate({ path: state.path, ext: "", q: state.q.trim() }));
    $("archive-button").addEventListener("click", downloadFolder);
    // The name filter narrows the loaded listing as it is typed; the address follows in place.
    $("name-input").addEventListener("input", () => {
      state.q = $("name-input").value;
      history.replaceState(null, "", hashFor(here({})));
      renderRows();
    });
    for (const b of document.querySelectorAll("button.sort")) {
      b.addEventListener("click", () => sortBy(b.dataset.key));
    }
    $("rows").addEventListener("keydown", listKey);
    $("rows").addEventListener("focusin", (e) => {
      const tr = e.target.closest("tr");
      if (tr) setActiveRow(tr);
    });
    document.addEventListener("keydown", onEscape);
    // A window narrowed under an open preview: the preview becomes the sheet and takes the focus.
    WIDE.addEventListener("change", () => {
      updateSheet();
      if (document.body.classList.contains("sheet-open") && !$("preview").contains(document.activeElement)) {
        $("preview-name").focus();
      }
    });
    // Links, back and forward change the address; route() does only what changed.
    window.addEventListener("hashchange", () => { route(); });

    loadHealth();
    if (state.key) route();
    else askForKey("");
  }

  init();
})();
