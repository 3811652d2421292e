// The Mount card: how to mount the key's folder through the service's WebDAV tree in the file
// managers people use, each line with its own Copy button. The key is the password; the user
// name may be anything. The key itself never goes into a line: "KEY" stands for it.
import { $, toast } from "./dom.js";

const USER = "me";

// The lines for the tree at davRoot ("/dav/") of the service at origin ({ protocol, host }):
// [{ title, note, lines: [{ label, text }] }].
export function mountLines(origin, davRoot) {
  const secure = origin.protocol === "https:";
  const url = origin.protocol + "//" + origin.host + davRoot;
  const rest = origin.host + davRoot;
  return [
    { title: "Windows",
      note: secure ? "Or Explorer: This PC, Map network drive, with the address above; the password is your key."
        : "Windows sends the password over HTTPS only: it refuses this plain HTTP address. " +
          "Reach the service over HTTPS.",
      lines: [{ label: "Command prompt", text: "net use Z: " + url + " /user:" + USER + " KEY" },
        { label: "Explorer: Map network drive, Folder", text: url }] },
    { title: "macOS Finder", note: "Go, Connect to Server (⌘K); any name, your key as the password.",
      lines: [{ label: "Server address", text: url }] },
    { title: "GNOME Files and KDE Dolphin",
      note: "Type the address into the location bar; any name, your key as the password.",
      lines: [{ label: "GNOME Files", text: (secure ? "davs://" : "dav://") + rest },
        { label: "KDE Dolphin", text: (secure ? "webdavs://" : "webdav://") + rest }] },
    { title: "Linux with davfs2", note: "As root; the secrets line keeps the key out of the command line.",
      lines: [{ label: "Line for /etc/davfs2/secrets", text: url + " " + USER + " KEY" },
        { label: "Mount", text: "mount -t davfs " + url + " /mnt/files" }] },
  ];
}

async function copy(text, what) {
  try {
    await navigator.clipboard.writeText(text);
    toast("Copied: " + what);
  } catch (e) {
    toast("The browser refused the clipboard; select the line and copy it by hand.", true);
  }
}

// Fills the card for the tree at davRoot.
export function renderMount(davRoot) {
  const body = $("mount-body");
  body.replaceChildren();
  const url = location.protocol + "//" + location.host + davRoot;
  const lead = document.createElement("p");
  lead.className = "summary";
  lead.textContent = "Your files as a network drive at " + url +
    " (WebDAV). Log in with any user name and your key as the password.";
  body.append(lead);
  for (const group of mountLines(location, davRoot)) {
    const h = document.createElement("h3");
    h.textContent = group.title;
    const note = document.createElement("p");
    note.className = "mount-note";
    note.textContent = group.note;
    const list = document.createElement("dl");
    list.className = "mount-lines";
    for (const line of group.lines) {
      const dt = document.createElement("dt");
      dt.textContent = line.label;
      const dd = document.createElement("dd");
      const code = document.createElement("code");
      code.textContent = line.text;
      const b = document.createElement("button");
      b.type = "button";
      b.className = "secondary small";
      b.textContent = "Copy";
      b.setAttribute("aria-label", "Copy: " + group.title + ", " + line.label);
      b.addEventListener("click", () => copy(line.text, group.title + ", " + line.label));
      dd.append(code, b);
      list.append(dt, dd);
    }
    body.append(h, note, list);
  }
}
