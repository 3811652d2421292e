// What the service says about itself, asked once the key works: the login folder's absolute path
// (for the path bar) and whether it signs links.
import { ServiceError } from "./api.js";

// { home, links }: home is the login folder's absolute path ("/" when the service confines
// requests to a shared folder), or null when it is not known. null in place of the whole
// answer: the service did not answer (a lost connection), to be asked again later.
export async function askWhoami(api) {
  try {
    const body = await api.json("whoami");
    const home = typeof body.home === "string" && body.home.startsWith("/") ? body.home : null;
    return { home, links: body.links === true };
  } catch (e) {
    // A service from before this route: no links, the login folder unknown.
    if (e instanceof ServiceError && e.status === 404) return { home: null, links: false };
    return null;
  }
}
