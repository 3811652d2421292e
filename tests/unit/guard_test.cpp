#include "frame/guard.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "recording_writer.h"

namespace {

using httptest::RecordingWriter;
using httptest::request;

constexpr std::string_view kRoute = "/api/sftp/download";
constexpr std::int64_t kNow = 1'800'000'000;

// A guard over a handler that answers 204, with a clock that stands still and API_KEY "right-key"
// (none when apiKey is none) besides the entries of a keys file when one is given.
struct Guarded {
  explicit Guarded(std::string linkSecret = "link-secret", std::optional<std::string> apiKey = "right-key",
                   std::string keysFile = "")
      : signer(std::move(linkSecret), 3600),
        keys(std::move(keysFile), std::move(apiKey), clock, [](const std::string&) {}) {}

  Clock clock{.UnixSeconds = [] { return kNow; }, .Steady = [] { return std::chrono::steady_clock::time_point{}; }};
  links::Signer signer;
  FailureBrake brake{3, std::chrono::seconds(60)};
  KeyFile keys;
  Access access{.Keys = keys, .Links = signer, .Brake = brake, .Time = clock};
  int called = 0;
  std::string ranAs;

  RecordingWriter reply(Caller who, const http::Request& r, std::optional<Right> needs = std::nullopt) {
    const http::Handler h =
        guard(access, {.Who = who, .Needs = needs, .Route = kRoute}, [this](http::ResponseWriter& w, const http::Request&, const Principal& p) {
          ++called;
          ranAs = p.Name;
          w.writeHeader(204);
        });
    RecordingWriter w;
    h(w, r);
    return w;
  }
  int status(Caller who, const http::Request& r) { return reply(who, r).status(); }
};

TEST(Guard, TakesTheKeyFromTheHeaderTheBearerOrTheQuery) {
  struct Case {
    std::string Query;
    std::vector<std::pair<std::string, std::string>> Fields;
    int Status;
  };
  const Case cases[] = {
      {"", {{"X-API-Key", "right-key"}}, 204},
      {"", {{"x-api-key", "right-key"}}, 204},
      {"", {{"Authorization", "Bearer right-key"}}, 204},
      {"api_key=right-key", {}, 204},
      {"", {{"Authorization", "Basic right-key"}}, 401},
      {"", {{"X-API-Key", "right-ke"}}, 401},
      {"", {{"X-API-Key", "right-key!"}}, 401},
      {"", {}, 401},
      // The header is asked first: a wrong one is not saved by a right query key.
      {"api_key=right-key", {{"X-API-Key", "wrong"}}, 401},
  };
  for (const Case& c : cases) {
    Guarded g;
    EXPECT_EQ(g.status(Caller::Key, request("/api/sftp/list", c.Query, c.Fields)), c.Status) << c.Query;
  }
}

TEST(Guard, EmptyKeyRefusesEveryKeyAndPreflightNeedsNone) {
  Guarded g("link-secret", std::nullopt);
  EXPECT_EQ(g.status(Caller::Key, request("/x", "", {{"X-API-Key", ""}})), 401);
  EXPECT_EQ(g.status(Caller::Key, request("/x", "", {}, "OPTIONS")), 200);
  EXPECT_EQ(g.called, 0);
  EXPECT_EQ(g.status(Caller::Anyone, request("/x")), 204);
}

TEST(Guard, SignedLinksServeOnlyTheirRouteAndPath) {
  Guarded g;
  const auto link = [&](std::int64_t expires, std::string_view path = "/a b") {
    const std::string url = g.signer.url(kRoute, path, expires);
    return request(std::string(kRoute), url.substr(url.find('?') + 1));
  };
  EXPECT_EQ(g.status(Caller::KeyOrLink, link(kNow + 60)), 204);
  EXPECT_EQ(g.status(Caller::KeyOrLink, link(kNow)), 401);  // expired at its second
  EXPECT_EQ(g.status(Caller::Key, link(kNow + 60)), 401);    // a route that takes no links
  http::Request tampered = link(kNow + 60);
  tampered.RawQuery.replace(tampered.RawQuery.find("a%20b"), 5, "a%20c");
  EXPECT_EQ(g.status(Caller::KeyOrLink, tampered), 401);
  EXPECT_EQ(g.called, 1);

  // Without a secret no link is worth anything, and none is counted as a guess.
  Guarded off("");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(off.status(Caller::KeyOrLink, link(kNow + 60)), 401);
  EXPECT_EQ(off.status(Caller::Key, request("/x", "", {{"X-API-Key", "right-key"}})), 204);
}

TEST(Guard, WrongKeysAndForgedLinksBrakeTheAddressMissingKeysDoNot) {
  Guarded g;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.status(Caller::Key, request("/x")), 401);
  EXPECT_EQ(g.status(Caller::Key, request("/x", "", {{"X-API-Key", "wrong"}})), 401);
  EXPECT_EQ(g.status(Caller::KeyOrLink, request("/x", "path=%2Fa&expires=1900000000&signature=forged")), 401);
  EXPECT_EQ(g.status(Caller::Key, request("/x", "", {{"X-API-Key", "wrong"}})), 401);
  // Three refusals within the window: now even the right key waits.
  RecordingWriter w;
  guard(g.access, {.Who = Caller::Key, .Route = kRoute},
        [](http::ResponseWriter&, const http::Request&, const Principal&) {})(
      w, request("/x", "", {{"X-API-Key", "right-key"}}));
  EXPECT_EQ(w.status(), 429);
  ASSERT_NE(w.header().find("Retry-After"), nullptr);
  EXPECT_EQ(*w.header().find("Retry-After"), "60");
  http::Request elsewhere = request("/x", "", {{"X-API-Key", "right-key"}});
  elsewhere.Client = "192.0.2.8";
  EXPECT_EQ(g.status(Caller::Key, elsewhere), 204);
}

