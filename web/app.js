// The file browser of the relay: lists folders, previews text files and images, hands downloads
// to the browser. Everything the SFTP server names (files, folders, messages) is untrusted text:
// it goes into the page through textContent and into URLs through encodeURIComponent only.
//
// What the key may do (whoami's rights) decides which buttons show; see rights.js.
// When the service signs download links (LINK_SECRET) and the key may make them, no URL the page
// builds carries the key: downloads use signed, expiring links, and each file row's menu can copy
// one to the clipboard. Without them, downloads carry the key in their query (?api_key=) as the only way
// a plain link can.
// Images are fetched with the key in a header and shown from a blob: URL either way.
//
// This module holds the key, the folder shown and the address; view.js draws the listing,
// preview.js the preview; a key with the write right gets uploads.js, writes.js and drag_drop.js.
import { hashFor, readHash } from "./address.js";
import { AuthError, createApi, ServiceError } from "./api.js";
import { $, keyDialogOpen, toast, updateSheet, wide } from "./dom.js";
import { timeText } from "./format.js";
import { Latest, Stale } from "./latest.js";
import { downloadArchive } from "./archive.js";
import { wireDragDrop } from "./drag_drop.js";
import { fromPicked } from "./dropped.js";
import { firstByte, saveURL } from "./downloads.js";
import { keyedDownloadURL, signedLink } from "./links.js";
import { renderMount } from "./mount.js";
import { createOpener } from "./open_inline.js";
import { absoluteOf, isAbsolute, joinPath } from "./paths.js";
import { createPreview } from "./preview.js";
import { offered } from "./rights.js";
import { createRowMenu } from "./row_menu.js";
import { sizeText } from "./sizes.js";
import { createUploads } from "./uploads.js";
import { createView } from "./view.js";
import { createWrites } from "./writes.js";
import { askWhoami } from "./whoami.js";

const KEY_STORAGE = "vantorel.apiKey";
const REFUSED = "That key was refused. Enter the right one.";

// What the view and the preview read: the key, the folder shown, what is known of the service.
const session = {
  key: sessionStorage.getItem(KEY_STORAGE) || "",
  path: "", // the folder shown: "" is the login folder, "a/b" inside it, "/a/b" absolute
  ext: "", // the service's extension filter
  q: "", // the name filter, applied here to the loaded listing
  files: [], // the listing in the service's order
  loginDir: null, // the login folder's absolute path, once known
  links: null, // does the service sign links? null: not known yet
  can: null, // what the key may do (rights.js's offered()), once known
};
let listing = null; // the promise of the listing of path and ext; null: to be loaded
let service = null; // what the service said of itself ({ home, links }), once it did
let asking = null; // the question to the service while it is under way
let keyReturn = null; // where focus goes back to when the key dialog is cancelled
let linkBoxReturn = null; // the Copy link button that focus goes back to when the link field closes

const api = createApi(() => session.key);
const listings = new Latest();
const rowMenu = createRowMenu(() => session.can);
const view = createView(session, { menu: rowMenu, navigate: (r) => navigate(r) });
const bytes = (n) => sizeText(n);
const writeHooks = { refresh: () => refresh(), refused: () => askForKey(REFUSED), bytes };
const writes = createWrites(api, session, writeHooks);
const uploads = createUploads(api, session, writeHooks);
const opener = createOpener(api, { service: knowService, refused: () => askForKey(REFUSED), bytes });
const preview = createPreview(api, session, {
  refused: () => askForKey(REFUSED),
  openFolder: (path) => navigate({ path, ext: session.ext }, true),
  marked: (name) => {
    view.markPreviewed(name);
    opener.show(name ? session.files.find((f) => f.name === name && !f.is_dir) ||
      { name, path: joinPath(session.path, name), size: null } : null);
  },
  closed: (name) => view.focusFileRow(name),
  service: knowService,
});

// --- what the service is ------------------------------------------------------------------

// Asked once, when the key works: whether the service signs links and where the login folder
// is. Asked again later only when no answer came; callers meanwhile share the one question.
function knowService() {
  if (service !== null) return Promise.resolve(service);
  if (asking !== null) return asking;
  const key = session.key; // an answer about a key no longer in use is dropped
  const question = askWhoami(api).then((said) => {
    if (asking === question) asking = null;
    if (said !== null && key === session.key) {
      const can = offered(said);
      service = { ...said, links: can.links }; // signed links only where this key may make them
      session.links = can.links;
      session.can = can;
      showOffered(can, said);
      if (said.home !== null && session.loginDir === null) session.loginDir = said.home;
    }
    return service;
  });
  asking = question;
  return question;
}

