#pragma once

#include <string>

#include "dav/dav_handler.h"

namespace dav {

// One WebDAV request as its method's handler sees it.
struct DavRequest {
  const DavServices& D;
  const Principal& Who;
  http::ResponseWriter& W;
  const http::Request& R;
  // The resource's path under the key's folder, decoded: "/" for the folder itself, else "/a/b"
  // with no trailing '/' (the request's own is in Collection).
  std::string Path;
  bool Collection = false;  // the request's path ended in '/'

  [[nodiscard]] const Services& api() const { return D.Api; }
};

// The handlers of the methods (one file each), called by handleDav once the right is checked.
void davOptions(DavRequest& q);
void davGet(DavRequest& q);  // GET and HEAD
void davPropfind(DavRequest& q);
void davPut(DavRequest& q);
void davMkcol(DavRequest& q);
void davDelete(DavRequest& q);
void davCopy(DavRequest& q);
void davMove(DavRequest& q);
void davProppatch(DavRequest& q);
void davLock(DavRequest& q);
void davUnlock(DavRequest& q);

// The methods that who's rights allow, as Allow lists them ("OPTIONS, GET, ...").
std::string allowedMethods(const RightSet& rights);

}  // namespace dav
