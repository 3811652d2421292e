#include "api/routes.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recording_writer.h"

namespace {

std::string labelOf(std::string_view path) { return routeLabels().at(labelIndex(path)); }

TEST(Routes, EveryPathCountsUnderItsOwnRouteLabel) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"},
      {"/health", "/health"},
      {"/api/sftp/test", "/api/sftp/test"},
      {"/api/sftp/list", "/api/sftp/list"},
      {"/api/sftp/download", "/api/sftp/download"},
      {"/api/sftp/content", "/api/sftp/content"},
      {"/api/sftp/link", "/api/sftp/link"},
      {"/api/sftp/archive", "/api/sftp/archive"},
      {"/api/sftp/whoami", "/api/sftp/whoami"},
      {"/metrics", "/metrics"},
      {"/ui", "/ui"},
      {"/ui/", "/ui"},
      {"/ui/app.js", "/ui"},
      {"/dav", "/dav"},
      {"/dav/a/b.txt", "/dav"},
      {"/davx", "other"},
      {"/uix", "other"},
      {"/api/sftp/list/", "other"},
      {"/API/sftp/list", "other"},
      {"/nothing", "other"},
      {"", "other"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(labelOf(path), label) << path;
}

TEST(Routes, LabelsAreDistinctAndOtherIsLast) {
  const std::vector<std::string> labels = routeLabels();
  EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), labels.size());
  EXPECT_EQ(labels.back(), "other");
  EXPECT_EQ(labels.size(), routeTable().size() + 1);
}

TEST(Routes, LinksLeadToTheRoutesThatTakeThem) {
  EXPECT_EQ(linkRouteNames(), (std::vector<std::string_view>{"download", "archive"}));
  ASSERT_NE(linkRoute("archive"), nullptr);
  EXPECT_EQ(linkRoute("archive")->Path, "/api/sftp/archive");
  EXPECT_EQ(linkRoute("list"), nullptr);
  EXPECT_EQ(linkRoute(""), nullptr);
}

TEST(Routes, HelpNamesEveryRoute) {
  const std::string help = routesHelp();
  for (const Route& route : routeTable()) {
    EXPECT_NE(help.find("  " + std::string(route.Path) + " "), std::string::npos) << route.Path;
  }
}


// A route table of this test's own: every method, methods of a write route, and a prefix route
// with methods of its own below it and a preflight hook.
void echo(const Services&, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  w.writeHeader(204);
  w.header().set("X-Served", r.Method + " " + r.Path + " as " + who.Name);
}
void tusOptions(const Services&, http::ResponseWriter& w) { w.header().set("Tus-Version", "1.0.0"); }

constexpr std::array kTestRoutes = {
    Route{.Path = "/t/any", .Who = Caller::Key, .Handle = echo, .Label = "/t/any", .Help = ""},
    Route{.Path = "/t/file", .Who = Caller::KeyInHeader, .Handle = echo, .Label = "/t/file", .Help = "",
          .Methods = "PUT, DELETE"},
    Route{.Path = "/t/uploads", .Who = Caller::KeyInHeader, .Handle = echo, .Label = "/t/uploads", .Help = "",
          .Subtree = true,
          .Methods = "POST", .SubtreeMethods = "HEAD, PATCH, DELETE", .Options = tusOptions},
};

struct TestRouter {
  Clock clock = Clock::system();
  links::Signer signer{"link-secret", 3600};
  FailureBrake brake{2, std::chrono::seconds(60)};
  KeyFile keys{"", "k", clock, [](const std::string&) {}};
  Access access{.Keys = keys, .Links = signer, .Brake = brake, .Time = clock};
  remote::SessionPool sessions{{.MaxStartups = 1, .Size = 0, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 1,
                                .SharedFolder = ""},
                               ssh::DialSettings{},
                               [](const ssh::DialSettings&, std::optional<FifoSemaphore::Permit>)
                                   -> Result<std::unique_ptr<remote::SftpSession>> { return fail("no dialling here"); }};
  Services services{.Gate = access, .Sessions = sessions, .Limits = {}, .TestOverrides = "", .Figures = nullptr,
                    .ServerFigures = nullptr};
  http::Router router = makeRouter(services, kTestRoutes, {});

