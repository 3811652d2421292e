// Dragging onto the list: files from the desktop upload into the folder shown, or into the
// folder of the row or the path bar's element they are dropped on; a row dragged onto a
// folder's row or the path bar's element moves there. Nothing acts unless the key may write.
import { readHash } from "./address.js";
import { $ } from "./dom.js";
import { fromDropped } from "./dropped.js";

const ENTRY = "application/x-vantorel-entry";

// hooks: may() whether the key may write; entry(path) the listed entry at path; upload(files,
// folder, folders); moveInto(entry, folder).
export function wireDragDrop(session, hooks) {
  const carriesFiles = (e) => Array.from(e.dataTransfer?.types || []).includes("Files");
  const carriesEntry = (e) => Array.from(e.dataTransfer?.types || []).includes(ENTRY);

  // The folder (as the page holds paths) that a drop at e goes into, and its element: a
  // folder's row or an element of the path bar; null elsewhere (the folder shown).
  function targetOf(e) {
    const tr = e.target.closest?.("#rows tr.dir");
    if (tr) return { folder: tr.dataset.path, el: tr };
    const crumb = e.target.closest?.("#crumbs a.crumb");
    if (crumb) return { folder: readHash(new URL(crumb.href).hash).path, el: crumb };
    return null;
  }

  let marked = null;
  const mark = (el) => {
    if (marked === el) return;
    marked?.classList.remove("drop-target");
    marked = el;
    marked?.classList.add("drop-target");
  };

  function over(e) {
    if (!hooks.may()) return;
    const t = targetOf(e);
    if (carriesEntry(e)) {
      if (!t || t.folder === e.dataTransfer.getData?.(ENTRY)) return mark(null);
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      return mark(t.el);
    }
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    mark(t ? t.el : $("browser"));
  }

  async function drop(e) {
    if (!hooks.may()) return;
    const t = targetOf(e);
    mark(null);
    if (carriesEntry(e)) {
      e.preventDefault();
      const from = e.dataTransfer.getData(ENTRY);
      const entry = hooks.entry(from);
      if (t && entry && t.folder !== from) hooks.moveInto(entry, t.folder);
      return;
    }
    if (!carriesFiles(e)) return;
    e.preventDefault();
    const folder = t ? t.folder : session.path;
    const { files, folders } = await fromDropped(e.dataTransfer);
    hooks.upload(files, folder, folders);
  }

  for (const el of [$("browser"), $("crumbs")]) {
    el.addEventListener("dragover", over);
    el.addEventListener("drop", drop);
  }
  $("browser").addEventListener("dragleave", (e) => {
    if (!$("browser").contains(e.relatedTarget)) mark(null);
  });
  // A row's name link is what the browser drags; the drag carries the row's path too.
  $("rows").addEventListener("dragstart", (e) => {
    const tr = e.target.closest?.("#rows tr");
    if (!tr || !hooks.may() || tr.classList.contains("parent")) return;
    e.dataTransfer.setData(ENTRY, tr.dataset.path);
    e.dataTransfer.effectAllowed = "copyMove";
  });
  document.addEventListener("dragend", () => mark(null));
}
