// The listing on the page: the path bar, the rows, their order, and moving through them by
// keyboard. Everything the SFTP server names goes in through textContent only.
import { hashFor } from "./address.js";
import { $, keyDialogOpen } from "./dom.js";
import { breakableParts, listingStatus, nameMatches, nextSort, sortFiles, stampParts } from "./listing.js";
import { absoluteOf, crumbItems, parentOf } from "./paths.js";

// session: the folder shown and what is known of the service ({ path, ext, q, files, loginDir,
// links }). hooks: copyLink(file, button) for a row's Copy link button, navigate(r) to go to
// the folder above.
export function createView(session, hooks) {
  let sort = { key: "", dir: 1 }; // key "" keeps the service's order
  let activePath = null; // the row that is the list's one Tab stop
  let focusPath = null; // after the next listing: the row to focus if it is there (the folder we came from)
  let previewed = ""; // the name of the file in the preview

  const rows = () => Array.from($("rows").rows);
  const rowLinks = () => Array.from($("rows").querySelectorAll("a.name"));

  function renderCrumbs() {
    const nav = $("crumbs");
    nav.replaceChildren();
    const items = crumbItems(session.path, session.loginDir);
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
      else el.href = hashFor({ path: item.path, ext: session.ext });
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

  // keepFocus: the same folder drawn again (sorted, filtered): a row that had the focus keeps it.
  function renderRows(keepFocus = true) {
    const tbody = $("rows");
    const focused = keepFocus && tbody.contains(document.activeElement)
      ? document.activeElement.closest("tr").dataset.path : null;
    $("listing-caption").textContent = "Folder contents; activate a column header to sort" +
      (session.links === true ? "; on a file row, the Right arrow key reaches its Copy link button" : "");
    for (const th of document.querySelectorAll("#listing th[data-key]")) {
      const key = th.dataset.key;
      th.setAttribute("aria-sort", key === sort.key ? (sort.dir > 0 ? "ascending" : "descending") : "none");
    }
    const made = [];
    const parent = parentOf(session.path, session.loginDir);
    if (parent !== null) made.push(makeRow({ name: "..", path: parent, is_dir: true, mtime: "" }, true));
    const shown = sortFiles(session.files, sort).filter((f) => nameMatches(f.name, session.q));
    for (const f of shown) made.push(makeRow(f, false));
    tbody.replaceChildren(...made);
    markPreviewed(previewed);
    setActiveRow(rowFor(activePath) || firstRow());
    if (focused !== null) focusRow(rowFor(focused) ? focused : activePath);

    const status = $("status");
    if (!status.classList.contains("error")) {
      status.textContent = listingStatus(session.files.length, shown.length, session.q, session.ext);
    }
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
    // in activePath is in the Tab order.
    const link = document.createElement("a");
    link.className = "name";
    link.tabIndex = -1;
    link.dir = "auto"; // a right-to-left name stays inside its own cell
    link.href = f.is_dir ? hashFor({ path: f.path, ext: session.ext })
      : hashFor({ path: session.path, ext: session.ext, q: session.q.trim(), preview: f.name });
    if (isParent) {
      link.textContent = "..";
      link.setAttribute("aria-label", "Parent folder");
    } else {
      breakableParts(String(f.name)).forEach((part, i) => {
        if (i > 0) link.append(document.createElement("wbr"));
        link.append(part);
      });
    }
    if (session.links === true && !f.is_dir) {
      // Out of the Tab order: the row is the Tab stop, the Right arrow key reaches the button.
      const copy = document.createElement("button");
      copy.type = "button";
      copy.className = "copy-link secondary small";
      copy.tabIndex = -1;
      copy.textContent = "Copy link";
      copy.setAttribute("aria-label", "Copy link to " + f.name);
      copy.addEventListener("click", () => hooks.copyLink(f, copy));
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

    const mtime = document.createElement("td");
    mtime.className = "col-mtime";
    for (const part of stampParts(f.mtime)) {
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

  function rowFor(path) {
    if (path === null) return null;
    return rows().find((tr) => tr.dataset.path === path) || null;
  }

  // The first entry of the folder (past the parent's row), or the parent's row when it is empty.
  function firstRow() {
    const all = rows();
    return all.find((tr) => !tr.classList.contains("parent")) || all[0] || null;
  }

  function setActiveRow(tr) {
    for (const a of rowLinks()) a.tabIndex = -1;
    activePath = tr ? tr.dataset.path : null;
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
    const came = focusPath;
    focusPath = null;
    const target = rows().find((tr) => came !== null && absoluteOf(tr.dataset.path, session.loginDir) === came &&
      !tr.classList.contains("parent")) || firstRow();
    setActiveRow(target);
    const ae = document.activeElement;
    if (target && !keyDialogOpen() && (!ae || ae === document.body)) target.querySelector("a.name").focus();
  }

  function markPreviewed(name) {
    previewed = name;
    for (const tr of rows()) {
      const on = Boolean(name) && tr.dataset.name === name && !tr.classList.contains("parent");
      tr.classList.toggle("previewed", on);
      const link = tr.querySelector("a.name");
      if (on) link.setAttribute("aria-current", "true");
      else link.removeAttribute("aria-current");
    }
  }

  // The focus back on the row of the file name (after its preview closed), else the Tab stop.
  function focusFileRow(name) {
    const tr = rows().find((row) => row.dataset.name === name && !row.classList.contains("parent"));
    focusRow(tr ? tr.dataset.path : activePath);
  }

  function goParent() {
    const parent = parentOf(session.path, session.loginDir);
    if (parent === null) return;
    focusPath = absoluteOf(session.path, session.loginDir);
    hooks.navigate({ path: parent, ext: session.ext });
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

  function wire() {
    for (const b of document.querySelectorAll("button.sort")) {
      b.addEventListener("click", () => {
        sort = nextSort(sort, b.dataset.key);
        renderRows();
      });
    }
    $("rows").addEventListener("keydown", listKey);
    $("rows").addEventListener("focusin", (e) => {
      const tr = e.target.closest("tr");
      if (tr) setActiveRow(tr);
    });
  }

  return {
    wire,
    renderCrumbs,
    renderRows,
    markPreviewed,
    focusAfterListing,
    focusFileRow,
    focusActive: () => focusRow(activePath),
    // A new folder is about to be listed: the one shown (absolute where known) is where we came from.
    leaving(path) {
      if (focusPath === null) focusPath = absoluteOf(path, session.loginDir);
    },
    forgetFocus() {
      focusPath = null;
    },
  };
}
