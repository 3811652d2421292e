// The API document (src/api/openapi.json) against what the service does: its paths and methods
// against the route table, its query parameters against each route's declared ones, its security
// against who may call, and its reply schemas against the replies the handlers write.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>  // Boost.JSON built into this test alone
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/api_document.h"
#include "api/handlers.h"
#include "api/routes.h"
#include "base/version.h"
#include "frame/reply.h"
#include "peer_transport.h"
#include "recording_writer.h"
#include "sftp_fake_peer.h"

namespace {

namespace js = boost::json;
using httptest::RecordingWriter;
using httptest::request;
using sftptest::FakePeer;
using Names = std::set<std::string>;

const js::object& document() {
  static const js::value doc = js::parse(apiDocument());
  return doc.as_object();
}

// What a "$ref" within the document leads to; anything else as it is.
const js::object& resolved(const js::object& o) {
  const auto* target = o.if_contains("$ref");
  if (target == nullptr) return o;
  // "#/components/KIND/NAME": the only kind of reference the document makes.
  std::string_view rest = std::string_view(target->as_string()).substr(2);
  const js::object* at = &document();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    at = &at->at(rest.substr(0, slash)).as_object();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return resolved(*at);
}

const js::object& paths() { return document().at("paths").as_object(); }

Names splitMethods(std::string_view list) {
  Names names;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string name(list.substr(0, comma));
    std::erase(name, ' ');
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty()) names.insert(name);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return names;
}

const Names kOperations = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

Names operationsOf(const js::object& item) {
  Names ops;
  for (const auto& [key, value] : item) {
    if (kOperations.contains(key)) ops.insert(key);
  }
  return ops;
}

// The route a described path belongs to: its own, or the Subtree route it lies below.
const Route* routeOfPath(std::string_view path) {
  for (const Route& route : routeTable()) {
    if (path == route.Path) return &route;
  }
  for (const Route& route : routeTable()) {
    if (route.Subtree && path.starts_with(std::string(route.Path) + "/")) return &route;
  }
  return nullptr;
}

TEST(ApiDocument, IsOpenApiOfThisBuild) {
  EXPECT_EQ(document().at("openapi").as_string(), "3.1.0");
  EXPECT_EQ(document().at("info").at("version").as_string(), kVersion);
  EXPECT_EQ(apiDocument().find("BUILD_VERSION"), std::string::npos);
}

TEST(ApiDocument, DescribesEveryRouteAndNoOther) {
  for (const Route& route : routeTable()) {
    bool described = paths().contains(route.Path);
    for (const auto& [path, item] : paths()) {
      if (route.Subtree && std::string_view(path).starts_with(std::string(route.Path) + "/")) described = true;
    }
    EXPECT_TRUE(described) << route.Path;
  }
  for (const auto& [path, item] : paths()) EXPECT_NE(routeOfPath(path), nullptr) << path;
}

// A route with methods of its own is described with exactly those (OPTIONS where the route adds
// to the preflight); one that answers every method by its GET, and HEAD where that differs.
TEST(ApiDocument, DescribesTheMethodsEachRouteAnswers) {
  for (const auto& [path, item] : paths()) {
    const Route* route = routeOfPath(path);
    if (route == nullptr || route->Plugged) continue;
    const bool below = path != route->Path;
    Names ops = operationsOf(item.as_object());
    if (ops.erase("options") == 1) EXPECT_TRUE(route->Options != nullptr && !below) << path;
    const std::string_view methods = below ? route->SubtreeMethods : route->Methods;
    if (methods.empty()) {
      EXPECT_TRUE(ops.contains("get")) << path;
      ops.erase("head");
      EXPECT_EQ(ops, Names{"get"}) << path;
    } else {
      EXPECT_EQ(ops, splitMethods(methods)) << path;
    }
  }
}

Names queryParametersOf(const js::object& item, const js::object& op) {
  Names names;
  for (const js::object* holder : {&item, &op}) {
    if (const auto* list = holder->if_contains("parameters")) {
      for (const js::value& p : list->as_array()) {
        const js::object& param = resolved(p.as_object());
        if (param.at("in").as_string() == "query") names.insert(std::string(param.at("name").as_string()));
      }
    }
  }
  return names;
}

