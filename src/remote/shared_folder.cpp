/*
 * Turns paths between a client's view, rooted at "/", and the server's, by text alone. clientPath
 * yields the normalised form that serverPath appends to a folder, confinement works out that
 * folder from two settings, and inside tests a resolved path against one. linkTarget goes the
 * other way, making a link's target fit to show. No state is kept between calls.
 */
#include "remote/shared_folder.h"

#include <algorithm>
#include <vector>

namespace remote::shared {

namespace {

// Applies path's elements to elements: "" and "." are skipped, ".." takes one back. False when a
// ".." finds nothing to take back.
bool walk(std::vector<std::string_view>& elements, std::string_view path) {
  bool inBounds = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.empty()) {
        // Reading goes on after this, so clientPath can ignore the result and stay at the top:
        // "/../a" becomes "/a".
        inBounds = false;
      } else {
        elements.pop_back();
      }
      continue;
    }
    elements.push_back(element);
  }
  return inBounds;
}

}  // namespace

std::string clientPath(std::string_view requested) {
  std::vector<std::string_view> elements;
  walk(elements, requested);
  if (elements.empty()) return "/";
  std::string path;
  for (const std::string_view element : elements) {
    path += '/';
    path += element;
  }
  return path;
}

// client must already be in clientPath's form: it is appended as it stands, ".." included.
std::string serverPath(std::string_view folder, std::string_view client) {
  if (client == "/") return std::string(folder);
  // Appending would double the slash, "/" and "/a" giving "//a".
  if (folder == "/") return std::string(client);
  std::string path(folder);
  path += client;
  return path;
}

std::string folderSetting(std::string_view setting) {
  while (setting.size() > 1 && setting.back() == '/') setting.remove_suffix(1);
  return std::string(setting);
}

Confinement confinement(std::string_view sharedFolder, std::string_view keyFolder) {
  const std::string shared = folderSetting(sharedFolder);
  const std::string key = folderSetting(keyFolder);
  if (key.empty()) return {.Folder = shared, .Within = ""};
  if (shared.empty()) return {.Folder = key, .Within = ""};
  // Under a shared folder a key's folder is named as clients name paths, from its top.
  std::string_view below = key;
  while (below.starts_with('/')) below.remove_prefix(1);
  if (below.empty()) return {.Folder = shared, .Within = shared};
  return {.Folder = shared == "/" ? "/" + std::string(below) : shared + "/" + std::string(below), .Within = shared};
}

bool inside(std::string_view real, std::string_view folder) {
  if (folder == "/") return real.starts_with('/');
  // The prefix must end at an element's end: "/srv/ab" starts with "/srv/a" but is not in it.
  return real.starts_with(folder) && (real.size() == folder.size() || real[folder.size()] == '/');
}

std::optional<std::string> linkTarget(std::string_view folder, std::string_view linkPath, std::string_view target) {
  if (target.empty() || !inside(linkPath, folder)) return std::nullopt;
  // The link's own folder, as elements below folder.
  std::vector<std::string_view> here;
  const std::string_view below = folder == "/" ? linkPath : linkPath.substr(folder.size());
  walk(here, below.substr(0, below.rfind('/') == std::string_view::npos ? 0 : below.rfind('/')));
  if (!target.starts_with('/')) {
    std::vector<std::string_view> there = here;
    // Starting from the link's folder, a ".." may climb as far as folder; one step more fails,
    // even if later elements lead back.
    if (!walk(there, target)) return std::nullopt;
    return std::string(target);
  }
  std::vector<std::string_view> base;
  walk(base, folder);
  std::vector<std::string_view> there;
  walk(there, target);
  // Comparing after ".." is applied keeps "/srv/a/../b" from passing as inside "/srv/a". The size
  // test comes first so that equal never reads past there's end.
  if (there.size() < base.size() || !std::equal(base.begin(), base.end(), there.begin())) return std::nullopt;
  there.erase(there.begin(), there.begin() + static_cast<std::ptrdiff_t>(base.size()));
  std::size_t common = 0;
  while (common < here.size() && common < there.size() && here[common] == there[common]) ++common;
  std::string relative;
  // One step up for each element not shared: in folder "/srv/a", link "/srv/a/x/y/l" to
  // "/srv/a/x/z" shares x, leaves y and gives "../z".
  for (std::size_t i = common; i < here.size(); ++i) relative += "../";
  for (std::size_t i = common; i < there.size(); ++i) {
    relative += there[i];
    relative += '/';
  }
  // The target is the link's own folder.
  if (relative.empty()) return ".";
  relative.pop_back();
  return relative;
}

}  // namespace remote::shared
