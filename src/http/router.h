#pragma once

#include <map>
#include <string>

#include "http/response_writer.h"

namespace http {

// Routes on the whole decoded path, with case; a prefix route takes the paths below it
// ("P/..."), the longest such prefix first; "/" takes every path no other route takes. An exact
// route comes before a prefix route. A path that is not in clean form is redirected to its clean
// form instead.
class Router {
 public:
  void handle(std::string path, Handler handler);
  // Paths below prefix (never prefix itself: handle that apart) reach handler.
  void handleBelow(std::string prefix, Handler handler);
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  [[nodiscard]] const Handler* find(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes_;
  std::map<std::string, Handler, std::less<>> below_;  // by prefix, without its trailing '/'
};

}  // namespace http