// The parameters each operation names in the query are those its route declares for that method,
// and the signed link's on the routes a link may lead to.
TEST(ApiDocument, NamesTheQueryParametersEachHandlerReads) {
  const Names link = {"expires", "signature", "key"};
  for (const auto& [path, item] : paths()) {
    const Route* route = routeOfPath(path);
    if (route == nullptr || route->Plugged) continue;
    const bool below = path != route->Path;
    for (const std::string& method : operationsOf(item.as_object())) {
      if (method == "options") continue;
      Names expected;
      if (!below) {
        for (const QueryParam& param : route->Query) {
          if (param.Methods.empty() || splitMethods(param.Methods).contains(method)) {
            expected.insert(std::string(param.Name));
          }
        }
        if (route->Who == Caller::KeyOrLink) expected.insert(link.begin(), link.end());
      }
      EXPECT_EQ(queryParametersOf(item.as_object(), item.at(method).as_object()), expected) << method << " " << path;
    }
  }
}

// Each operation's security says who the guard lets in: anyone, a key (in a header, or also in
// the address), or also a signed link.
TEST(ApiDocument, SecurityFollowsWhoMayCall) {
  const std::map<Caller, Names> schemes = {
      {Caller::Anyone, {}},
      {Caller::Key, {"apiKeyHeader", "bearer", "apiKeyQuery"}},
      {Caller::KeyOrLink, {"apiKeyHeader", "bearer", "apiKeyQuery", "signedLink"}},
      {Caller::KeyInHeader, {"apiKeyHeader", "bearer"}},
  };
  const js::object& declared = document().at("components").at("securitySchemes").as_object();
  for (const auto& [path, item] : paths()) {
    const Route* route = routeOfPath(path);
    if (route == nullptr) continue;
    for (const std::string& method : operationsOf(item.as_object())) {
      // The preflight needs no key on any route.
      Names expected = method == "options" && !route->Plugged ? Names{} : schemes.at(route->Who);
      if (route->BasicLogin) expected.insert("basicLogin");
      Names named;
      for (const js::value& requirement : item.at(method).at("security").as_array()) {
        for (const auto& [scheme, scopes] : requirement.as_object()) {
          EXPECT_TRUE(declared.contains(scheme)) << scheme;
          named.insert(scheme);
        }
      }
      EXPECT_EQ(named, expected) << method << " " << path;
    }
  }
}

// Replies written in-process against a fake SFTP peer, each paired with the schema that
// describes it.

using sftptest::entry;

