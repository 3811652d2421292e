#pragma once

#include <string_view>

#include "api/services.h"
#include "dav/lock_table.h"
#include "dav/property_store.h"
#include "frame/principal.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace dav {

// What the WebDAV handler works with, made once by main beside Services.
struct DavServices {
  const Services& Api;     // the sessions, the limits, the figures
  std::string_view Prefix;  // the route's path ("/dav"): hrefs are made under it
  PropertyStore& Properties;  // dead properties
  LockTable& Locks;
};

// Every request to the route's path and below (the guard has found who): the method's right
// checked (reads need read, changes need write: 403 without it), then the method's handler; a
// method WebDAV does not know gets 405 with Allow.
void handleDav(const DavServices& d, const Principal& who, http::ResponseWriter& w, const http::Request& r);

}  // namespace dav
