// The preview of one file: its first lines, an image, or a notice of what it is; and its
// Download link.
import { AuthError } from "./api.js";
import { $, toast, updateSheet, wide } from "./dom.js";
import { firstByte } from "./downloads.js";
import { IMAGE_LIMIT, imageTypeOf, looksBinary, textPreview, tooLarge } from "./format.js";
import { Latest, Stale } from "./latest.js";
import { keyedDownloadURL, signedLink } from "./links.js";
import { joinPath } from "./paths.js";
import { exactBytes, sizeText } from "./sizes.js";

// The bytes at a file's start that tell text from binary.
const HEAD_BYTES = 4096;

// session: as the view's. hooks: refused() when the key was refused, openFolder(path) for a
// preview that turned out to be a folder, marked(name) for the file now previewed ("" for
// none), closed(name) when a preview that had the focus closed, service() for what the
// service said of itself (null while it is not known).
export function createPreview(api, session, hooks) {
  let name = ""; // the file in the preview
  let path = "";
  let imageURL = ""; // the blob: URL of the image shown
  let imageAbort = null;
  let download = null; // the Download link's { path, url, until } (until: ms of this clock)
  let redispatched = false; // the page's own click on Download, once it has a fresh link
  const loads = new Latest();
  const downloads = new Latest();

  // Whether the path is a folder: the download route refuses folders with 400 (the only 400 it
  // gives for a path that is not empty). The preview cannot tell: OpenSSH opens a folder and
  // reads nothing from it, other servers fail the open with their own words.
  const isDirectory = async (p) => (await api.status("download", { path: p })) === 400;

  // Shown by the address: a folder's name opens that folder instead.
  function showFor(wanted) {
    if (!wanted) {
      hide();
      return;
    }
    if (name === wanted && !$("preview").hidden) return;
    const f = session.files.find((x) => x.name === wanted);
    if (f && f.is_dir) {
      openAsFolder(f.path);
      return;
    }
    open(f || { name: wanted, path: joinPath(session.path, wanted), is_dir: false, size: null });
  }

  // A preview that turned out to be a folder (a link to one): the folder opens, in place of the
  // preview's history entry.
  function openAsFolder(folder) {
    hide();
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    hooks.openFolder(folder);
  }

  function open(f) {
    stop();
    name = f.name;
    path = f.path;
    $("preview").hidden = false;
    $("preview-name").textContent = f.name;
    $("download-link").setAttribute("aria-label", "Download " + f.name);
    hooks.marked(name);
    updateSheet();
    // A failure here shows when Download is clicked, which asks again.
    prepareDownload(f.path).catch(() => {});
    const type = imageTypeOf(f.name);
    if (type && Number(f.size) > IMAGE_LIMIT) showNotice(f, tooLarge(Number(f.size)));
    else if (type) loadImage(f, type);
    else loadText(f);
    // As a sheet the preview covers the list: the focus moves into it.
    if (!wide().matches) $("preview-name").focus();
  }

  // The preview's parts: "text", "image", "notice", or none while it loads or after a failure.
  function mode(m) {
    $("lines-field").hidden = m !== "text";
    $("preview-text").hidden = m !== "text";
    $("preview-image-box").hidden = m !== "image";
    $("preview-notice").hidden = m !== "notice";
  }

  // size: the file's size in bytes, whose exact count shows on hover.
  function setMeta(text, isError, size) {
    const meta = $("preview-meta");
    meta.className = "summary" + (isError ? " error" : "");
    meta.textContent = text;
    if (size === undefined) meta.removeAttribute("title");
    else meta.title = exactBytes(size);
  }

  // In place of a preview: what the file is, and its download.
  function showNotice(f, text) {
    loads.drop();
    mode("notice");
    $("preview-notice").textContent = text;
    setMeta("No preview · download it to open it · " + f.path, false, f.size ?? undefined);
  }

  function failed(e) {
    if (e instanceof Stale || e.name === "AbortError") return;
    if (e instanceof AuthError) {
      hooks.refused();
      return;
    }
    mode("");
    setMeta(e.message, true);
  }

  // The file's first few KiB (a range of the download route) tell binary from text before any
  // line is asked for; a folder answers 400 there. null: the file is text (or empty).
  async function binaryHead(f, req) {
    let res;
    try {
      const range = { Range: "bytes=0-" + (HEAD_BYTES - 1) };
      res = await req.answer(api.file("download", { path: f.path }, undefined, range));
    } catch (e) {
      if (e instanceof Stale || e instanceof AuthError) throw e;
      if (e.status === 400) return "folder";
      if (e.status === 416) return null; // an empty file
      throw e;
    }
    const reader = res.body.getReader();
    const chunks = [];
    let have = 0;
    while (have < HEAD_BYTES) {
      const { done, value } = await req.answer(reader.read());
      if (done) break;
      chunks.push(value);
      have += value.length;
    }
    reader.cancel().catch(() => {}); // a server that ignored the range: the rest is not wanted
    const head = new Uint8Array(Math.min(have, HEAD_BYTES));
    let at = 0;
    for (const c of chunks) {
      const part = c.subarray(0, head.length - at);
      head.set(part, at);
      at += part.length;
      if (at >= head.length) break;
    }
    // stream: a character cut at the end of the head is no replacement character.
    const text = new TextDecoder("utf-8").decode(head, { stream: true });
    if (!looksBinary(text)) return null;
    const total = /\/(\d+)$/.exec(res.headers.get("Content-Range") || "");
    return { size: total ? Number(total[1]) : f.size ?? null };
  }

  async function loadText(f) {
    const req = loads.begin();
    const pre = $("preview-text");
    mode("");
    setMeta("Loading…");
    pre.textContent = "";
    try {
      const binary = await binaryHead(f, req);
      if (binary === "folder") {
        openAsFolder(f.path);
        return;
      }
      if (binary !== null) {
        const text = binary.size === null ? "Binary file" : "Binary file, " + sizeText(binary.size);
        showNotice({ ...f, size: binary.size }, text);
        return;
      }
      let r;
      try {
        r = await req.answer(api.json("content", { path: f.path, lines: $("lines-select").value }));
      } catch (e) {
        if (e instanceof Stale || e instanceof AuthError) throw e;
        if (await req.answer(isDirectory(f.path))) openAsFolder(f.path);
        else throw e;
        return;
      }
      // OpenSSH opens a folder and reads nothing: no line from something that has a size.
      if (r.lines_read === 0 && Number(r.size) > 0 && !r.truncated && await req.answer(isDirectory(f.path))) {
        openAsFolder(f.path);
        return;
      }
      const shown = textPreview(r);
      if (shown.notice) {
        showNotice({ ...f, size: r.size }, shown.notice);
        return;
      }
      mode("text");
      setMeta(shown.meta, false, r.size ?? undefined);
      pre.textContent = shown.text;
      pre.classList.toggle("empty", shown.empty);
    } catch (e) {
      failed(e);
    }
  }

  // The image is fetched with the key in a header (no URL carries it) and shown from a blob:
  // URL typed by its extension (an SVG shows only as an image: its scripts never run).
  async function loadImage(f, type) {
    const req = loads.begin();
    const controller = new AbortController();
    imageAbort = controller;
    mode("");
    setMeta("Loading…");
    try {
      let res;
      try {
        res = await req.answer(api.file("download", { path: f.path }, controller.signal));
      } catch (e) {
        if (e.status !== 400) throw e;
        openAsFolder(f.path); // "Target path is a directory, not a file."
        return;
      }
      const size = Number(res.headers.get("X-File-Size") || res.headers.get("Content-Length"));
      if (size > IMAGE_LIMIT) {
        controller.abort();
        showNotice(f, tooLarge(size));
        return;
      }
      const blob = await req.answer(res.blob());
      const url = URL.createObjectURL(new Blob([blob], { type }));
      imageURL = url;
      const img = $("preview-image");
      img.alt = f.name;
      img.src = url;
      try {
        await req.answer(img.decode());
      } catch (e) {
        if (e instanceof Stale) throw e;
        showNotice(f, "Not an image this browser can show, " + sizeText(blob.size));
        return;
      }
      mode("image");
      setMeta(sizeText(blob.size) + " · " + img.naturalWidth + " × " + img.naturalHeight + " px · " + f.path, false,
        blob.size);
    } catch (e) {
      failed(e);
    }
  }

  // Ends whatever the preview was loading and lets go of its image.
  function stop() {
    loads.drop();
    if (imageAbort) imageAbort.abort();
    imageAbort = null;
    $("preview-image").removeAttribute("src");
    if (imageURL) URL.revokeObjectURL(imageURL);
    imageURL = "";
  }

  function hide() {
    if (!name && $("preview").hidden) return;
    const hadFocus = $("preview").contains(document.activeElement);
    const was = name;
    stop();
    downloads.drop();
    download = null;
    $("download-link").href = "#";
    name = "";
    path = "";
    $("preview").hidden = true;
    hooks.marked("");
    updateSheet();
    if (hadFocus) hooks.closed(was);
  }

  // The URL the Download link points at: a signed link when the service signs them (fetched
  // now, so a plain click, a middle click or "copy link address" all work), the key in the
  // query otherwise. Until it is known the link points nowhere ("#"); a click then waits.
  async function prepareDownload(p) {
    const req = downloads.begin();
    const link = $("download-link");
    download = null;
    link.href = "#";
    const service = await req.answer(hooks.service());
    if (service === null) throw new Error("The service did not say whether it signs links");
    const target = service.links ? await req.answer(signedLink(api, p))
      : { url: keyedDownloadURL(p, session.key), until: Infinity };
    download = { path: p, url: target.url, until: target.until };
    link.href = target.url;
    return download;
  }

  // A plain click on Download looks at the link's first byte before the browser takes it, so
  // that a failure (the file gone, a link refused) says why; a link that is missing or about to
  // expire is made anew first. A middle click or "copy link address" takes the link as it is.
  async function downloadClick(e) {
    if (redispatched) {
      redispatched = false; // the click below, on a link checked just now: the browser downloads
      return;
    }
    e.preventDefault();
    const name0 = name;
    try {
      const ready = download && download.path === path && Date.now() < download.until ? download
        : await prepareDownload(path);
      if (ready.path !== path) return;
      await firstByte(ready.url, { range: true });
      if (ready.path !== path) return;
      redispatched = true;
      $("download-link").click();
    } catch (err) {
      if (err instanceof Stale) return;
      if (err instanceof AuthError) {
        hooks.refused();
        return;
      }
      toast("Download of " + name0 + " failed: " + err.message, true);
    }
  }

  function wire() {
    $("lines-select").addEventListener("change", () => {
      if (!name) return;
      const f = session.files.find((x) => x.name === name);
      loadText(f || { name, path });
    });
    $("download-link").addEventListener("click", downloadClick);
  }

  return {
    wire,
    showFor,
    hide,
    get name() {
      return name;
    },
  };
}
