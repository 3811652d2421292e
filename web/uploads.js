// The uploads panel: files dropped on the list (or on a folder's row), or chosen with the
// pickers, each sent with tus and shown with a progress bar, its speed, the time left and a
// Cancel button. An upload that a reload cut off is offered to resume when the same file is
// chosen again into the same folder.
import { AuthError } from "./api.js";
import { ask } from "./dialog.js";
import { $, toast } from "./dom.js";
import { foldersToMake } from "./dropped.js";
import { absoluteOf, joinPath } from "./paths.js";
import { progressText, Rate } from "./rate.js";
import { TusUpload } from "./tus.js";
import { createUploadStore } from "./upload_store.js";

const AT_ONCE = 3; // uploads sending at the same time; the others wait their turn

// session: as the view's. hooks: refresh() reads the listing again, refused() when the key was
// refused, bytes(n) the page's size text.
export function createUploads(api, session, hooks) {
  const store = createUploadStore(localStorage);
  const waiting = [];
  let running = 0;

  function panel() {
    let box = $("uploads");
    if (box) return box;
    box = document.createElement("section");
    box.id = "uploads";
    box.className = "uploads";
    box.setAttribute("aria-labelledby", "uploads-title");
    const head = document.createElement("div");
    head.className = "uploads-head";
    const title = document.createElement("h2");
    title.id = "uploads-title";
    title.textContent = "Uploads";
    const clear = document.createElement("button");
    clear.type = "button";
    clear.id = "uploads-clear";
    clear.className = "secondary small";
    clear.textContent = "Clear finished";
    clear.addEventListener("click", () => {
      const ended = (li) => ["done", "failed", "cancelled"].includes(li.dataset.state);
      for (const li of Array.from($("upload-list").children)) if (ended(li)) li.remove();
      if (!$("upload-list").children.length) box.hidden = true;
    });
    head.append(title, clear);
    const list = document.createElement("ul");
    list.id = "upload-list";
    list.className = "upload-list";
    box.append(head, list);
    $("status").after(box);
    return box;
  }

  function itemFor(name, target) {
    panel().hidden = false;
    const li = document.createElement("li");
    li.className = "upload";
    li.dataset.path = target;
    const title = document.createElement("span");
    title.className = "upload-name";
    title.textContent = name;
    const bar = document.createElement("progress");
    bar.max = 1;
    bar.value = 0;
    bar.setAttribute("aria-label", "Upload of " + name);
    const line = document.createElement("span");
    line.className = "upload-line";
    const buttons = document.createElement("span");
    buttons.className = "upload-buttons";
    li.append(title, bar, line, buttons);
    $("upload-list").append(li);
    return { li, bar, line, buttons };
  }

  function button(words, label, run) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "secondary small";
    b.textContent = words;
    b.setAttribute("aria-label", label);
    b.addEventListener("click", run);
    return b;
  }

  function setState(item, state, text) {
    item.li.dataset.state = state;
    item.line.textContent = text;
    item.line.classList.toggle("error", state === "failed");
  }

  // One file into folder (as the page holds paths) under rel.
  function enqueue(file, folder, rel) {
    const target = joinPath(folder, rel);
    const place = absoluteOf(folder, session.loginDir); // the folder as stored, the same from any address
    const item = itemFor(rel, target);
    item.bar.max = Math.max(1, file.size);
    const job = { file, target, place, rel, item, upload: null };
    const earlier = store.find(place, { ...fileFacts(file), name: rel });
    if (earlier) offerResume(job, earlier);
    else queue(job, null);
  }

  const fileFacts = (file) => ({ name: file.name, size: file.size, lastModified: file.lastModified });

  // A file an earlier page began: resume it, or start over (the earlier upload ends then).
  function offerResume(job, earlier) {
    setState(job.item, "asking", "An earlier upload of this file stopped part way.");
    const go = (url) => {
      job.item.buttons.replaceChildren();
      if (url === null) {
        const old = new TusUpload({ file: job.file, path: job.target, getKey: () => session.key, url: earlier.url });
        old.cancel();
        store.forget(job.place, { ...fileFacts(job.file), name: job.rel });
      }
      queue(job, url);
    };
    job.item.buttons.append(button("Resume", "Resume the upload of " + job.rel, () => go(earlier.url)),
      button("Start over", "Start the upload of " + job.rel + " over", () => go(null)));
  }

  function queue(job, url) {
    job.url = url;
    setState(job.item, "waiting", "Waiting…");
    const cancel = button("Cancel", "Cancel the upload of " + job.rel, () => cancelJob(job));
    job.item.buttons.replaceChildren(cancel);
    waiting.push(job);
    next();
  }

  function cancelJob(job) {
    const at = waiting.indexOf(job);
    if (at >= 0) waiting.splice(at, 1);
    job.cancelled = true;
    if (job.upload) job.upload.cancel();
    store.forget(job.place, { ...fileFacts(job.file), name: job.rel });
    job.item.buttons.replaceChildren();
    setState(job.item, "cancelled", "Cancelled");
  }

  function next() {
    while (running < AT_ONCE && waiting.length) {
      running++;
      send(waiting.shift()).finally(() => {
        running--;
        next();
      });
    }
  }

  async function send(job) {
    const { item, file } = job;
    const facts = { ...fileFacts(file), name: job.rel };
    const key = session.key;
    let rate = new Rate();
    let done = 0;
    let stored = null; // the server's own count while the connection's buffers hold the rest
    const show = () => setState(item, "sending", stored !== null
      ? "On the server: " + progressText(stored, file.size, rate.perSecond(), hooks.bytes)
      : progressText(done, file.size, rate.perSecond(), hooks.bytes));
    const count = (bytes) => {
      rate.add(performance.now(), bytes);
      item.bar.value = file.size ? bytes : 1;
      show();
    };
    job.upload = new TusUpload({
      // An upload is the key's that began it (the service refuses another), so it keeps that key.
      file, path: job.target, getKey: () => key, url: job.url,
      hooks: {
        created: (url) => store.remember(job.place, facts, url, Date.now()),
        sending: () => {
          if (stored !== null) [stored, rate] = [null, new Rate()];
        },
        progress: (bytes) => {
          done = bytes;
          if (stored === null) count(bytes); // once the server's count is asked for, it is the one shown
        },
        stored: (bytes) => {
          if (stored === null) rate = new Rate();
          stored = bytes;
          count(bytes);
        },
        retrying: (ms, e) =>
          setState(item, "sending", e.message + "; trying again in " + Math.round(ms / 1000) + " s…"),
      },
    });
    show();
    try {
      await job.upload.start();
      store.forget(job.place, facts);
      item.bar.value = item.bar.max;
      item.buttons.replaceChildren();
      setState(item, "done", "Uploaded, " + hooks.bytes(file.size));
      hooks.refresh();
    } catch (e) {
      if (job.cancelled || e.name === "AbortError") return;
      item.buttons.replaceChildren(button("Try again", "Try the upload of " + job.rel + " again", () => {
        queue(job, store.find(job.place, facts)?.url ?? null);
      }));
      if (e instanceof AuthError) hooks.refused();
      setState(item, "failed", "Failed: " + e.message);
      toast("Upload of “" + job.rel + "” failed: " + e.message, true);
    }
  }

  // files: [{ file, rel }] into folder; folders: places to make first (empty ones too).
  async function add(files, folder, folders = []) {
    if (!files.length && !folders.length) return;
    // Files that would land over ones in the folder shown: asked first.
    if (folder === session.path) {
      const here = new Set(session.files.filter((f) => !f.is_dir).map((f) => f.name));
      const over = files.filter((f) => here.has(f.rel));
      if (over.length) {
        const names = over.slice(0, 3).map((f) => "“" + f.rel + "”").join(", ") +
          (over.length > 3 ? " and " + (over.length - 3) + " more" : "");
        const yes = await ask({ title: "Replace " + (over.length === 1 ? "a file" : over.length + " files") + "?",
          text: names + (over.length === 1 ? " is" : " are") + " here already; the upload replaces " +
            (over.length === 1 ? "it." : "them."), ok: "Replace", danger: true });
        if (yes !== true) return;
      }
    }
    for (const rel of foldersToMake(files, folders)) {
      try {
        await api.write("POST", "mkdir", { path: joinPath(folder, rel), parents: "1" });
      } catch (e) {
        if (e instanceof AuthError) return hooks.refused();
        toast("No folder “" + rel + "”: " + e.message, true);
        return;
      }
    }
    if (folders.length) hooks.refresh();
    for (const { file, rel } of files) enqueue(file, folder, rel);
  }

  return { add };
}
