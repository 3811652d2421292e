// The file browser of the relay: lists folders, previews text files, hands downloads to the
// browser. Everything the SFTP server names (files, folders, messages) is untrusted text: it goes
// into the page through textContent and into URLs through encodeURIComponent only.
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
  };

  class AuthError extends Error {}

  // --- talking to the service -------------------------------------------------------------

  async function api(route, params) {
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
    return body;
  }

  function downloadURL(path) {
    return "/api/sftp/download?path=" + encodeURIComponent(path) + "&api_key=" + encodeURIComponent(state.key);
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
    $("listing").setAttribute("aria-busy", "true");
    try {
      const params = { path };
      if (ext) params.ext = ext;
      const r = await api("list", params);
      if (seq !== state.loadSeq) return false;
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
    name.append(label);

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
    if (e.key === "Enter" || e.key === " ") {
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

  // --- the preview ------------------------------------------------------------------------

  function openPreview(f) {
    state.previewPath = f.path;
    $("preview").hidden = false;
    $("preview-name").textContent = f.name;
    const link = $("download-link");
    link.href = downloadURL(f.path);
    link.setAttribute("aria-label", "Download " + f.name);
    loadPreview();
    $("preview").scrollIntoView({ block: "nearest" });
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

  function closePreview() {
    state.previewSeq++;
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
    $("filter-form").addEventListener("submit", (e) => {
      e.preventDefault();
      go(state.path, $("ext-input").value.trim().replace(/^\./, ""));
    });
    $("ext-clear").addEventListener("click", () => go(state.path, ""));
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