// The key's name in the header, and only the buttons for what the key may do.
function showOffered(offer, said) {
  $("key-name").textContent = offer.label;
  $("key-name").hidden = !offer.label;
  $("archive-button").hidden = !offer.archive;
  $("test-button").hidden = !offer.test;
  $("write-bar").hidden = !offer.write;
  $("mount-button").hidden = said.webdav === null;
  if (said.webdav === null) $("mount-section").hidden = true;
  else renderMount(said.webdav);
}

function learnLoginDir(dir) {
  if (typeof dir !== "string" || !dir.startsWith("/") || session.loginDir === dir) return;
  session.loginDir = dir;
  view.renderCrumbs();
  if (!isAbsolute(session.path)) view.renderRows(true); // the login folder may now have a parent
}

// --- the key ------------------------------------------------------------------------------

// change: the key in use stays until a new one is accepted, and the dialog can be cancelled.
function askForKey(message, change) {
  if (!change) {
    session.key = "";
    sessionStorage.removeItem(KEY_STORAGE);
  }
  if (!keyDialogOpen()) keyReturn = change ? document.activeElement : null;
  $("workspace").hidden = true;
  updateSheet();
  $("test-section").hidden = true;
  $("test-button").disabled = true;
  $("key-button").disabled = true;
  $("key-section").hidden = false;
  $("key-cancel").hidden = !session.key;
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
  if (!session.key) return;
  const back = keyReturn;
  keyReturn = null;
  showWorkspace();
  if (back && document.contains(back) && !back.disabled) back.focus();
  else $("key-button").focus();
}

async function submitKey(event) {
  event.preventDefault();
  const key = $("key-input").value.trim();
  if (!key) return;
  const previous = session.key;
  const known = { service, loginDir: session.loginDir, links: session.links, can: session.can };
  session.key = key;
  // Another key has its own name, folder and rights: asked anew.
  if (key !== previous) {
    [service, asking, session.loginDir, session.links, session.can] = [null, null, null, null, null];
  }
  $("key-submit").disabled = true;
  $("key-message").textContent = "Checking the key…";
  $("key-message").classList.remove("error");
  try {
    // A listing of the folder in the address checks the key and fills the page in one step.
    listing = null;
    const result = await route();
    if (result === "auth") {
      session.key = previous;
      ({ service, loginDir: session.loginDir, links: session.links, can: session.can } = known);
      $("key-cancel").hidden = !previous;
      $("key-message").textContent = "That key was refused (401). Enter the right one.";
      $("key-message").classList.add("error");
      $("key-input").select();
      return;
    }
    sessionStorage.setItem(KEY_STORAGE, key);
    keyReturn = null;
    showWorkspace();
    view.focusActive();
  } finally {
    $("key-submit").disabled = false;
  }
}

// --- the service's status -----------------------------------------------------------------

