#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/query_params.h"
#include "api/services.h"
#include "frame/guard.h"
#include "http/router.h"

// One route of the service: the router, the metrics labels, the signed-link check and --help
// all read this one table.
struct Route {
  std::string_view Path;
  Caller Who;
  std::optional<Right> Needs = {};  // the right a key must hold; none: any key in force (or anyone)
  ApiHandler Handle;        // null: the route's paths are registered apart (the page's files), or Plugged
  std::string_view Label;   // the metrics label of requests on it
  std::string_view Help;    // its line in --help
  // Paths below Path/ carry the label too, and with a Handle reach it (r.Path tells which).
  bool Subtree = false;
  bool OnlyWithMetrics = false;
  // The methods Path answers, as "PUT, DELETE": any other gets 405 with Allow (OPTIONS is the
  // preflight). Empty: every method.
  std::string_view Methods = {};
  // The same for the paths below Path/ of a Subtree route.
  std::string_view SubtreeMethods = {};
  // Adds headers to the preflight's reply (OPTIONS) before it is written; null: none.
  void (*Options)(const Services&, http::ResponseWriter&) = nullptr;
  // Its handler comes from a layer above api (makeRouter's plugged); none given: the route is off.
  bool Plugged = false;
  // See GuardRules: the key as a Basic login's password, and OPTIONS behind the key.
  bool BasicLogin = false;
  bool OptionsServed = false;
  // The query parameters its handler reads (at Path; the paths below a Subtree route take none).
  QueryParams Query = {};
};

// The WebDAV tree's route, plugged in by main from the dav layer.
inline constexpr std::string_view kDavRoute = "/dav";

// The handler of a Plugged route, behind its guard.
using PluggedHandle = std::function<void(const Principal& who, http::ResponseWriter& w, const http::Request& r)>;
struct PluggedRoute {
  std::string_view Path;  // the Plugged route's
  PluggedHandle Handle;
};

std::span<const Route> routeTable();

// The router of the service: every route of the table behind its guard, and the page's files;
// the Plugged routes with their handlers from plugged (which must outlive the router).
http::Router makeRouter(const Services& s, std::span<const PluggedRoute> plugged = {});
// The same over another table (tests).
http::Router makeRouter(const Services& s, std::span<const Route> routes, std::span<const PluggedRoute> plugged);

// The metrics labels, one per route label and "other" last; labelIndex gives a path's.
std::vector<std::string> routeLabels();
std::size_t labelIndex(std::string_view path);

// The routes a signed link may lead to, by the name that /api/sftp/link takes ("download").
const Route* linkRoute(std::string_view name);
std::vector<std::string_view> linkRouteNames();

// The routes' part of --help.
std::string routesHelp();
