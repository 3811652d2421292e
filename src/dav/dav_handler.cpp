#include "dav/dav_handler.h"

#include <array>
#include <optional>
#include <string>

#include "dav/dav_request.h"
#include "frame/guard.h"
#include "frame/reply.h"

namespace dav {
namespace {

struct Method {
  std::string_view Name;
  std::optional<Right> Needs;  // none: any key in force
  void (*Handle)(DavRequest&);
};

// The methods of the tree, in the order Allow lists them, with the right each needs.
constexpr std::array kMethods = {
    Method{"OPTIONS", std::nullopt, davOptions},
    Method{"GET", Right::Read, davGet},
    Method{"HEAD", Right::Read, davGet},
    Method{"PROPFIND", Right::Read, davPropfind},
    Method{"PUT", Right::Write, davPut},
    Method{"DELETE", Right::Write, davDelete},
    Method{"MKCOL", Right::Write, davMkcol},
    Method{"COPY", Right::Write, davCopy},
    Method{"MOVE", Right::Write, davMove},
    Method{"PROPPATCH", Right::Write, davProppatch},
    Method{"LOCK", Right::Write, davLock},
    Method{"UNLOCK", Right::Write, davUnlock},
};

// The path under the prefix, decoded, as DavRequest holds it; none when r.Path is not below it.
std::optional<DavRequest> requestOf(const DavServices& d, const Principal& who, http::ResponseWriter& w,
                                    const http::Request& r) {
  if (!r.Path.starts_with(d.Prefix)) return std::nullopt;
  std::string path = r.Path.substr(d.Prefix.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  const bool collection = path.empty() || path.ends_with('/');
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/";
  return DavRequest{.D = d, .Who = who, .W = w, .R = r, .Path = std::move(path), .Collection = collection};
}

}  // namespace

std::string allowedMethods(const RightSet& rights) {
  std::string out;
  for (const Method& m : kMethods) {
    if (m.Needs && !rights.has(*m.Needs)) continue;
    if (!out.empty()) out += ", ";
    out += m.Name;
  }
  return out;
}

void handleDav(const DavServices& d, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const Method* method = nullptr;
  for (const Method& m : kMethods) {
    if (m.Name == r.Method) method = &m;
  }
  if (method == nullptr) {
    w.header().set("Allow", allowedMethods(who.Rights));
    writeError(w, 405, "Method not allowed; WebDAV here answers " + allowedMethods(RightSet{Right::Read, Right::Write}));
    return;
  }
  if (method->Needs && !who.Rights.has(*method->Needs)) {
    writeNotAllowed(w, *method->Needs);
    return;
  }
  auto q = requestOf(d, who, w, r);
  if (!q) {
    writeError(w, 404, "Not a WebDAV path");
    return;
  }
  method->Handle(*q);
}

void davOptions(DavRequest& q) {
  q.W.header().set("DAV", "1, 2");
  q.W.header().set("MS-Author-Via", "DAV");
  q.W.header().set("Allow", allowedMethods(q.Who.Rights));
  q.W.header().set("Content-Length", "0");
  q.W.writeHeader(200);
}

}  // namespace dav
