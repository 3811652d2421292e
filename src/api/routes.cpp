/*
 * Holds the table of routes and everything derived from it. makeRouter walks the table once at
 * start-up, wraps each handler in its guard and registers it; the label functions map a request
 * path to a metrics index, the link functions find routes a signed link may open, and routesHelp
 * prints the table. A route added to the table therefore shows up in all of these without further
 * code.
 */
#include "api/routes.h"

#include <algorithm>
#include <array>

#include "api/handlers.h"
#include "api/ui.h"

namespace {

// The order counts: labelIndex takes the first route that covers a path, label indexes follow the
// table from 0, and --help lists the routes in this order. A null Handle without Plugged means the
// browser page, so a new route must set one or the other.
constexpr std::array kRoutes = {
    Route{.Path = "/", .Who = Caller::Anyone, .Handle = handleHealth, .Label = "/",
          .Help = "the status reply, as /health; every path no route takes gets it too"},
    Route{.Path = "/health", .Who = Caller::Anyone, .Handle = handleHealth, .Label = "/health",
          .Help = "the status reply: service, version, the SFTP server relayed"},
    Route{.Path = "/ready", .Who = Caller::Anyone, .Handle = handleReady, .Label = "/ready",
          .Help = "readiness: 200 when a session to the SFTP server can be had, else 503 with why"},
    Route{.Path = "/api/sftp/test", .Who = Caller::Key, .Needs = Right::Test, .Handle = handleTest,
          .Label = "/api/sftp/test",
          .Help = "connection test, on a session of its own (?host=&port=&username=&password=)", .Query = kTestQuery},
    Route{.Path = "/api/sftp/list", .Who = Caller::Key, .Needs = Right::Read, .Handle = handleList,
          .Label = "/api/sftp/list",
          .Help = "?path=&ext=  a folder's entries, folders first, newest first", .Query = kListQuery},
    Route{.Path = "/api/sftp/download", .Who = Caller::KeyOrLink, .Needs = Right::Read, .Handle = handleDownload,
          .Label = "/api/sftp/download", .Help = "?path=  a file's bytes, with ranges and validators",
          .Query = kDownloadQuery},
    Route{.Path = "/api/sftp/content", .Who = Caller::Key, .Needs = Right::Read, .Handle = handleContent,
          .Label = "/api/sftp/content",
          .Help = "?path=&lines=  a text file's first lines as JSON", .Query = kContentQuery},
    Route{.Path = "/api/sftp/link", .Who = Caller::Key, .Needs = Right::Link, .Handle = handleLink,
          .Label = "/api/sftp/link",
          .Help = "?path=&route=&expires_in=  a signed link (LINK_SECRET)", .Query = kLinkQuery},
    Route{.Path = "/api/sftp/archive", .Who = Caller::KeyOrLink, .Needs = Right::Archive, .Handle = handleArchive,
          .Label = "/api/sftp/archive", .Help = "?path=&format=zip|tar|tar.gz  a folder as one archive",
          .Query = kArchiveQuery},
    Route{.Path = "/api/sftp/whoami", .Who = Caller::Key, .Handle = handleWhoami, .Label = "/api/sftp/whoami",
          .Help = "the key's name, rights and expiry, the login folder and whether links are signed"},
    Route{.Path = "/api/sftp/file", .Who = Caller::KeyInHeader, .Needs = Right::Write, .Handle = handleFile,
          .Label = "/api/sftp/file",
          .Help = "?path=  PUT: the body becomes the file, put in place whole (If-None-Match: *, If-Match); "
                  "DELETE: removes the entry (&recursive=1: a folder with all it holds)",
          .Methods = "PUT, DELETE", .Query = kFileQuery},
    Route{.Path = "/api/sftp/mkdir", .Who = Caller::KeyInHeader, .Needs = Right::Write, .Handle = handleMkdir,
          .Label = "/api/sftp/mkdir", .Help = "POST ?path=&parents=1  makes a folder (and those missing above it)",
          .Methods = "POST", .Query = kMkdirQuery},
    Route{.Path = "/api/sftp/move", .Who = Caller::KeyInHeader, .Needs = Right::Write, .Handle = handleMove,
          .Label = "/api/sftp/move", .Help = "POST ?from=&to=&overwrite=1  moves or renames a file, folder or link",
          .Methods = "POST", .Query = kMoveQuery},
    Route{.Path = "/api/sftp/copy", .Who = Caller::KeyInHeader, .Needs = Right::Write, .Handle = handleCopy,
          .Label = "/api/sftp/copy", .Help = "POST ?from=&to=  copies a file or a folder to a new name",
          .Methods = "POST", .Query = kCopyQuery},
    Route{.Path = kUploadsPath, .Who = Caller::KeyInHeader, .Needs = Right::Write, .Handle = handleUploads,
          .Label = kUploadsPath,
          .Help = "resumable uploads (tus 1.0): POST makes one, its URL below takes HEAD, PATCH and DELETE",
          .Subtree = true, .Methods = "POST", .SubtreeMethods = kUploadMethods, .Options = tusOptions,
          .Query = kUploadsQuery},
    Route{.Path = kApiDocumentPath, .Who = Caller::Anyone, .Handle = handleApiDocument, .Label = kApiDocumentPath,
          .Help = "the API's description (OpenAPI 3.1, JSON)"},
    Route{.Path = "/metrics", .Who = Caller::Key, .Needs = Right::Read, .Handle = handleMetrics, .Label = "/metrics",
          .Help = "Prometheus metrics (METRICS=1)", .OnlyWithMetrics = true},
    // Its handler is the dav layer's (main plugs it in with WEBDAV=1); the methods and the rights
    // each needs are the handler's to check.
    Route{.Path = kDavRoute, .Who = Caller::KeyInHeader, .Handle = nullptr, .Label = kDavRoute,
          .Help = "the key's folder as a WebDAV tree, at /dav/ (WEBDAV=1); a Basic login's password is the key",
          .Subtree = true, .Plugged = true, .BasicLogin = true, .OptionsServed = true},
    Route{.Path = "/ui", .Who = Caller::Anyone, .Handle = nullptr, .Label = "/ui",
          .Help = "the browser page, at /ui/", .Subtree = true},
};

// Label of the paths that no route in the table covers.
constexpr std::string_view kOtherLabel = "other";

// True for the route's own path and, for a Subtree route, for what lies below it. The slash test
// stops at element borders: /ui covers /ui/ and /ui/x but not /uix. As / is no Subtree route, it
// covers only itself.
bool covers(const Route& route, std::string_view path) {
  if (path == route.Path) return true;
  return route.Subtree && path.size() > route.Path.size() && path.starts_with(route.Path) &&
         path[route.Path.size()] == '/';
}

// The name a link route goes by: the last element of its path.
std::string_view linkName(const Route& route) { return route.Path.substr(route.Path.rfind('/') + 1); }

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

http::Router makeRouter(const Services& s, std::span<const PluggedRoute> plugged) {
  return makeRouter(s, kRoutes, plugged);
}

// The handlers keep a reference to s and pointers into plugged, so both must outlive the router.
// The table is walked in order, and a route that is switched off is skipped, which leaves its path
// unregistered.
http::Router makeRouter(const Services& s, std::span<const Route> routes, std::span<const PluggedRoute> plugged) {
  http::Router router;
  for (const Route& route : routes) {
    if (route.OnlyWithMetrics && s.Figures == nullptr) continue;
    const PluggedRoute* plug = nullptr;
    // Tested before the null Handle, because a Plugged route has a null Handle too and would
    // otherwise be taken for the browser page.
    if (route.Plugged) {
      const auto it = std::find_if(plugged.begin(), plugged.end(),
                                   [&route](const PluggedRoute& p) { return p.Path == route.Path; });
      if (it == plugged.end()) continue;
      // Points into the caller's span, not at a copy; the handler below calls through it on each
      // request.
      plug = &*it;
    } else if (route.Handle == nullptr) {
      registerUI(router);
      continue;
    }
    // Builds the guard's rules for one set of methods, since a Subtree route can answer different
    // methods at its path and below it. It captures route by reference, which is fine as it is
    // only called within this turn of the loop.
    const auto rules = [&s, &route](std::string_view methods) {
      GuardRules r{.Who = route.Who, .Needs = route.Needs, .Route = route.Path, .Methods = methods,
                   .BasicLogin = route.BasicLogin, .OptionsServed = route.OptionsServed};
      // Copies the function pointer out of the route, so the preflight does not depend on the
      // table entry later on.
      if (const auto options = route.Options) r.Preflight = [&s, options](http::ResponseWriter& w) { options(s, w); };
      return r;
    };
    GuardedHandler next;
    if (plug != nullptr) {
      next = [plug](http::ResponseWriter& w, const http::Request& r, const Principal& who) { plug->Handle(who, w, r); };
    } else {
      next = [&s, handle = route.Handle](http::ResponseWriter& w, const http::Request& r, const Principal& who) {
        handle(s, who, w, r);
      };
    }
    router.handle(std::string(route.Path), guard(s.Gate, rules(route.Methods), next));
    // The same handler serves both registrations, only with other methods: the uploads route takes
    // POST at its path and kUploadMethods below it.
    if (route.Subtree) router.handleBelow(std::string(route.Path), guard(s.Gate, rules(route.SubtreeMethods), next));
  }
  return router;
}

// Routes that share a label get one entry, at the place of the first. The fallback label goes
// last, which labelIndex relies on.
std::vector<std::string> routeLabels() {
  std::vector<std::string> labels;
  for (const Route& route : kRoutes) {
    if (std::find(labels.begin(), labels.end(), route.Label) == labels.end()) labels.emplace_back(route.Label);
  }
  labels.emplace_back(kOtherLabel);
  return labels;
}

// Gives a path's position in routeLabels: / is 0, /health is 1, and /health/x, which no route
// covers, gets the last index. It reads the full table, so a route that makeRouter skipped keeps
// its label. The list is built once, on the first call, and only read afterwards.
std::size_t labelIndex(std::string_view path) {
  static const std::vector<std::string> labels = routeLabels();
  for (const Route& route : kRoutes) {
    if (covers(route, path)) {
      return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), route.Label) - labels.begin());
    }
  }
  return labels.size() - 1;
}

// Null for an unknown name and also for a route that links may not open: download is found, while
// list is not, as it takes a key only. The pointer leads into the static table and stays valid.
const Route* linkRoute(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (route.Who == Caller::KeyOrLink && linkName(route) == name) return &route;
  }
  return nullptr;
}

// The names are views into the table's own path text, so they outlive the returned vector.
std::vector<std::string_view> linkRouteNames() {
  std::vector<std::string_view> names;
  for (const Route& route : kRoutes) {
    if (route.Who == Caller::KeyOrLink) names.push_back(linkName(route));
  }
  return names;
}

std::string routesHelp() {
  std::string text = "Routes (behind the key unless said otherwise):\n";
  for (const Route& route : kRoutes) {
    std::string line = "  " + std::string(route.Path);
    // Help texts start at column 29, counted from 0: the 9 characters of the /health line are
    // padded to 29. A line of 29 or more still gets one space.
    line.resize(std::max<std::size_t>(line.size() + 1, 29), ' ');
    line += route.Help;
    if (route.Who == Caller::Anyone) line += "; no key";
    if (route.Who == Caller::KeyOrLink) line += "; a signed link serves too";
    text += line + "\n";
  }
  return text;
}
