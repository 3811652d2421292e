// What the service says about itself, asked once the key works: the login folder's absolute path
// (for the path bar), whether it signs links, and the key's name, expiry and rights.
import { ServiceError } from "./api.js";

// { home, links, name, expires, rights, webdav }: home is the login folder's absolute path ("/" when
// the service confines requests to a shared folder), or null when it is not known; name and
// expires are strings or null; rights a list of names, or null from a service that sends none. null in place of the whole
// answer: the service did not answer (a lost connection), to be asked again later.
export async function askWhoami(api) {
  try {
    const body = await api.json("whoami");
    const home = typeof body.home === "string" && body.home.startsWith("/") ? body.home : null;
    const text = (v) => (typeof v === "string" && v ? v : null);
    const rights = Array.isArray(body.rights) ? body.rights.filter((r) => typeof r === "string") : null;
    // Where the WebDAV tree is ("/dav/"), or null when the service serves none.
    const webdav = typeof body.webdav === "string" && body.webdav.startsWith("/") && !body.webdav.startsWith("//")
      ? body.webdav : null;
    return { home, links: body.links === true, name: text(body.name), expires: text(body.expires), rights, webdav };
  } catch (e) {
    // A service from before this route: no links, the login folder unknown.
    if (e instanceof ServiceError && e.status === 404) {
      return { home: null, links: false, name: null, expires: null, rights: null, webdav: null };
    }
    return null;
  }
}
