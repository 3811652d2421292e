// A folder as one zip, handed to the browser's downloads once the service has begun to send it:
// until its first byte arrives the button says "Preparing…" (the service lists the whole folder
// first, which can take a while); a refusal (413 past the archive limits, 404 for a folder that
// went away) shows the service's own words.
import { AuthError } from "./api.js";
import { toast } from "./dom.js";
import { firstByte, saveURL } from "./downloads.js";
import { keyedArchiveURL, signedLink } from "./links.js";
import { baseName } from "./paths.js";

const PREPARING = "Preparing…";

// path: the folder's absolute path where known. known: what the service said of itself
// (whoami, with links). button: the control that started it, busy meanwhile (or null).
// Returns "auth" when the key was refused.
export async function downloadArchive({ api, key, path, known, button }) {
  const name = (baseName(path) || "archive") + ".zip";
  const label = button ? button.textContent : "";
  if (button) {
    button.disabled = true;
    button.setAttribute("aria-busy", "true");
    if (button.classList.contains("archive-button")) button.textContent = PREPARING;
  }
  toast(PREPARING + " " + name, false, true);
  try {
    if (known === null) throw new Error("The service did not say whether it signs links");
    const url = known.links ? (await signedLink(api, path, "archive")).url + "&format=zip"
      : keyedArchiveURL(path, key);
    await firstByte(url, { key: known.links ? "" : key });
    saveURL(url);
    toast(name + ": the download has started");
    return "ok";
  } catch (e) {
    if (e instanceof AuthError) {
      toast("");
      return "auth";
    }
    toast(name + " failed: " + e.message, true, true);
    return "error";
  } finally {
    if (button) {
      button.disabled = false;
      button.removeAttribute("aria-busy");
      if (button.classList.contains("archive-button")) button.textContent = label;
    }
  }
}