void serveData(FakePeer& peer) {
  peer.dirs["/data"] = {{entry(".", 040755, 1), entry("sub", 040755, 5), entry("notes.txt", 0100644, 3'000, 12)}};
  peer.dirs["/data/sub"] = {{entry(".", 040755, 5)}};
  const std::string text = "one\ntwo\nthree\n";
  sftptest::Bytes bytes(text.size());
  std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return std::byte(c); });
  peer.files["/data/notes.txt"] =
      sftptest::FakeFile{.Content = bytes, .Attrs = sftptest::regularFileAttrs(bytes.size())};
}

// Services around a pool whose every session is a fresh fake peer serving serveData.
struct Fixture {
  explicit Fixture(bool refuse = false, std::int64_t contentMaxBytes = 1 << 20)
      : sessions({.MaxStartups = 8, .Size = 0, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""},
                 ssh::DialSettings{},
                 [this, refuse](const ssh::DialSettings&, std::optional<FifoSemaphore::Permit>)
                     -> Result<std::unique_ptr<remote::SftpSession>> {
                   if (refuse) return fail("SSH dial error to host:22: connection refused");
                   peers.push_back(std::make_unique<FakePeer>());
                   serveData(*peers.back());
                   return remote::SftpSession::start(std::make_unique<sftptest::PeerTransport>(*peers.back()));
                 }),
        services{.Gate = access,
                 .Sessions = sessions,
                 .Limits = {.ListMaxEntries = 100, .ContentMaxBytes = contentMaxBytes, .ArchiveMaxFiles = 100},
                 .TestOverrides = "any",
                 .Figures = nullptr,
                 .ServerFigures = nullptr} {}

  RecordingWriter call(ApiHandler handle, std::string query, std::string method = "GET") {
    RecordingWriter w;
    handle(services, defaultPrincipal({Right::Read, Right::Link, Right::Test, Right::Write}), w,
           request("/", std::move(query), {}, std::move(method)));
    return w;
  }

  std::vector<std::unique_ptr<FakePeer>> peers;
  Clock clock = Clock::system();
  links::Signer signer{"a secret for the test's links", 3600};
  FailureBrake brake{0, std::chrono::seconds(1)};
  KeyFile keys{"", "k", clock, [](const std::string&) {}};
  Access access{.Keys = keys, .Links = signer, .Brake = brake, .Time = clock};
  remote::SessionPool sessions;
  Services services;
};

// The schemas a reply may match: one, or each branch of a oneOf.
std::vector<const js::object*> branches(const js::object& schema) {
  std::vector<const js::object*> out;
  if (const auto* one = schema.if_contains("oneOf")) {
    for (const js::value& b : one->as_array()) out.push_back(&resolved(b.as_object()));
  } else {
    out.push_back(&schema);
  }
  return out;
}

Names namesOf(const js::object& o) {
  Names names;
  for (const auto& [key, value] : o) names.insert(key);
  return names;
}

Names requiredOf(const js::object& schema) {
  Names names;
  if (const auto* list = schema.if_contains("required")) {
    for (const js::value& n : list->as_array()) names.insert(std::string(n.as_string()));
  }
  return names;
}

// Every field a reply has is in its schema, every required one is in the reply, and the replies
// below show every field each schema names.
TEST(ApiDocument, ReplySchemasNameExactlyTheFieldsTheHandlersWrite) {
  Fixture ok;
  Fixture truncating(false, 5);
  Fixture refusing(true);
  RecordingWriter error;
  writeError(error, 404, "No such thing");
  struct Case {
    std::string Schema;  // "Name" or "Name/branch title"
    RecordingWriter Reply;
    std::string Nested = {};  // a field whose value (or first element) is a FileItem
  };
  Case cases[] = {
      {"Error", std::move(error)},
      {"Health", ok.call(handleHealth, "")},
      {"Listing", ok.call(handleList, "path=/data"), "files"},
      {"Content", ok.call(handleContent, "path=/data/notes.txt&lines=2")},
      {"Content", truncating.call(handleContent, "path=/data/notes.txt")},
      {"Link", ok.call(handleLink, "path=/data/notes.txt")},
      {"Whoami", ok.call(handleWhoami, "")},
      {"ConnectionTest/connected", ok.call(handleTest, "")},
      {"ConnectionTest/failed", refusing.call(handleTest, "")},
      {"Written", ok.call(handleMkdir, "path=/data/new", "POST"), "file"},
      {"Written", ok.call(handleMove, "from=/data/notes.txt&to=/data/moved.txt", "POST"), "file"},
      {"Copied", ok.call(handleCopy, "from=/data/notes.txt&to=/data/copy.txt", "POST"), "file"},
      {"Deleted", ok.call(handleFile, "path=/data/notes.txt", "DELETE")},
  };
  const js::object& schemas = document().at("components").at("schemas").as_object();
  std::map<const js::object*, Names> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Schema + ": " + c.Reply.body());
    const auto slash = c.Schema.find('/');
    const js::object* schema = &schemas.at(c.Schema.substr(0, slash)).as_object();
    if (slash != std::string::npos) {
      for (const js::object* branch : branches(*schema)) {
        if (branch->at("title").as_string() == c.Schema.substr(slash + 1)) schema = branch;
      }
    }
    const js::value reply = js::parse(c.Reply.body());
    ASSERT_TRUE(reply.is_object());
    const Names fields = namesOf(reply.as_object());
    const Names described = namesOf(schema->at("properties").as_object());
    for (const std::string& field : fields) EXPECT_TRUE(described.contains(field)) << "undescribed " << field;
    for (const std::string& field : requiredOf(*schema)) EXPECT_TRUE(fields.contains(field)) << "missing " << field;
    seen[schema].insert(fields.begin(), fields.end());
    if (!c.Nested.empty()) {
      const js::value& nested = reply.at(c.Nested);
      const js::value& item = nested.is_array() ? nested.as_array().at(0) : nested;
      const js::object& fileItem = schemas.at("FileItem").as_object();
      EXPECT_EQ(namesOf(item.as_object()), namesOf(fileItem.at("properties").as_object()));
    }
  }
  for (const auto& [schema, fields] : seen) EXPECT_EQ(fields, namesOf(schema->at("properties").as_object()));
}

}  // namespace
