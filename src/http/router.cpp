#include "http/router.h"

#include "http/url.h"

namespace http {

void Router::handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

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
  auto it = routes_.find(r.Path);
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    w.writeHeader(404);
    return;
  }
  it->second(w, r);
}

}  // namespace http
