// The listing on the page: the path bar, the rows, their order, and moving through them by
// keyboard. Everything the SFTP server names goes in through textContent only.
//
// Only the rows in view are drawn (and the row with the list's Tab stop, so that the focus stays
// where it is while the list scrolls): every row has the same height, the body of the table is
// as tall as all of them, and each drawn row sits at its own place in it. The table says how
// many rows it has (aria-rowcount) and each drawn row which one it is (aria-rowindex).
import { hashFor } from "./address.js";
import { $, keyDialogOpen } from "./dom.js";
import { listingStatus, nextSort, stampParts } from "./listing.js";
import { createListingIndex } from "./listing_index.js";
import { middleParts } from "./names.js";
import { absoluteOf, crumbItems, parentOf } from "./paths.js";
import { exactBytes, sizeText } from "./sizes.js";
import { createTypeahead, nextMatch } from "./typeahead.js";
import { keyTarget, pageRows, scrollToShow, visibleRange } from "./virtual_window.js";

// session: the folder shown and what is known of the service ({ path, ext, q, files, loginDir,
// links }). hooks: navigate(r) to go to the folder above, menu: the rows' action menu
// (row_menu.js).
export function createView(session, hooks) {
  let sort = { key: "", dir: 1 }; // key "" keeps the service's order
  let activePath = null; // the row that is the list's one Tab stop
  let focusPath = null; // after the next listing: the row to focus if it is there (the folder we came from)
  let previewed = ""; // the name of the file in the preview
  let index = null; // the listing made ready for sorting and filtering (listing_index.js)
  let shown = []; // indices into session.files, in the order shown, past the name filter
  let parent = null; // the parent's row entry, drawn first, or null at the top
  let count = 0; // rows in the list: the parent's and the shown entries
  let activeIndex = -1;
  const drawn = new Map(); // row index -> tr
  let frame = 0; // a scheduled redraw of the rows in view
  const typeahead = createTypeahead();

  const body = () => $("rows");
  const entryAt = (i) => (parent !== null ? (i === 0 ? parent : session.files[shown[i - 1]]) : session.files[shown[i]]);
  const lowerAt = (i) => (parent !== null ? (i === 0 ? ".." : index.lower[shown[i - 1]]) : index.lower[shown[i]]);

  function rowHeight() {
    return parseFloat(getComputedStyle(body()).getPropertyValue("--row-h")) || 40;
  }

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
    const tbody = body();
    const hadFocus = keepFocus && tbody.contains(document.activeElement);
    $("listing-help").textContent = "Activate a column header to sort. In the list, the arrow keys, " +
      "Home, End, Page Up and Page Down move between rows, typing a name's first letters goes to it, " +
      "and the Right arrow key reaches a row's actions menu.";
    for (const th of document.querySelectorAll("#listing th[data-key]")) {
      const key = th.dataset.key;
      th.setAttribute("aria-sort", key === sort.key ? (sort.dir > 0 ? "ascending" : "descending") : "none");
    }
    if (index === null || index.files !== session.files) index = createListingIndex(session.files);
    shown = index.filter(index.order(sort), session.q);
    const up = parentOf(session.path, session.loginDir);
    parent = up === null ? null : { name: "..", path: up, is_dir: true, mtime: "" };
    count = shown.length + (parent !== null ? 1 : 0);
    $("listing").setAttribute("aria-rowcount", String(count + 1)); // the header's row is the first
    tbody.style.height = count * rowHeight() + "px";
    hooks.menu.close();
    for (const tr of drawn.values()) tr.remove();
    drawn.clear();
    activeIndex = indexOfPath(activePath);
    if (activeIndex < 0) activeIndex = firstIndex();
    activePath = activeIndex >= 0 ? entryAt(activeIndex).path : null;
    draw();
    if (hadFocus) focusIndex(activeIndex);

    const status = $("status");
    if (!status.classList.contains("error")) {
      status.textContent = listingStatus(session.files.length, shown.length, session.q, session.ext);
    }
  }

  function indexOfPath(path) {
    if (path === null) return -1;
    if (parent !== null && parent.path === path) return 0;
    const files = session.files;
    const offset = parent !== null ? 1 : 0;
    for (let j = 0; j < shown.length; j++) if (files[shown[j]].path === path) return j + offset;
    return -1;
  }

  // The first entry of the folder (past the parent's row), or the parent's row when it is empty.
  const firstIndex = () => (count === 0 ? -1 : parent !== null && count > 1 ? 1 : 0);

  // Draws the rows in view and the active row, and takes away the others; rows already drawn
  // stay where they are in the document (a focused one keeps the focus).
  function draw() {
    frame = 0;
    const tbody = body();
    const h = rowHeight();
    const rect = tbody.getBoundingClientRect();
    const [first, end] = visibleRange({ top: -rect.top, height: window.innerHeight, rowHeight: h, count });
    const wanted = new Set();
    for (let i = first; i < end; i++) wanted.add(i);
    if (activeIndex >= 0) wanted.add(activeIndex);
    for (const [i, tr] of drawn) {
      if (!wanted.has(i)) {
        tr.remove();
        drawn.delete(i);
      }
    }
    let node = tbody.firstElementChild;
    for (const i of [...wanted].sort((a, b) => a - b)) {
      while (node && Number(node.dataset.index) < i) node = node.nextElementSibling;
      if (node && Number(node.dataset.index) === i) {
        node = node.nextElementSibling;
        continue;
      }
      const tr = makeRow(entryAt(i), i, h);
      drawn.set(i, tr);
      tbody.insertBefore(tr, node);
    }
  }

  function schedule() {
    if (!frame) frame = requestAnimationFrame(draw);
  }

  function makeRow(f, i, h) {
    const isParent = parent !== null && i === 0;
    const tr = document.createElement("tr");
    tr.className = f.is_dir ? "dir" : "file";
    if (isParent) tr.classList.add("parent");
    if (previewed && !isParent && f.name === previewed) tr.classList.add("previewed");
    tr.setAttribute("role", "row");
    tr.setAttribute("aria-rowindex", String(i + 2));
    tr.dataset.index = String(i);
    tr.dataset.path = f.path;
    tr.dataset.name = f.name;
    tr.style.transform = "translateY(" + i * h + "px)";

    const icon = cell("col-icon");
    const glyph = document.createElement("span");
    glyph.className = "icon " + (f.is_dir ? "icon-dir" : "icon-file");
    glyph.setAttribute("aria-hidden", "true");
    const kind = document.createElement("span");
    kind.className = "visually-hidden";
    kind.textContent = f.is_dir ? "Folder" : "File";
    icon.append(glyph, kind);

    const name = cell("col-name");
    // A real link: a folder's route, or the file's preview route in this folder. Only the
    // active row's is in the Tab order.
    const link = document.createElement("a");
    link.className = "name";
    link.tabIndex = i === activeIndex ? 0 : -1;
    link.dir = "auto"; // a right-to-left name stays inside its own cell
    link.href = f.is_dir ? hashFor({ path: f.path, ext: session.ext })
      : hashFor({ path: session.path, ext: session.ext, q: session.q.trim(), preview: f.name });
    if (isParent) {
      link.textContent = "..";
      link.setAttribute("aria-label", "Parent folder");
    } else {
      link.title = f.name;
      const [start, end] = middleParts(f.name);
      const a = document.createElement("span");
      a.className = "name-start";
      a.textContent = start;
      link.append(a);
      if (end) {
        const b = document.createElement("span");
        b.className = "name-end";
        b.textContent = end;
        link.append(b);
      }
      if (previewed && f.name === previewed) link.setAttribute("aria-current", "true");
    }
    name.append(link);

    const size = cell("col-size");
    if (!f.is_dir) {
      size.textContent = sizeText(f.size);
      size.title = exactBytes(f.size);
    }

    const mtime = cell("col-mtime");
    const parts = stampParts(f.mtime);
    parts.forEach((part, k) => {
      const span = document.createElement("span");
      span.className = k === 0 ? "date" : "time";
      span.textContent = part;
      if (k > 0) mtime.append(" ");
      mtime.append(span);
    });
    if (parts.length) mtime.title = parts.join(" ");

    const actions = cell("col-actions");
    const button = isParent ? null : hooks.menu.buttonFor(f, f.name);
    if (button) actions.append(button);

    tr.append(icon, name, size, mtime, actions);
    return tr;
  }

  function cell(className) {
    const td = document.createElement("td");
    td.className = className;
    td.setAttribute("role", "cell");
    return td;
  }

  function setActive(i) {
    const old = drawn.get(activeIndex);
    if (old) old.querySelector("a.name").tabIndex = -1;
    activeIndex = i;
    activePath = i >= 0 ? entryAt(i).path : null;
    const tr = drawn.get(i);
    if (tr) tr.querySelector("a.name").tabIndex = 0;
  }

  // Scrolls the row at i into view (under the sticky bars), draws it and focuses its link.
  function focusIndex(i) {
    if (i < 0 || i >= count) return false;
    const tbody = body();
    const h = rowHeight();
    const rect = tbody.getBoundingClientRect();
    const head = document.querySelector("#listing thead").getBoundingClientRect().bottom;
    const by = scrollToShow({ index: i, top: -rect.top, height: window.innerHeight, rowHeight: h,
      covered: Math.max(0, head) });
    if (by) window.scrollBy(0, by);
    setActive(i);
    draw();
    drawn.get(i).querySelector("a.name").focus({ preventScroll: true });
    return true;
  }

  function focusRow(path) {
    const i = indexOfPath(path);
    return i >= 0 && focusIndex(i);
  }

  // After a folder opens, focus goes to the row of the folder we came from if it is listed (so
  // Backspace and back return to it), else to the first row; unless the focus is somewhere on
  // purpose, such as the filter fields.
  function focusAfterListing() {
    const came = focusPath;
    focusPath = null;
    let target = -1;
    if (came !== null) {
      const offset = parent !== null ? 1 : 0;
      const files = session.files;
      for (let j = 0; j < shown.length && target < 0; j++) {
        if (absoluteOf(files[shown[j]].path, session.loginDir) === came) target = j + offset;
      }
    }
    if (target < 0) target = firstIndex();
    if (target < 0) return;
    const ae = document.activeElement;
    if (!keyDialogOpen() && (!ae || ae === document.body)) focusIndex(target);
    else {
      setActive(target);
      draw();
    }
  }

  function markPreviewed(name) {
    previewed = name;
    for (const tr of drawn.values()) {
      const on = Boolean(name) && tr.dataset.name === name && !tr.classList.contains("parent");
      tr.classList.toggle("previewed", on);
      const link = tr.querySelector("a.name");
      if (on) link.setAttribute("aria-current", "true");
      else link.removeAttribute("aria-current");
    }
  }

  // The focus back on the row of the file name (after its preview closed), else the Tab stop.
  function focusFileRow(name) {
    const offset = parent !== null ? 1 : 0;
    const files = session.files;
    for (let j = 0; j < shown.length; j++) {
      if (files[shown[j]].name === name) {
        focusIndex(j + offset);
        return;
      }
    }
    focusIndex(activeIndex);
  }

  function goParent() {
    const up = parentOf(session.path, session.loginDir);
    if (up === null) return;
    focusPath = absoluteOf(session.path, session.loginDir);
    hooks.navigate({ path: up, ext: session.ext });
  }

  function listKey(e) {
    const link = e.target.closest("a.name");
    const menuButton = e.target.closest(".row-menu-button");
    if ((e.key === "Backspace" && !e.altKey && !e.ctrlKey && !e.metaKey) ||
        (e.key === "ArrowUp" && e.altKey)) {
      e.preventDefault();
      goParent(); // the parent's listing puts the focus on the row of this folder
      return;
    }
    if (menuButton) {
      if (e.key === "ArrowLeft" || e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation(); // Escape here leaves the button, not the preview
        menuButton.closest("tr").querySelector("a.name").focus();
      }
      return;
    }
    if (!link) return;
    const at = Number(link.closest("tr").dataset.index);
    if (e.key === "ArrowRight") {
      const b = link.closest("tr").querySelector(".row-menu-button");
      e.preventDefault();
      if (b) b.focus();
      return;
    }
    if (e.key === " " && !typing()) {
      e.preventDefault();
      link.click();
      return;
    }
    const to = keyTarget(e.key, at, count, pageRows(window.innerHeight, rowHeight()));
    if (to !== null && !e.altKey && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      typeahead.reset();
      focusIndex(to);
      return;
    }
    if (e.key.length === 1 && !e.altKey && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      const { typed, again } = typeahead.key(e.key);
      const i = nextMatch(count, lowerAt, at, typed, again);
      if (i >= 0) focusIndex(i);
    }
    // Enter follows the link.
  }

  let lastTyped = 0;
  const typing = () => Date.now() - lastTyped < 700 && lastTyped > 0;

  function wire() {
    for (const b of document.querySelectorAll("button.sort")) {
      b.addEventListener("click", () => {
        sort = nextSort(sort, b.dataset.key);
        renderRows();
      });
    }
    const tbody = body();
    tbody.addEventListener("keydown", (e) => {
      listKey(e);
      if (e.key.length === 1 && e.key !== " ") lastTyped = Date.now();
    });
    // A click on a row's empty room opens it; the link and the button act on their own.
    tbody.addEventListener("click", (e) => {
      const tr = e.target.closest("tr");
      if (!tr || e.target.closest("a, button")) return;
      const link = tr.querySelector("a.name");
      link.focus();
      link.click();
    });
    tbody.addEventListener("focusin", (e) => {
      const tr = e.target.closest("tr");
      if (tr && Number(tr.dataset.index) !== activeIndex) setActive(Number(tr.dataset.index));
    });
    window.addEventListener("scroll", () => {
      hooks.menu.close();
      schedule();
    }, { passive: true });
    window.addEventListener("resize", () => {
      body().style.height = count * rowHeight() + "px";
      for (const [i, tr] of drawn) tr.style.transform = "translateY(" + i * rowHeight() + "px)";
      schedule();
    });
    // The table's header sticks under the path bar, however tall that is.
    new ResizeObserver(() => {
      $("browser").style.setProperty("--crumbs-h", $("crumbs").offsetHeight + "px");
    }).observe($("crumbs"));
  }

  return {
    wire,
    renderCrumbs,
    renderRows,
    markPreviewed,
    focusAfterListing,
    focusFileRow,
    focusActive: () => focusIndex(activeIndex),
    // A new folder is about to be listed: the one shown (absolute where known) is where we came from.
    leaving(path) {
      if (focusPath === null) focusPath = absoluteOf(path, session.loginDir);
    },
    forgetFocus() {
      focusPath = null;
    },
  };
}
