// The file browser of the relay: lists folders, previews text files, hands downloads to the
// browser. Everything the SFTP server names (files, folders, messages) is untrusted text: it goes
// into the page through textContent and into URLs through encodeURIComponent only.
//
// When the service signs download links (LINK_SECRET), no URL the page builds carries the key:
// downloads use signed, expiring links, and each file row can copy one to the clipboard. Without
// them, downloads carry the key in their query (?api_key=) as the only way a plain link can.
"use strict";

(() => {
  const KEY_STORAGE = "vantorel.apiKey";
  const $ = (id) => document.getElementById(id);

  const state = {
    key: sessionStorage.getItem(KEY_STORAGE) || "",
    path: "/",
    ext: "",
    files: [],        // the listing in the service's order
    sortKey: "",      // "" keeps the service's order
    sortDir: 1,
    previewPath: "",
    loadSeq: 0,       // the newest listing request; older answers are dropped
    previewSeq: 0,
    links: null,      // does the service sign links? null: not known yet; asked until it answers
    download: null,   // the preview's download: { path, url, until } (until: ms of this clock)
    downloadSeq: 0,   // the newest download link asked for; older answers are dropped
    redispatched: false, // the page's own click on Download, once it has a fresh link
    linkBoxReturn: null, // the Copy link button that focus goes back to when the link field closes
    toastTimer: 0,
  };

  class AuthError extends Error {}

  // --- talking to the service -------------------------------------------------------------

  async function api(route, params) {
    return (await apiReply(route, params)).body;
  }

  // The reply's body and its response (for headers such as Date).
  async function apiReply(route, params) {
    const query = new URLSearchParams(params).toString();
    const res = await fetch("/api/sftp/" + route + (query ? "?" + query : ""), {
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

  function askForKey(message) {
    state.key = "";
    sessionStorage.removeItem(KEY_STORAGE);
    $("browser").hidden = true;
    $("preview").hidden = true;
    $("test-section").hidden = true;
    $("test-button").disabled = true;
    $("key-button").disabled = true;
    $("key-section").hidden = false;
    const msg = $("key-message");
    msg.textContent = message || "";
    msg.classList.toggle("error", Boolean(message));
    const input = $("key-input");
    input.value = "";
    input.focus();
  }

  function keyAccepted() {
    $("key-section").hidden = true;
    $("browser").hidden = false;
    $("test-button").disabled = false;
    $("key-button").disabled = false;
  }

  async function submitKey(event) {
    event.preventDefault();
    const key = $("key-input").value.trim();
    if (!key) return;
    state.key = key;
    $("key-submit").disabled = true;
    $("key-message").textContent = "Checking the key…";
    $("key-message").classList.remove("error");
    try {
      // A listing of the current folder checks the key and fills the page in one step.
      const ok = await loadListing();
      if (ok) sessionStorage.setItem(KEY_STORAGE, key);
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
      const rows = [["Server", r.host + ":" + r.port], ["Current folder", r.current_dir],
        ["Entries", r.file_count], ["Time", r.duration_ms + " ms"]];
      for (const [label, value] of rows) {
        if (value === undefined || value === null) continue;
        const dt = document.createElement("dt");
        dt.textContent = label;
        const dd = document.createElement("dd");
        dd.textContent = String(value);
        details.append(dt, dd);
      }
    } catch (e) {
      if (e instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      summary.textContent = "Failed: " + e.message;
      summary.classList.add("error");
    } finally {
      button.disabled = false;
    }
  }

  // --- location: the folder and the filter live in the hash -------------------------------

  // "#/a/b%20c?ext=csv": path segments percent-encoded, so any name survives a bookmark.
  function readHash() {
    let h = location.hash.replace(/^#/, "");
    let ext = "";
    const q = h.indexOf("?");
    if (q >= 0) {
      ext = new URLSearchParams(h.slice(q + 1)).get("ext") || "";
      h = h.slice(0, q);
    }
    let path = "/";
    try {
      const parts = h.split("/").filter((s) => s !== "").map(decodeURIComponent);
      path = "/" + parts.join("/");
    } catch (e) {
      path = "/";
    }
    return { path, ext };
  }

  function hashFor(path, ext) {
    const parts = path.split("/").filter((s) => s !== "").map(encodeURIComponent);
    return "#/" + parts.join("/") + (ext ? "?ext=" + encodeURIComponent(ext) : "");
  }

  function go(path, ext) {
    const target = hashFor(path, ext);
    if (location.hash === target) loadListing();
    else location.hash = target; // hashchange loads it, and the back button returns
  }

  // --- the listing ------------------------------------------------------------------------

  async function loadListing() {
    const { path, ext } = readHash();
    state.path = path;
    state.ext = ext;
    $("ext-input").value = ext;
    renderCrumbs();
    const seq = ++state.loadSeq;
    const status = $("status");
    status.className = "status";
    status.textContent = "Loading…";
    hideLinkBox();
    $("listing").setAttribute("aria-busy", "true");
    try {
      const params = { path };
      if (ext) params.ext = ext;
      const r = await api("list", params);
      if (seq !== state.loadSeq) return false;
      if (state.links === null) {
        // The key works: ask once whether downloads can go through signed links, before the
        // rows are drawn, so that they show their Copy link buttons from the start.
        await probeLinks();
        if (seq !== state.loadSeq) return false;
      }
      keyAccepted();
      state.files = Array.isArray(r.files) ? r.files : [];
      renderRows();
      const n = state.files.length;
      status.textContent = n === 0 ? (ext ? "Nothing matches ." + ext + " here." : "This folder is empty.")
        : n + (n === 1 ? " entry" : " entries") + (ext ? " (filter: ." + ext + ")" : "");
      return true;
    } catch (e) {
      if (seq !== state.loadSeq) return false;
      if (e instanceof AuthError) {
        askForKey(state.key ? "That key was refused (401). Enter the right one." : "");
        return false;
      }
      keyAccepted();
      state.files = [];
      renderRows();
      status.textContent = e.message;
      status.classList.add("error");
      return false;
    } finally {
      if (seq === state.loadSeq) $("listing").removeAttribute("aria-busy");
    }
  }

  function renderCrumbs() {
    const nav = $("crumbs");
    nav.replaceChildren();
    const parts = state.path.split("/").filter((s) => s !== "");
    const add = (label, path, current) => {
      if (current) {
        const span = document.createElement("span");
        span.className = "crumb current";
        span.setAttribute("aria-current", "location");
        span.textContent = label;
        nav.append(span);
      } else {
        const a = document.createElement("a");
        a.className = "crumb";
        a.href = hashFor(path, state.ext);
        a.textContent = label;
        nav.append(a);
      }
    };
    add("/ (root)", "/", parts.length === 0);
    let acc = "";
    parts.forEach((part, i) => {
      const sep = document.createElement("span");
      sep.className = "sep";
      sep.setAttribute("aria-hidden", "true");
      sep.textContent = "›";
      nav.append(sep);
      acc += "/" + part;
      add(part, acc, i === parts.length - 1);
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

  function renderRows() {
    const tbody = $("rows");
    tbody.replaceChildren();
    $("listing-caption").textContent = "Folder contents; activate a column header to sort" +
      (state.links === true ? "; on a file row, the Right arrow key reaches its Copy link button" : "");
    for (const th of document.querySelectorAll("#listing th[data-key]")) {
      const key = th.dataset.key;
      th.setAttribute("aria-sort", key === state.sortKey ? (state.sortDir > 0 ? "ascending" : "descending") : "none");
    }
    if (state.path !== "/") {
      const parent = state.path.replace(/\/[^/]*$/, "") || "/";
      tbody.append(makeRow({ name: "..", path: parent, is_dir: true, size_human: "", mtime: "" }, true));
    }
    for (const f of sortedFiles()) tbody.append(makeRow(f, false));
  }

  function makeRow(f, isParent) {
    const tr = document.createElement("tr");
    tr.tabIndex = 0;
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
    const label = document.createElement("span");
    label.className = "name";
    label.dir = "auto"; // a right-to-left name stays inside its own cell
    label.textContent = isParent ? ".. (up)" : f.name;
    if (state.links === true && !f.is_dir) {
      // Out of the Tab order: the row is the Tab stop, the Right arrow key reaches the button.
      const copy = document.createElement("button");
      copy.type = "button";
      copy.className = "copy-link secondary small";
      copy.tabIndex = -1;
      copy.textContent = "Copy link";
      copy.setAttribute("aria-label", "Copy link to " + f.name);
      copy.addEventListener("click", (e) => {
        e.stopPropagation(); // the row's own click opens the preview
        copyLink(f, copy);
      });
      const line = document.createElement("div");
      line.className = "name-line";
      line.append(label, copy);
      name.append(line);
    } else {
      name.append(label);
    }

    const size = document.createElement("td");
    size.className = "col-size";
    size.textContent = f.is_dir ? "" : (f.size_human || String(f.size));

    const mtime = document.createElement("td");
    mtime.className = "col-mtime";
    mtime.textContent = f.mtime || "";

    tr.append(icon, name, size, mtime);
    tr.addEventListener("click", () => openEntry(f));
    tr.addEventListener("keydown", (e) => rowKey(e, tr, f));
    return tr;
  }

  function rowKey(e, tr, f) {
    if (e.target !== tr) {
      // A key on the row's Copy link button: Enter and Space stay the button's own.
      if (e.key === "ArrowLeft" || e.key === "Escape") {
        e.preventDefault();
        tr.focus();
      }
      return;
    }
    const copy = tr.querySelector(".copy-link");
    if (e.key === "ArrowRight" && copy) {
      e.preventDefault();
      copy.focus();
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      openEntry(f);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = e.key === "ArrowDown" ? tr.nextElementSibling : tr.previousElementSibling;
      if (next) next.focus();
    } else if (e.key === "Backspace" && state.path !== "/") {
      e.preventDefault();
      history.back();
    }
  }

  function openEntry(f) {
    if (f.is_dir) {
      closePreview();
      go(f.path, state.ext);
    } else {
      openPreview(f);
    }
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

  function openPreview(f) {
    state.previewPath = f.path;
    $("preview").hidden = false;
    $("preview-name").textContent = f.name;
    const link = $("download-link");
    link.setAttribute("aria-label", "Download " + f.name);
    // A failure here shows when Download is clicked, which asks again.
    prepareDownload(f.path).catch(() => {});
    loadPreview();
    $("preview").scrollIntoView({ block: "nearest" });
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

  async function loadPreview() {
    const seq = ++state.previewSeq;
    const pre = $("preview-text");
    const meta = $("preview-meta");
    const lines = $("lines-select").value;
    meta.className = "summary";
    meta.textContent = "Loading…";
    pre.textContent = "";
    try {
      const r = await api("content", { path: state.previewPath, lines });
      if (seq !== state.previewSeq) return;
      meta.textContent = (r.size_human || r.size + " B") + " · first " + r.lines_read +
        (r.lines_read === 1 ? " line" : " lines") + " · " + r.path;
      pre.textContent = String(r.content); // the service joins the lines with line feeds
      pre.classList.toggle("empty", r.content === "");
      if (r.content === "") pre.textContent = "(empty)";
    } catch (e) {
      if (seq !== state.previewSeq) return;
      if (e instanceof AuthError) return askForKey("That key was refused. Enter the right one.");
      meta.textContent = e.message;
      meta.classList.add("error");
    }
  }

  // The current folder as one zip, handed to the browser's downloads: through a signed link when
  // the service signs them, else with the key in the query, as file downloads are.
  async function downloadFolder() {
    const button = $("archive-button");
    button.disabled = true;
    try {
      const url = state.links
        ? (await signedLink(state.path, "archive")).url + "&format=zip"
        : "/api/sftp/archive?path=" + encodeURIComponent(state.path) + "&format=zip&api_key=" +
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

  function closePreview() {
    state.previewSeq++;
    state.downloadSeq++;
    state.download = null;
    $("download-link").href = "#";
    state.previewPath = "";
    $("preview").hidden = true;
  }

  // --- wiring -----------------------------------------------------------------------------

  function init() {
    $("key-form").addEventListener("submit", submitKey);
    $("key-button").addEventListener("click", () => askForKey(""));
    $("test-button").addEventListener("click", testConnection);
    $("test-close").addEventListener("click", () => { $("test-section").hidden = true; });
    $("preview-close").addEventListener("click", () => {
      const row = document.querySelector('#rows tr[data-path="' + CSS.escape(state.previewPath) + '"]');
      closePreview();
      if (row) row.focus();
    });
    $("lines-select").addEventListener("change", loadPreview);
    $("download-link").addEventListener("click", downloadClick);
    $("link-close").addEventListener("click", hideLinkBox);
    $("link-output").addEventListener("keydown", (e) => {
      if (e.key === "Escape") hideLinkBox();
    });
    $("filter-form").addEventListener("submit", (e) => {
      e.preventDefault();
      go(state.path, $("ext-input").value.trim().replace(/^\./, ""));
    });
    $("ext-clear").addEventListener("click", () => go(state.path, ""));
    $("archive-button").addEventListener("click", downloadFolder);
    for (const b of document.querySelectorAll("button.sort")) {
      b.addEventListener("click", () => sortBy(b.dataset.key));
    }
    window.addEventListener("hashchange", () => {
      if (!state.key) return;
      closePreview();
      loadListing();
    });

    loadHealth();
    if (state.key) loadListing();
    else askForKey("");
  }

  init();
})();