  httptest::RecordingWriter serve(std::string method, std::string path, std::string query = "",
                                  std::vector<std::pair<std::string, std::string>> fields = {{"X-API-Key", "k"}}) {
    httptest::RecordingWriter w;
    router.serve(w, httptest::request(std::move(path), std::move(query), std::move(fields), std::move(method)));
    return w;
  }
};

std::string headerOf(httptest::RecordingWriter& w, std::string_view name) {
  const std::string* v = w.header().find(name);
  return v ? *v : "(none)";
}

constexpr std::string_view kInAddress =
    "Writes need the key in a header (X-API-Key or Authorization: Bearer); a key in the address or a signed link "
    "cannot write";

// A route without Methods answers every method as before; one with Methods answers others 405
// with Allow and the error envelope, before any key is looked at; OPTIONS is the preflight, with
// the route's hook; below a prefix route its own methods hold, and the handler sees the path.
TEST(Routes, MethodsAreAnsweredOrRefusedWith405AndAllow) {
  struct Case {
    const char* Method;
    const char* Path;
    int Status;
    const char* Allow;   // "(none)": no Allow header
    const char* Served;  // what the handler saw; "(none)": it did not run
  };
  const Case cases[] = {
      {"GET", "/t/any", 204, "(none)", "GET /t/any as default"},
      {"PATCH", "/t/any", 204, "(none)", "PATCH /t/any as default"},
      {"PUT", "/t/file", 204, "(none)", "PUT /t/file as default"},
      {"DELETE", "/t/file", 204, "(none)", "DELETE /t/file as default"},
      {"GET", "/t/file", 405, "PUT, DELETE, OPTIONS", "(none)"},
      {"put", "/t/file", 405, "PUT, DELETE, OPTIONS", "(none)"},  // methods have case
      {"OPTIONS", "/t/file", 200, "PUT, DELETE, OPTIONS", "(none)"},
      {"POST", "/t/uploads", 204, "(none)", "POST /t/uploads as default"},
      {"PATCH", "/t/uploads", 405, "POST, OPTIONS", "(none)"},
      {"PATCH", "/t/uploads/abc", 204, "(none)", "PATCH /t/uploads/abc as default"},
      {"HEAD", "/t/uploads/a/b", 204, "(none)", "HEAD /t/uploads/a/b as default"},
      {"POST", "/t/uploads/abc", 405, "HEAD, PATCH, DELETE, OPTIONS", "(none)"},
      {"OPTIONS", "/t/uploads/abc", 200, "HEAD, PATCH, DELETE, OPTIONS", "(none)"},
      {"PUT", "/t/file/x", 404, "(none)", "(none)"},      // not a prefix route
      {"POST", "/t/uploadsx", 404, "(none)", "(none)"},   // a prefix takes only the paths below it
  };
  TestRouter t;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    auto w = t.serve(c.Method, c.Path);
    EXPECT_EQ(w.status(), c.Status);
    EXPECT_EQ(headerOf(w, "Allow"), c.Allow);
    EXPECT_EQ(headerOf(w, "X-Served"), c.Served);
    if (c.Status == 405) {
      EXPECT_EQ(w.body(), "{\"message\":\"Method not allowed; this route answers " + std::string(c.Allow) +
                              "\",\"success\":false}\n");
    }
  }
  // Method first: no key, still 405.
  EXPECT_EQ(t.serve("GET", "/t/file", "", {}).status(), 405);
  auto preflight = t.serve("OPTIONS", "/t/uploads", "", {});
  EXPECT_EQ(preflight.status(), 200);
  EXPECT_EQ(headerOf(preflight, "Tus-Version"), "1.0.0");
  EXPECT_EQ(headerOf(preflight, "Access-Control-Allow-Methods"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  auto plain = t.serve("OPTIONS", "/t/file", "", {});
  EXPECT_EQ(headerOf(plain, "Tus-Version"), "(none)");
}

// A write route takes its key from a header only: a key or a signature in the address is refused
// whatever the headers hold, and is no guess for the brake.
TEST(Routes, AKeyInHeaderRouteRefusesAKeyInTheAddress) {
  struct Case {
    const char* Query;
    std::vector<std::pair<std::string, std::string>> Fields;
    int Status;
    std::string_view Message;  // empty: the handler ran
  };
  const Case cases[] = {
      {"", {{"X-API-Key", "k"}}, 204, ""},
      {"", {{"Authorization", "Bearer k"}}, 204, ""},
      {"api_key=k", {}, 401, kInAddress},
      {"api_key=k", {{"X-API-Key", "k"}}, 401, kInAddress},
      {"path=%2Fa&expires=1900000000&signature=abc", {}, 401, kInAddress},
      {"api_key=", {{"X-API-Key", "k"}}, 204, ""},
      {"", {}, 401, "Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'."},
  };
  TestRouter t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    auto w = t.serve("PUT", "/t/file", c.Query, c.Fields);
    EXPECT_EQ(w.status(), c.Status);
    if (c.Message.empty()) {
      EXPECT_EQ(headerOf(w, "X-Served"), "PUT /t/file as default");
    } else {
      EXPECT_EQ(w.body(), "{\"message\":\"" + std::string(c.Message) + "\",\"success\":false}\n");
    }
  }
  // The brake (two guesses) has not been set off by the refusals above.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.serve("PUT", "/t/file", "api_key=k", {}).status(), 401);
  EXPECT_EQ(t.serve("PUT", "/t/file").status(), 204);
  // The same key in the query still serves a route that takes one.
  EXPECT_EQ(t.serve("GET", "/t/any", "api_key=k", {}).status(), 204);
}