async function loadHealth() {
  const el = $("health");
  try {
    const h = await api.health();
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
  const summary = $("test-summary");
  const details = $("test-details");
  button.disabled = true;
  $("test-section").hidden = false;
  summary.className = "summary";
  summary.textContent = "Testing…";
  details.replaceChildren();
  try {
    const r = await api.json("test", {});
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
    if (e instanceof AuthError) return askForKey(REFUSED);
    summary.textContent = "Failed: " + e.message;
    summary.classList.add("error");
  } finally {
    button.disabled = false;
  }
}

// --- the address --------------------------------------------------------------------------

function here(changes) {
  return { path: session.path, ext: session.ext, q: session.q.trim(), preview: preview.name, ...changes };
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
  if (!session.key) return "auth";
  const r = readHash(location.hash);
  if (location.hash !== hashFor(r)) history.replaceState(null, "", hashFor(r)); // "/ui/" says "#~" too
  const newFolder = listing === null || r.path !== session.path || r.ext !== session.ext;
  if (session.q !== r.q) {
    session.q = r.q;
    if ($("name-input").value.trim() !== r.q) $("name-input").value = r.q;
    if (!newFolder) view.renderRows();
  }
  if (newFolder) {
    preview.hide();
    listing = loadListing(r);
  }
  const result = await listing;
  if (r.path !== session.path || r.ext !== session.ext) return "stale"; // a newer address took over
  if (result === "auth") {
    if (!keyDialogOpen()) askForKey("That key was refused (401). Enter the right one.");
    return result;
  }
  if (!keyDialogOpen()) showWorkspace();
  preview.showFor(readHash(location.hash).preview);
  return result;
}

// --- the listing --------------------------------------------------------------------------

async function loadListing(r) {
  if (session.path !== r.path) view.leaving(session.path);
  session.path = r.path;
  session.ext = r.ext;
  $("ext-input").value = r.ext;
  view.renderCrumbs();
  const req = listings.begin();
  const status = $("status");
  status.className = "status";
  status.textContent = "Loading…";
  hideLinkBox();
  $("listing").setAttribute("aria-busy", "true");
  try {
    const params = { path: r.path };
    if (r.ext) params.ext = r.ext;
    const reply = await req.answer(api.json("list", params));
    // The key works: what the service is, asked once before the rows are drawn, so that their
    // menus offer what the key may do from the start.
    await req.answer(knowService());
    // Confined to a shared folder, the login folder is "/" and the reply says so.
    if (r.path === "" && typeof reply.path === "string" && isAbsolute(reply.path)) session.loginDir = reply.path;
    session.files = Array.isArray(reply.files) ? reply.files : [];
    if (!keyDialogOpen()) showWorkspace();
    view.renderCrumbs();
    view.renderRows(false);
    view.focusAfterListing();
    return "ok";
  } catch (e) {
    if (e instanceof Stale) return "stale";
    if (e instanceof AuthError) return "auth";
    // The key works but this listing failed (a key that may not list folders, say): the
    // header still names the key and shows what it may do.
    if (e instanceof ServiceError && e.status === 403) await knowService();
    if (!req.current) return "stale";
    if (!keyDialogOpen()) showWorkspace();
    session.files = [];
    view.forgetFocus();
    view.renderRows(false);
    status.textContent = e.message;
    status.classList.add("error");
    return "error";
  } finally {
    if (req.current) $("listing").removeAttribute("aria-busy");
  }
}

// The folder shown read again after a write, in place: the address and the preview stay.
function refresh() {
  if (!session.key || listing === null) return;
  listing = loadListing({ path: session.path, ext: session.ext });
}

// --- copying a link -----------------------------------------------------------------------

async function copyLink(f, button) {
  if (button.getAttribute("aria-busy") === "true") return;
  button.setAttribute("aria-busy", "true");
  try {
    const link = await signedLink(api, f.path);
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
    if (e instanceof AuthError) return askForKey(REFUSED);
    toast("No link for " + f.name + ": " + e.message, true);
  } finally {
    button.removeAttribute("aria-busy");
  }
}

// Where the clipboard cannot be written (no permission, or a page not served over HTTPS), the
// link is shown selected in a read-only field for copying by hand.
function showLinkBox(f, absolute, expires, button) {
  $("link-label").textContent = "Link to " + f.name;
  $("link-note").textContent = "Copy it by hand (Ctrl+C or ⌘C). It downloads the file without the key until " +
    timeText(expires) + ".";
  const out = $("link-output");
  out.value = absolute;
  toast(""); // an earlier "Link copied" would now mislead
  linkBoxReturn = button;
  $("link-box").hidden = false;
  out.focus();
  out.select();
}

function hideLinkBox() {
  const box = $("link-box");
  if (box.hidden) return;
  box.hidden = true;
  $("link-output").value = "";
  const back = linkBoxReturn;
  linkBoxReturn = null;
  if (back && box.contains(document.activeElement)) back.focus();
}

// --- downloads ----------------------------------------------------------------------------

// A file from its row's menu: through a signed link when the service signs them, else with the
// key in the query; its first byte is asked for first, so that a failure says why.
async function downloadFile(f) {
  try {
    const known = await knowService();
    if (known === null) throw new Error("The service did not say whether it signs links");
    const url = known.links ? (await signedLink(api, f.path)).url : keyedDownloadURL(f.path, session.key);
    await firstByte(url, { range: true, key: known.links ? "" : session.key });
    saveURL(url);
  } catch (e) {
    if (e instanceof AuthError) return askForKey(REFUSED);
    toast("Download of " + f.name + " failed: " + e.message, true);
  }
}

// A folder as one zip: the one shown (by its full path where it is known, so that the login
// folder's zip carries its name), or one from its row's menu.
async function downloadFolder(path, button) {
  const known = await knowService();
  const result = await downloadArchive({ api, key: session.key, path, known, button });
  if (result === "auth") askForKey(REFUSED);
}

rowMenu.add({ label: "Download", run: (f) => downloadFile(f), shown: (f, can) => !f.is_dir && can.read !== false });
rowMenu.add({ label: "Copy link", run: (f, button) => copyLink(f, button),
  shown: (f, can) => !f.is_dir && can.links === true });
rowMenu.add({ label: "Download as zip", run: (f, button) => downloadFolder(f.path, button),
  shown: (f, can) => f.is_dir && can.archive === true });
// Then the changes (rename, move, delete), for a key that may write.
for (const action of writes.actions) rowMenu.add(action);

// --- wiring -------------------------------------------------------------------------------

const EXT_PAUSE = 300; // ms without typing before the extension filter asks for a listing
let extTimer = 0;
let extTyping = false; // a change of the extension field in this burst of typing was shown

function filterByExtension(replace) {
  const ext = $("ext-input").value.trim().replace(/^\./, "");
  if (ext === session.ext) return;
  navigate({ path: session.path, ext, q: session.q.trim() }, replace);
}

// The Close button and Escape: the address without the preview, as a new history entry, so
// that back shows the preview again.
function closePreview() {
  if (!preview.name) return;
  navigate(here({ preview: "" })); // a focus inside the preview goes back to the file's row
}

function onEscape(e) {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  if (keyDialogOpen()) {
    if (session.key) {
      e.preventDefault();
      cancelKey();
    }
    return;
  }
  if (e.target.id === "name-input" && e.target.value) return; // the search field clears first
  if (preview.name) {
    e.preventDefault();
    closePreview();
  }
}

// The write controls: pickers, New folder, drops; they act only while the key may write.
function wireWrites() {
  const may = () => Boolean(session.can && session.can.write);
  $("upload-files").addEventListener("click", () => $("file-picker").click());
  $("upload-folder").addEventListener("click", () => $("folder-picker").click());
  for (const id of ["file-picker", "folder-picker"]) {
    $(id).addEventListener("change", (e) => {
      if (may()) uploads.add(fromPicked(e.target.files), session.path);
      e.target.value = ""; // the same file chosen again is a change again
    });
  }
  $("new-folder").addEventListener("click", () => may() && writes.newFolder());
  wireDragDrop(session, {
    may,
    entry: (path) => session.files.find((f) => f.path === path) || null,
    upload: (files, folder, folders) => uploads.add(files, folder, folders),
    moveInto: (entry, folder) => writes.moveInto(entry, folder),
  });
  $("mount-button").addEventListener("click", () => {
    $("mount-section").hidden = false;
    $("mount-title").tabIndex = -1;
    $("mount-title").focus();
  });
  $("mount-close").addEventListener("click", () => {
    $("mount-section").hidden = true;
    $("mount-button").focus();
  });
}

function init() {
  view.wire();
  preview.wire();
  $("key-form").addEventListener("submit", submitKey);
  $("key-cancel").addEventListener("click", cancelKey);
  $("key-button").addEventListener("click", () => askForKey("", true));
  $("test-button").addEventListener("click", testConnection);
  $("test-close").addEventListener("click", () => { $("test-section").hidden = true; });
  $("preview-close").addEventListener("click", closePreview);
  $("link-close").addEventListener("click", hideLinkBox);
  $("link-output").addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault(); // closes the field, not the preview
    hideLinkBox();
  });
  $("filter-form").addEventListener("submit", (e) => {
    e.preventDefault();
    clearTimeout(extTimer);
    filterByExtension(false);
  });
  // The extension filter is live too: it asks the service for a listing, so it waits for a
  // pause in the typing; the first change of a burst is a new history entry, the rest replace it.
  $("ext-input").addEventListener("input", () => {
    clearTimeout(extTimer);
    extTimer = setTimeout(() => {
      filterByExtension(extTyping);
      extTyping = true;
    }, EXT_PAUSE);
  });
  $("ext-input").addEventListener("blur", () => { extTyping = false; });
  $("ext-clear").addEventListener("click", () => navigate({ path: session.path, ext: "", q: session.q.trim() }));
  $("archive-button").addEventListener("click", () =>
    downloadFolder(absoluteOf(session.path, session.loginDir), $("archive-button")));
  wireWrites();
  // The name filter narrows the loaded listing as it is typed; the address follows in place.
  $("name-input").addEventListener("input", () => {
    session.q = $("name-input").value;
    history.replaceState(null, "", hashFor(here({})));
    view.renderRows();
  });
  document.addEventListener("keydown", onEscape);
  // A window narrowed under an open preview: the preview becomes the sheet and takes the focus.
  wide().addEventListener("change", () => {
    updateSheet();
    if (document.body.classList.contains("sheet-open") && !$("preview").contains(document.activeElement)) {
      $("preview-name").focus();
    }
  });
  // Links, back and forward change the address; route() does only what changed.
  window.addEventListener("hashchange", () => { route(); });

  loadHealth();
  if (session.key) route();
  else askForKey("");
}

init();
