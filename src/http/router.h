#pragma once

#include <map>
#include <string>

#include "http/response_writer.h"

namespace http {

// Routes on the whole decoded path, with case; "/" takes every path no other route takes.
// A path that is not in clean form is redirected to its clean form instead.
class Router {
 public:
  void handle(std::string path, Handler handler);
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace http
