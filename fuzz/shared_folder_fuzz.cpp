// The input is up to three lines: a folder, a path below it and a link's target. Every rule of
// the shared folder runs on the raw lines; the lines are also made into a canonical folder (the
// server's real path) and a link inside it, as the session hands them over.
//
// Checked against a reference written here, which walks elements on a stack: clientPath is rooted,
// clean (no empty, "." or ".." element, no trailing '/') and idempotent, and is the reference's
// walk that never climbs above "/"; folderSetting drops trailing '/' only; inside holds exactly
// when the folder's elements lead the path's (so "/srv/shared" is not inside "/srv/share"), and
// serverPath of a client path under a folder is inside it; a link target that linkTarget returns
// is relative and, walked from the link's own folder, never climbs above the shared folder and
// ends where the target leads; it returns one exactly when the target leads inside. A request's
// confinement for a key folder under a shared folder has a folder exactly when either is set, is
// bounded by the shared folder exactly when both are, and joins a relative key folder under it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "remote/shared_folder.h"

namespace {

using fuzz::require;
using Elements = std::vector<std::string>;
namespace shared = remote::shared;

Elements split(std::string_view path) {
  Elements out;
  std::string element;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!element.empty()) out.push_back(element);
      element.clear();
    } else {
      element += path[i];
    }
  }
  return out;
}

// Applies path's elements to at; false when a ".." has nothing left to take back (and at stays).
bool walk(Elements& at, std::string_view path) {
  bool bounded = true;
  for (const std::string& e : split(path)) {
    if (e == ".") continue;
    if (e != "..") {
      at.push_back(e);
    } else if (at.empty()) {
      bounded = false;
    } else {
      at.pop_back();
    }
  }
  return bounded;
}

std::string rooted(const Elements& elements) {
  if (elements.empty()) return "/";
  std::string out;
  for (const std::string& e : elements) out += "/" + e;
  return out;
}

bool leads(const Elements& head, const Elements& whole) {
  if (head.size() > whole.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] != whole[i]) return false;
  }
  return true;
}

void checkClientPath(std::string_view requested) {
  const std::string c = shared::clientPath(requested);
  require(c.starts_with('/'), "a client path is rooted");
  require(c == "/" || !c.ends_with('/'), "a client path has no trailing '/'");
  require(c.find("//") == std::string::npos, "a client path has no empty element");
  for (const std::string& e : split(c)) require(e != "." && e != "..", "a client path has no dot element");
  require(shared::clientPath(c) == c, "clientPath is idempotent");
  Elements reference;
  walk(reference, requested);
  require(c == rooted(reference), "clientPath is the walk that stops at '/'");
}

void checkFolderSetting(std::string_view setting) {
  const std::string f = shared::folderSetting(setting);
  require(setting.starts_with(f), "folderSetting only cuts the end");
  require(setting.substr(f.size()).find_first_not_of('/') == std::string_view::npos, "folderSetting cuts only '/'");
  require(f.empty() == setting.empty(), "folderSetting keeps something of something");
  require(f == "/" || !f.ends_with('/'), "folderSetting leaves no trailing '/'");
}

// For canonical absolute paths: inside exactly when folder's elements lead real's.
void checkInside(const std::string& real, const std::string& folder) {
  require(shared::inside(real, folder) == leads(split(folder), split(real)), "inside goes by whole elements");
}

void checkRawInside(std::string_view real, std::string_view folder) {
  if (!shared::inside(real, folder) || folder == "/") return;
  require(real.starts_with(folder), "inside a folder starts with it");
  require(real.size() == folder.size() || real[folder.size()] == '/', "inside ends the folder at a '/'");
}

// folder and link are canonical and absolute, link inside folder and not the folder itself.
void checkLinkTarget(const std::string& folder, const std::string& link, std::string_view target) {
  const Elements base = split(folder);
  Elements here = split(link);
  here.pop_back();
  here.erase(here.begin(), here.begin() + static_cast<std::ptrdiff_t>(base.size()));
  // Where the target leads, as elements below folder; none when outside.
  std::optional<Elements> leadsTo;
  if (!target.empty() && target.front() != '/') {
    Elements at = here;
    if (walk(at, target)) leadsTo = at;
  } else if (!target.empty()) {
    Elements at;
    walk(at, target);  // ".." at '/' stays there
    if (leads(base, at)) leadsTo = Elements(at.begin() + static_cast<std::ptrdiff_t>(base.size()), at.end());
  }
  const auto shown = shared::linkTarget(folder, link, target);
  require(shown.has_value() == leadsTo.has_value(), "a target is shown exactly when it leads inside");
  if (!shown) return;
  require(!shown->empty() && !shown->starts_with('/'), "a shown target is relative");
  if (!target.starts_with('/')) require(*shown == target, "a relative target is shown as it is");
  Elements at = here;
  require(walk(at, *shown), "a shown target never climbs above the folder");
  require(at == *leadsTo, "a shown target leads where the target does");
}

void checkConfinement(std::string_view sharedFolder, std::string_view keyFolder) {
  const shared::Confinement c = shared::confinement(sharedFolder, keyFolder);
  const std::string folder = shared::folderSetting(sharedFolder);
  const std::string key = shared::folderSetting(keyFolder);
  require(c.Folder.empty() == (folder.empty() && key.empty()), "a confinement has a folder when one is set");
  require(c.Within == (key.empty() ? std::string() : folder), "a key folder is bounded by the shared folder");
  std::string_view below = key;
  while (below.starts_with('/')) below.remove_prefix(1);
  if (key.empty()) {
    require(c.Folder == folder, "no key folder: the shared folder alone");
  } else if (folder.empty()) {
    require(c.Folder == key, "without a shared folder the key folder is taken as it is");
  } else if (below.empty()) {
    require(c.Folder == folder, "the key folder '/' is the shared folder's top");
  } else {
    require(c.Folder.starts_with(c.Within) && c.Folder.ends_with(below), "a key folder is joined below");
    require(c.Folder.size() == c.Within.size() + below.size() + (c.Within == "/" ? 0 : 1), "joined by one '/'");
    require(shared::inside(c.Folder, c.Within), "a joined key folder is below the shared folder by text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view lines[3];
  std::string_view rest = input;
  for (std::string_view& line : lines) {
    const std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const auto [first, second, third] = lines;

  checkClientPath(input);
  checkFolderSetting(input);
  for (const std::string_view line : lines) {
    checkClientPath(line);
    checkFolderSetting(line);
  }
  checkRawInside(first, second);
  checkConfinement(first, second);
  checkRawInside(second, first);
  if (const auto shown = shared::linkTarget(first, second, third)) {
    require(!shown->empty() && !shown->starts_with('/'), "a shown target is relative");
  }

  // A canonical folder and a path below it, as the server's real paths are.
  const std::string folder = shared::clientPath(first);
  const std::string client = shared::clientPath(second);
  const std::string server = shared::serverPath(folder, client);
  require(shared::inside(server, folder), "a client path's server path lies inside its folder");
  require(server == rooted([&] {
            Elements e = split(folder);
            walk(e, client);
            return e;
          }()),
          "serverPath puts the client path under the folder");
  checkInside(server, folder);
  checkInside(folder, server);
  checkInside(shared::clientPath(second), folder);
  if (client != "/") checkLinkTarget(folder, server, third);
  return 0;
}
