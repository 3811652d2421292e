// The changes a key with the write right may make from the page: a new folder, a rename, a
// move (by a dialog, or by dropping a row on a folder), a delete once confirmed. Each failure
// shows the service's reason; the listing is read again after each change.
import { AuthError, ServiceError } from "./api.js";
import { countInside, deleteText } from "./delete_text.js";
import { ask, nameProblem } from "./dialog.js";
import { toast } from "./dom.js";
import { absoluteOf, joinPath, segments } from "./paths.js";

const lastName = (path) => segments(path).pop() || path;

// session: as the view's. hooks: refresh() reads the listing again, refused() when the key was
// refused, bytes(n) the page's size text.
export function createWrites(api, session, hooks) {
  async function attempt(what, run) {
    try {
      const done = await run();
      hooks.refresh();
      return done;
    } catch (e) {
      if (e instanceof AuthError) hooks.refused();
      // The service's reason names the entry and what failed; a failure without one says what was tried.
      else toast(e instanceof ServiceError ? e.message : what + ": " + e.message, true);
      return null;
    }
  }

  async function newFolder() {
    const name = await ask({ title: "New folder", field: { label: "Name of the new folder", value: "" },
      ok: "Make folder", check: nameProblem });
    if (name === null) return;
    const made = await attempt("No folder “" + name + "”",
      () => api.write("POST", "mkdir", { path: joinPath(session.path, name) }));
    if (made) toast("Folder “" + name + "” made");
  }

  async function rename(f) {
    const name = await ask({ title: "Rename “" + f.name + "”",
      field: { label: "New name", value: f.name, selectStem: !f.is_dir },
      ok: "Rename", check: (v) => nameProblem(v) || (v === f.name ? "That is its name already." : "") });
    if (name === null) return;
    const done = await attempt("Not renamed",
      () => api.write("POST", "move", { from: f.path, to: joinPath(session.path, name) }));
    if (done) toast("Renamed “" + f.name + "” to “" + name + "”");
  }

  async function move(f) {
    const here = absoluteOf(session.path, session.loginDir);
    const folder = await ask({ title: "Move “" + f.name + "”", text: "It keeps its name in the folder you give.",
      field: { label: "Folder to move it to", value: here }, ok: "Move",
      check: (v) => (v === here || v === session.path ? "It is in that folder already." : "") });
    if (folder === null) return;
    await moveInto(f, folder);
  }

  // The entry f into the folder at path (a folder row's or a path bar element's).
  async function moveInto(f, folder) {
    const to = joinPath(folder, f.name);
    const done = await attempt("Not moved", () => api.write("POST", "move", { from: f.path, to }));
    const where = folder === "" ? "the login folder" : "“" + lastName(folder) + "”";
    if (done) toast("Moved “" + f.name + "” to " + where);
  }

  async function remove(f) {
    let inside = null;
    if (f.is_dir) {
      toast("Counting what is inside “" + f.name + "”…");
      inside = await countInside(f.path, async (p) => (await api.json("list", { path: p })).files || []);
      toast("");
    }
    const yes = await ask({ title: f.is_dir ? "Delete folder" : "Delete file", text: deleteText(f, inside, hooks.bytes),
      ok: "Delete", danger: true });
    if (yes !== true) return;
    const params = f.is_dir ? { path: f.path, recursive: "1" } : { path: f.path };
    const done = await attempt("Not deleted", () => api.write("DELETE", "file", params));
    const count = f.is_dir && done && done.deleted ? " (" + done.deleted + " entries)" : "";
    if (done) toast("Deleted “" + f.name + "”" + count);
  }

  // The row actions a write key adds: { label, run(entry), shown(entry, can) }.
  const mayWrite = (f, can) => Boolean(can && can.write) && f.name !== "..";
  const actions = [
    { label: "Rename", run: rename, shown: mayWrite },
    { label: "Move…", run: move, shown: mayWrite },
    { label: "Delete", run: remove, shown: mayWrite },
  ];

  return { newFolder, rename, move, moveInto, remove, actions };
}
