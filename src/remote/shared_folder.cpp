#include "remote/shared_folder.h"

#include <vector>

namespace remote::shared {

std::string clientPath(std::string_view requested) {
  std::vector<std::string_view> elements;
  while (!requested.empty()) {
    const std::size_t slash = requested.find('/');
    const std::string_view element = requested.substr(0, slash);
    requested = slash == std::string_view::npos ? std::string_view() : requested.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  if (elements.empty()) return "/";
  std::string path;
  for (const std::string_view element : elements) {
    path += '/';
    path += element;
  }
  return path;
}

std::string serverPath(std::string_view folder, std::string_view client) {
  if (client == "/") return std::string(folder);
  if (folder == "/") return std::string(client);
  std::string path(folder);
  path += client;
  return path;
}

std::string folderSetting(std::string_view setting) {
  while (setting.size() > 1 && setting.back() == '/') setting.remove_suffix(1);
  return std::string(setting);
}

bool inside(std::string_view real, std::string_view folder) {
  if (folder == "/") return real.starts_with('/');
  return real.starts_with(folder) && (real.size() == folder.size() || real[folder.size()] == '/');
}

}  // namespace remote::shared
