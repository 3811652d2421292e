#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/session_error.h"
#include "base/log.h"
#include "base/quote.h"
#include "dav/change_check.h"
#include "dav/lock_handlers.h"
#include "dav/property_store.h"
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

// What every response of one reply needs beside its resource.
struct Context {
  const DavRequest& Q;
  const Tree& T;
  const PropfindRequest& Asked;
  std::chrono::steady_clock::time_point Now;
  // Whether the tree at the request's path holds any dead property, or any lock applies within it:
  // without, no resource of the reply needs a look-up of its own (a long folder is listed faster).
  bool DeadWithin = true;
  bool LocksWithin = true;
};

// Writes the live property name of r, with its value when valueToo; false (nothing written) when
// r has none. With x null, only whether it has one.
bool writeLive(XmlWriter* x, const Context& c, std::string_view name, const Resource& r, bool valueToo) {
  const remote::Entry& e = r.Stat;
  const auto simple = [&](std::string_view value) {
    if (x != nullptr) x->elementDav(name, valueToo ? value : std::string_view());
    return true;
  };
  const auto complex = [&](auto write) {
    if (x == nullptr) return true;
    if (!valueToo) {
      x->elementDav(name);
    } else {
      write();
    }
    return true;
  };
  if (name == "resourcetype") {
    return complex([&] {
      x->startDav(name);
      if (r.collection()) x->elementDav("collection");
      x->end();
    });
  }
  if (name == "supportedlock") return complex([&] { writeSupportedLock(*x); });
  if (name == "lockdiscovery") {
    return complex([&] {
      const std::vector<Lock> locks = c.LocksWithin ? c.Q.D.Locks.locksOn(c.T.key(r.Path)) : std::vector<Lock>{};
      writeLockDiscovery(*x, locks, [&](std::string_view root) {
        return hrefFor(c.Q.D.Prefix, c.T.clientPath(root), false);
      }, c.Now);
    });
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

bool isLive(const XmlName& name) { return name.Namespace == kDavNamespace && isLiveProperty(name); }

// displayname is the clients' to set (a dead property); until one is set, the resource's own name
// stands in for it: its path's last element, "/" for the top.
std::string shownName(const Resource& r) {
  std::string_view path = r.Path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

void writeStatus(XmlWriter& x, int status) { x.elementDav("status", statusLine(status)); }

// The dead properties of r that the request asks for (all of them but for a named prop).
std::vector<DeadProperty> deadOf(const Context& c, const Resource& r, std::span<const XmlName> named) {
  if (!c.DeadWithin) return {};
  const std::string key = c.T.key(r.Path);
  auto found = c.Asked.What == PropfindRequest::Kind::Prop ? c.Q.D.Properties.named(key, named)
                                                           : c.Q.D.Properties.all(key);
  if (!found) {
    logRecord({.Level = LogLevel::Error,
               .Message = "dead properties of " + quoted(r.Path) + " could not be read: " + found.error().Text,
               .Fields = {{"path", r.Path}, {"error", found.error().Text}}});
    return {};
  }
  return std::move(*found);
}

// One <D:response> of r for what the request asks.
void writeResponse(XmlWriter& x, const Context& c, const Resource& r) {
  const PropfindRequest& asked = c.Asked;
  x.startDav("response");
  x.elementDav("href", hrefFor(c.Q.D.Prefix, r.Path, r.collection()));
  std::vector<const XmlName*> liveFound;
  std::vector<XmlName> deadAsked;
  std::vector<const XmlName*> missing;
  for (const XmlName& name : asked.Names) {
    if (isLive(name)) {
      (writeLive(nullptr, c, name.Name, r, false) ? liveFound : missing).push_back(&name);
    } else if (asked.What == PropfindRequest::Kind::Prop) {
      deadAsked.push_back(name);
    }
  }
  const std::vector<DeadProperty> dead = deadOf(c, r, deadAsked);
  const XmlName displayName = davName("displayname");
  const auto isSet = [&](const XmlName& name) {
    return std::any_of(dead.begin(), dead.end(), [&](const DeadProperty& d) { return d.Name == name; });
  };
  bool nameStandsIn = asked.What != PropfindRequest::Kind::Prop && !isSet(displayName);
  for (const XmlName& name : deadAsked) {
    if (isSet(name)) continue;
    if (name == displayName) {
      nameStandsIn = true;
    } else {
      missing.push_back(&name);
    }
  }
  if (asked.What != PropfindRequest::Kind::Prop || !liveFound.empty() || !dead.empty() || nameStandsIn) {
    x.startDav("propstat");
    x.startDav("prop");
    const bool values = asked.What != PropfindRequest::Kind::PropName;
    if (asked.What == PropfindRequest::Kind::Prop) {
      for (const XmlName* name : liveFound) writeLive(&x, c, name->Name, r, true);
    } else {
      for (const std::string_view name : kLiveProperties) writeLive(&x, c, name, r, values);
    }
    if (nameStandsIn) x.elementDav("displayname", values ? shownName(r) : std::string());
    for (const DeadProperty& d : dead) {
      if (asked.What == PropfindRequest::Kind::PropName) {
        x.element(d.Name);
      } else {
        x.raw(d.Fragment);
      }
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
// multistatus streamed as it is written, a folder's entries a page at a time as the server sends them.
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
  auto tree = treeOf(**session);
  if (!tree && writeDenied(q.W, tree.error())) return;
  if (!tree) return writeSessionFailure(q.W, tree.error());
  if (!ifHolds(q, **session, *tree)) return;
  auto real = (*session)->resolve(q.Path);
  if (!real && writeDenied(q.W, real.error())) return;
  auto looked = real ? (*session)->lookUp(*real) : fail(real.error());
  if (!looked) {
    if (looked.error().Kind == ErrorKind::Changed) return writeError(q.W, 409, looked.error().Text);
    if (looked.error().Kind != ErrorKind::Status) return writeSessionFailure(q.W, looked.error());
    return writeError(q.W, 404, "Not found: " + looked.error().Text);
  }
  const Resource self{.Path = q.Path, .Stat = looked->Stat};
  MultistatusStream out(q.W);
  XmlWriter x(out.output());
  x.startDav("multistatus");
  const std::string key = tree->key(q.Path);
  const auto deadWithin = q.D.Properties.anyWithin(key);
  const Context c{.Q = q,
                  .T = *tree,
                  .Asked = *asked,
                  .Now = std::chrono::steady_clock::now(),
                  .DeadWithin = !deadWithin || *deadWithin,
                  .LocksWithin = !q.D.Locks.locksOn(key).empty() || !q.D.Locks.locksWithin(key).empty()};
  writeResponse(x, c, self);
  if (depth == "1" && self.collection()) {
    // Each page of the folder is written as it comes; the writer sends what it holds as it fills.
    const remote::DirectoryListing listing = (*session)->readDirectoryPages(
        *real, q.api().Limits.ListMaxEntries, q.api().Limits.ListMaxBytes, [&](std::vector<remote::Entry>&& page) {
          for (remote::Entry& e : page) {
            if (!remote::plainNameProblem(e.Name).empty()) continue;  // a name no path can hold
            Resource child{.Path = q.Path == "/" ? "/" + e.Name : q.Path + "/" + e.Name, .Stat = std::move(e)};
            writeResponse(x, c, child);
          }
          return x.ok();
        });
    if (listing.Err && x.ok()) {
      // Nothing has gone out yet: a plain error reply. Else the reply can only be cut short.
      if (out.started()) return q.W.abort();
      if (listing.TooMany || listing.TooManyBytes) {
        return writeError(q.W, 507, "The folder holds more entries than one listing may");
      }
      if (writeDenied(q.W, *listing.Err)) return;
      if (listing.Err->Kind == ErrorKind::Changed) return writeError(q.W, 409, listing.Err->Text);
      return writeError(q.W, 500, "Failed to list the folder: " + listing.Err->Text);
    }
  }
  out.end(x.finish());
}

}  // namespace dav
