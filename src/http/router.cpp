#include "http/router.h"

#include "http/url.h"

namespace http {

void Router::handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::handleBelow(std::string prefix, Handler handler) {
  while (prefix.ends_with('/')) prefix.pop_back();
  below_[std::move(prefix)] = std::move(handler);
}

const Handler* Router::find(std::string_view path) const {
  if (const auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // The parents of path, longest first.
  for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    if (const auto it = below_.find(path.substr(0, slash)); it != below_.end()) return &it->second;
  }
  if (const auto it = routes_.find("/"); it != routes_.end()) return &it->second;
  return nullptr;
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  if (r.Method != "CONNECT") {
    const std::string clean = cleanPath(r.Path);
    if (clean != r.Path) {
      std::string location = escapePath(clean);
      if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
      w.header().set("Location", location);
      w.writeHeader(301);
      return;
    }
  }
  const Handler* handler = find(r.Path);
  if (handler == nullptr) {
    w.writeHeader(404);
    return;
  }
  (*handler)(w, r);
}

}  // namespace http
