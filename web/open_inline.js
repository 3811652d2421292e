// The preview's Open: the file in a new tab, shown by the browser (images but SVG, PDF, plain
// text, audio, video). With signed links it is a signed link with inline=1, made when the
// preview opens so that a plain click opens it. Without them no URL may carry the key (a new
// tab cannot send it in a header, and a key in an address stays in the history), so the page
// fetches the bytes with the key in the header and opens them from a blob: URL typed by the
// extension, never by what the server says, so that nothing the SFTP server holds runs here.
import { AuthError } from "./api.js";
import { $, toast } from "./dom.js";
import { inlineTypeOf } from "./inline_types.js";
import { Latest, Stale } from "./latest.js";
import { linkOf } from "./links.js";

// Without signed links, files up to this size are opened from the page's memory.
export const BLOB_LIMIT = 200 * 1024 * 1024;

// hooks: service() what the service said of itself, refused(), bytes(n).
export function createOpener(api, hooks) {
  const links = new Latest();
  let file = null; // { name, path, size, type }

  // The preview now shows f (or nothing, for null).
  async function show(f) {
    const a = $("open-link");
    const req = links.begin();
    file = f && inlineTypeOf(f.name) ? { ...f, type: inlineTypeOf(f.name) } : null;
    a.hidden = file === null;
    a.removeAttribute("href");
    if (file === null) return;
    a.setAttribute("aria-label", "Open " + f.name + " in a new tab");
    try {
      const service = await req.answer(hooks.service());
      if (!service || !service.links) return;
      const asked = Date.now();
      const { res, body } = await req.answer(api.reply("link", { path: f.path, inline: "1" }));
      const link = linkOf(body, res.headers.get("Date"), asked);
      a.href = link.url.includes("inline=1") ? link.url : link.url + "&inline=1";
    } catch (e) {
      if (!(e instanceof Stale)) a.removeAttribute("href"); // a click fetches the bytes then
    }
  }

  async function click(e) {
    const a = $("open-link");
    if (a.hasAttribute("href") || file === null) return; // the browser opens the signed link
    e.preventDefault();
    const f = file;
    if (Number(f.size) > BLOB_LIMIT) {
      toast("“" + f.name + "” is too large to open here (" + hooks.bytes(Number(f.size)) + "); download it.", true);
      return;
    }
    // Opened now, within the click, so that no pop-up blocker stops it; filled once the bytes are in.
    const tab = window.open("about:blank", "_blank");
    try {
      const res = await api.file("download", { path: f.path });
      const blob = new Blob([await res.blob()], { type: f.type });
      const url = URL.createObjectURL(blob);
      setTimeout(() => URL.revokeObjectURL(url), 5 * 60 * 1000);
      if (tab) {
        tab.opener = null;
        tab.location.href = url;
      }
    } catch (err) {
      tab?.close();
      if (err instanceof AuthError) hooks.refused();
      else toast("Cannot open “" + f.name + "”: " + err.message, true);
    }
  }

  $("open-link").addEventListener("click", click);
  return { show };
}
