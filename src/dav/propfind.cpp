#include <optional>
#include <string>
#include <vector>

#include "api/session_error.h"
#include "api/validators.h"
#include "base/time_text.h"
#include "dav/dav_reply.h"
#include "dav/dav_request.h"
#include "dav/dav_requests.h"
#include "dav/href.h"
#include "dav/live_properties.h"
#include "dav/xml_reader.h"
#include "dav/xml_writer.h"
#include "frame/reply.h"
#include "remote/file_operations.h"

namespace dav {
namespace {

// One resource of the reply: its path under the key's folder and what the server says of it.
struct Resource {
  std::string Path;
  remote::Entry Stat;
  [[nodiscard]] bool collection() const { return Stat.IsDir; }
};

// Writes the live property name of r, with its value when valueToo; false (nothing written) when
// r has none. With x null, only whether it has one.
bool writeLive(XmlWriter* x, std::string_view name, const Resource& r, bool valueToo) {
  const remote::Entry& e = r.Stat;
  const auto simple = [&](std::string_view value) {
    if (x != nullptr) x->elementDav(name, valueToo ? value : std::string_view());
    return true;
  };
  if (name == "resourcetype") {
    if (x == nullptr) return true;
    x->startDav(name);
    if (valueToo && r.collection()) x->elementDav("collection");
    x->end();
    return true;
  }
  if (name == "getlastmodified") return e.HasMtime && simple(httpDate(static_cast<std::time_t>(e.Mtime)));
  if (r.collection()) return false;
  if (name == "getcontentlength") return e.HasSize && e.Size >= 0 && simple(std::to_string(e.Size));
  if (name == "getcontenttype") return simple("application/octet-stream");
  if (name == "getetag") {
    const std::string etag = entryETag(e);
    return !etag.empty() && simple(etag);
  }
  return false;
}

bool hasLive(const XmlName& name, const Resource& r) {
  return name.Namespace == kDavNamespace && writeLive(nullptr, name.Name, r, false);
}

void writeStatus(XmlWriter& x, int status) { x.elementDav("status", statusLine(status)); }

// One <D:response> of r for what the request asks.
void writeResponse(XmlWriter& x, const DavRequest& q, const PropfindRequest& asked, const Resource& r) {
  x.startDav("response");
  x.elementDav("href", hrefFor(q.D.Prefix, r.Path, r.collection()));
  std::vector<const XmlName*> found;
  std::vector<const XmlName*> missing;
  for (const XmlName& name : asked.Names) (hasLive(name, r) ? found : missing).push_back(&name);
  if (asked.What != PropfindRequest::Kind::Prop || !found.empty()) {
    x.startDav("propstat");
    x.startDav("prop");
    if (asked.What == PropfindRequest::Kind::Prop) {
      for (const XmlName* name : found) writeLive(&x, name->Name, r, true);
    } else {
      const bool values = asked.What == PropfindRequest::Kind::AllProp;
      for (const std::string_view name : kLiveProperties) writeLive(&x, name, r, values);
    }
    x.end();
    writeStatus(x, 200);
    x.end();
  }
  if (!missing.empty()) {
    x.startDav("propstat");
    x.startDav("prop");
    for (const XmlName* name : missing) x.element(*name);
    x.end();
    writeStatus(x, 404);
    x.end();
  }
  x.end();
}

}  // namespace

// PROPFIND (RFC 4918 9.1) of depth 0 or 1 (infinity: 403 propfind-finite-depth): a 207
// multistatus streamed as it is written, a folder's entries from one listing.
void davPropfind(DavRequest& q) {
  const std::string_view depth = q.R.header("Depth");
  if (depth != "0" && depth != "1") {
    if (depth.empty() || depth == "infinity") return writeDavError(q.W, 403, "propfind-finite-depth");
    return writeError(q.W, 400, "Depth must be 0, 1 or infinity");
  }
  auto body = readXmlBody(q.R.Body);
  if (!body) {
    if (body.error().status() == 0) return q.W.abort();
    return writeError(q.W, body.error().status(), body.error().Cause.Text);
  }
  auto asked = parsePropfind(*body);
  if (!asked) return writeError(q.W, 400, asked.error().Text);

  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return writeSessionFailure(q.W, session.error());
  auto real = (*session)->resolve(q.Path);
  if (!real && writeDenied(q.W, real.error())) return;
  auto looked = real ? (*session)->lookUp(*real) : fail(real.error());
  if (!looked) {
    if (looked.error().Kind == ErrorKind::Changed) return writeError(q.W, 409, looked.error().Text);
    return writeError(q.W, 404, "Not found: " + looked.error().Text);
  }
  const Resource self{.Path = q.Path, .Stat = looked->Stat};
  remote::DirectoryListing listing;
  if (depth == "1" && self.collection()) {
    listing = (*session)->readDirectory(*real, q.api().Limits.ListMaxEntries, q.api().Limits.ListMaxBytes);
    if (listing.TooMany || listing.TooManyBytes) {
      return writeError(q.W, 507, "The folder holds more entries than one listing may");
    }
    if (listing.Err) {
      if (writeDenied(q.W, *listing.Err)) return;
      return writeError(q.W, 500, "Failed to list the folder: " + listing.Err->Text);
    }
  }

  MultistatusStream out(q.W);
  XmlWriter x(out.output());
  x.startDav("multistatus");
  writeResponse(x, q, *asked, self);
  for (remote::Entry& e : listing.Entries) {
    if (!remote::plainNameProblem(e.Name).empty()) continue;  // ".", "..", or a name no path can hold
    if (!x.ok()) break;
    Resource child{.Path = q.Path == "/" ? "/" + e.Name : q.Path + "/" + e.Name, .Stat = std::move(e)};
    writeResponse(x, q, *asked, child);
  }
  out.end(x.finish());
}

}  // namespace dav