// A keys file for one guard test, removed after it.
struct KeysFile {
  explicit KeysFile(const std::string& text)
      : path(std::filesystem::temp_directory_path() / ("guard_test." + std::to_string(::getpid()))) {
    std::ofstream(path) << text;
  }
  ~KeysFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

TEST(Guard, RunsAsTheKeysPrincipalWithinItsRightsAndUntilItsExpiry) {
  const KeysFile file("reader " + hashText(hashKey("reader-key")) + " /r read -\n" +
                      "gone " + hashText(hashKey("gone-key")) + " . read,archive " + expiryText(kNow) + "\n" +
                      "later " + hashText(hashKey("later-key")) + " . read,archive " + expiryText(kNow + 1) + "\n");
  Guarded g("link-secret", "right-key", file.path.string());
  struct Case {
    std::string Key;
    std::optional<Right> Needs;
    int Status;
    std::string Failure;  // the reply's error and the access log's reason
    std::string Name;     // noted for the access log
  };
  const Case cases[] = {
      {"reader-key", Right::Read, 204, "", "reader"},
      {"reader-key", std::nullopt, 204, "", "reader"},
      {"reader-key", Right::Archive, 403, "This key may not make archives", "reader"},
      {"reader-key", Right::TestOverrides, 403, "This key may not choose the connection test's server or login",
       "reader"},
      {"gone-key", Right::Read, 401, "API key expired", "gone"},  // from its second on
      {"later-key", Right::Archive, 204, "", "later"},
      {"right-key", Right::TestOverrides, 204, "", "default"},
      {"right-key", Right::Write, 403, "This key may not write", "default"},
      {"wrong-key", Right::Read, 401, "Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'.", ""},
  };
  for (const Case& c : cases) {
    g.ranAs.clear();
    const RecordingWriter w = g.reply(Caller::Key, request("/x", "", {{"X-API-Key", c.Key}}), c.Needs);
    EXPECT_EQ(w.status(), c.Status) << c.Key;
    EXPECT_EQ(w.failure(), c.Failure) << c.Key;
    EXPECT_EQ(w.principal(), c.Name) << c.Key;
    EXPECT_EQ(g.ranAs, c.Status == 204 ? c.Name : "") << c.Key;
    if (!c.Failure.empty()) {
      EXPECT_NE(w.body().find(c.Failure), std::string::npos) << w.body();
    }
  }
}

// A link runs as the key that made it, and only while that key is in force: one that names no
// key is default's (API_KEY), as links were before keys had names.
TEST(Guard, ASignedLinkRunsAsTheKeyThatMadeItWhileThatKeyIsInForce) {
  const KeysFile file("team " + hashText(hashKey("team-key")) + " /t read -\n" +
                      "gone " + hashText(hashKey("gone-key")) + " . read " + expiryText(kNow) + "\n");
  const auto link = [&](const links::Signer& signer, std::string_view keyName) {
    const std::string url = signer.url(kRoute, "/a", kNow + 60, keyName);
    return request(std::string(kRoute), url.substr(url.find('?') + 1));
  };
  Guarded g("link-secret", "right-key", file.path.string());
  const struct {
    std::string_view Key;
    std::optional<Right> Needs;
    int Status;
    std::string_view RanAs;
  } cases[] = {
      {"default", Right::Read, 204, "default"},
      {"team", Right::Read, 204, "team"},
      {"team", Right::Archive, 403, ""},  // only what the key itself may do
      {"gone", Right::Read, 401, ""},     // the key has expired
      {"nobody", Right::Read, 401, ""},   // no such key (removed, or renamed)
  };
  for (const auto& c : cases) {
    g.ranAs.clear();
    EXPECT_EQ(g.reply(Caller::KeyOrLink, link(g.signer, c.Key), c.Needs).status(), c.Status) << c.Key;
    EXPECT_EQ(g.ranAs, c.RanAs) << c.Key;
  }
  // A link that names one key but was signed for another is no link.
  http::Request forged = link(g.signer, "team");
  forged.RawQuery.replace(forged.RawQuery.find("key=team"), 8, "key=gone");
  EXPECT_EQ(g.reply(Caller::KeyOrLink, forged, Right::Read).status(), 401);

  Guarded noDefault("link-secret", std::nullopt, file.path.string());
  EXPECT_EQ(noDefault.reply(Caller::KeyOrLink, link(noDefault.signer, "default"), Right::Read).status(), 401);
  EXPECT_EQ(noDefault.called, 0);
}

// inline=1 is signed with the rest: no link turns between one that saves the file and one that
// shows it, whichever key made it.
TEST(Guard, ALinkIsShownOrSavedAsItWasMadeAndNeverTurned) {
  const KeysFile file("team " + hashText(hashKey("team-key")) + " /t read -\n");
  struct Case {
    bool MadeShown;
    std::string_view From, To;  // an edit of the link's query; From empty: To appended
    int Status;
  };
  const Case cases[] = {
      {false, "", "", 204},
      {false, "", "&inline=0", 204},
      {false, "", "&inline=1", 401},
      {true, "", "", 204},
      {true, "&inline=1", "", 401},
      {true, "&inline=1", "&inline=0", 401},
      {true, "&inline=1", "&inline=true", 401},
  };
  for (const std::string_view key : {"default", "team"}) {
    for (const Case& c : cases) {
      Guarded g("link-secret", "right-key", file.path.string());  // a brake of its own: refusals add up
      const std::string url = g.signer.url(kRoute, "/a.png", kNow + 60, key, c.MadeShown);
      std::string query = url.substr(url.find('?') + 1);
      if (c.From.empty()) {
        query += c.To;
      } else {
        query.replace(query.find(c.From), c.From.size(), c.To);
      }
      EXPECT_EQ(g.reply(Caller::KeyOrLink, request(std::string(kRoute), query), Right::Read).status(), c.Status)
          << query;
    }
  }
}

// A route of Basic logins (WebDAV's): the key is a Basic login's password (or in a header, never
// in the address), wrong ones brake the address, every refusal for want of a key asks for a login,
// and OPTIONS needs the key like any request unless it is a CORS preflight.
TEST(Guard, BasicLoginsTakeTheKeyAsPasswordAndAskForOne) {
  const auto basic = [](std::string_view userPassword) {
    static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < userPassword.size(); i += 3) {
      std::uint32_t n = static_cast<unsigned char>(userPassword[i]) << 16;
      if (i + 1 < userPassword.size()) n |= static_cast<unsigned char>(userPassword[i + 1]) << 8;
      if (i + 2 < userPassword.size()) n |= static_cast<unsigned char>(userPassword[i + 2]);
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += i + 1 < userPassword.size() ? kDigits[(n >> 6) & 63] : '=';
      out += i + 2 < userPassword.size() ? kDigits[n & 63] : '=';
    }
    return "Basic " + out;
  };
  struct Case {
    std::string Method;
    std::string Query;
    std::vector<std::pair<std::string, std::string>> Fields;
    int Status;
    bool AsksForLogin;
  };
  const Case cases[] = {
      {"PROPFIND", "", {{"Authorization", basic("anyone:right-key")}}, 204, false},
      {"PROPFIND", "", {{"Authorization", basic(":right-key")}}, 204, false},
      {"PUT", "", {{"X-API-Key", "right-key"}}, 204, false},
      {"PUT", "", {{"Authorization", "Bearer right-key"}}, 204, false},
      {"PROPFIND", "", {{"Authorization", basic("right-key:")}}, 401, true},  // the user name is no key
      {"PROPFIND", "", {{"Authorization", basic("u:wrong")}}, 401, true},
      {"PROPFIND", "", {}, 401, true},
      {"OPTIONS", "", {}, 401, true},
      {"OPTIONS", "", {{"Authorization", basic("u:right-key")}}, 204, false},
      {"OPTIONS", "", {{"Access-Control-Request-Method", "PUT"}}, 200, false},  // a preflight
      {"GET", "api_key=right-key", {}, 401, false},  // never in the address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Query + (c.Fields.empty() ? "" : " " + c.Fields[0].second));
    Guarded g;
    const http::Handler h = guard(g.access,
                                  {.Who = Caller::KeyInHeader, .Route = "/dav", .BasicLogin = true, .OptionsServed = true},
                                  [](http::ResponseWriter& w, const http::Request&, const Principal&) { w.writeHeader(204); });
    RecordingWriter w;
    h(w, request("/dav/a", c.Query, c.Fields, c.Method));
    EXPECT_EQ(w.status(), c.Status);
    const std::string* asks = w.header().find("WWW-Authenticate");
    EXPECT_EQ(asks != nullptr, c.AsksForLogin);
    if (asks != nullptr) {
      EXPECT_EQ(*asks, "Basic realm=\"vantorel\"");
    }
  }
  // A wrong password is a guess like a wrong key: three of them brake the address.
  Guarded g;
  const http::Handler h = guard(g.access, {.Who = Caller::KeyInHeader, .Route = "/dav", .BasicLogin = true},
                                [](http::ResponseWriter& w, const http::Request&, const Principal&) { w.writeHeader(204); });
  for (int i = 0; i < 3; ++i) {
    RecordingWriter w;
    h(w, request("/dav/a", "", {{"Authorization", basic("u:guess")}}, "PROPFIND"));
  }
  RecordingWriter w;
  h(w, request("/dav/a", "", {{"Authorization", basic("u:right-key")}}, "PROPFIND"));
  EXPECT_EQ(w.status(), 429);
  // Elsewhere a Basic login is no key, and a refusal asks for none.
  Guarded fresh;
  RecordingWriter plain;
  guard(fresh.access, {.Who = Caller::Key, .Route = kRoute},
        [](http::ResponseWriter& w2, const http::Request&, const Principal&) { w2.writeHeader(204); })(
      plain, request("/x", "", {{"Authorization", basic("u:right-key")}}));
  EXPECT_EQ(plain.status(), 401);
  EXPECT_EQ(plain.header().find("WWW-Authenticate"), nullptr);
}

}  // namespace