// A Plugged route is served by the handler given for its path, behind its guard (here Basic
// logins), at its path and below; without one it is off, and "/" would take its paths.
TEST(Routes, APluggedRouteServesWithItsHandlerOrNotAtAll) {
  constexpr std::array routes = {
      Route{.Path = "/t/dav", .Who = Caller::KeyInHeader, .Handle = nullptr, .Label = "/t/dav", .Help = "",
            .Subtree = true, .Plugged = true, .BasicLogin = true, .OptionsServed = true},
  };
  TestRouter t;
  const PluggedRoute plugged[] = {
      {.Path = "/t/dav", .Handle = [](const Principal& who, http::ResponseWriter& w, const http::Request& r) {
         w.header().set("X-Served", r.Method + " " + r.Path + " as " + who.Name);
         w.writeHeader(207);
       }}};
  http::Router on = makeRouter(t.services, routes, plugged);
  const auto serve = [](http::Router& router, std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> fields) {
    httptest::RecordingWriter w;
    router.serve(w, httptest::request(std::move(path), "", std::move(fields), std::move(method)));
    return w;
  };
  auto below = serve(on, "PROPFIND", "/t/dav/a", {{"Authorization", "Basic dTpr"}});  // u:k
  EXPECT_EQ(below.status(), 207);
  EXPECT_EQ(headerOf(below, "X-Served"), "PROPFIND /t/dav/a as default");
  auto top = serve(on, "OPTIONS", "/t/dav", {{"Authorization", "Basic dTpr"}});
  EXPECT_EQ(headerOf(top, "X-Served"), "OPTIONS /t/dav as default");
  auto asked = serve(on, "OPTIONS", "/t/dav/", {});
  EXPECT_EQ(asked.status(), 401);
  EXPECT_EQ(headerOf(asked, "WWW-Authenticate"), "Basic realm=\"vantorel\"");

  http::Router off = makeRouter(t.services, routes, {});
  EXPECT_EQ(serve(off, "PROPFIND", "/t/dav/a", {{"Authorization", "Basic dTpr"}}).status(), 404);
}

}  // namespace
