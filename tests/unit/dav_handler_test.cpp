#include "dav/dav_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dav/memory_property_store.h"
#include "recording_writer.h"

namespace {

// A body of n bytes that is never read (the refusals come first).
class UnreadBody final : public http::RequestBody {
 public:
  explicit UnreadBody(std::optional<std::uint64_t> declared) : declared_(declared) {}
  [[nodiscard]] std::optional<std::uint64_t> declaredLength() const override { return declared_; }
  [[nodiscard]] bool expectsContinue() const override { return false; }
  [[nodiscard]] std::uint64_t received() const override { return 0; }
  Result<std::size_t> read(std::span<std::byte>) override { return fail("read"); }

 private:
  std::optional<std::uint64_t> declared_;
};

// The WebDAV handler over a pool that cannot dial: whatever is answered without a session.
struct Tree {
  Clock clock = Clock::system();
  links::Signer signer{"", 3600};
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
  dav::MemoryPropertyStore properties;
  dav::MemoryLockTable locks;
  dav::DavServices d{.Api = services, .Prefix = "/dav", .Properties = properties, .Locks = locks};
};

std::string headerOf(httptest::RecordingWriter& w, std::string_view name) {
  const std::string* v = w.header().find(name);
  return v ? *v : "(none)";
}

constexpr std::string_view kEveryMethod = "OPTIONS, GET, HEAD, PROPFIND, PUT, DELETE, MKCOL, COPY, MOVE, PROPPATCH, LOCK, UNLOCK";

// The method's right (reads: read; changes: write), unknown methods, and the request headers
// that are refused before any session is asked for.
TEST(DavHandler, RefusesWhatNeedsNoSession) {
  struct Case {
    std::string Method;
    RightSet Rights;
    std::vector<std::pair<std::string, std::string>> Fields;
    std::optional<std::uint64_t> Body;  // a body of that declared length; none: chunked
    int Status;
    std::string InBody;  // a part of the reply's body
    std::string Allow = "(none)";
  };
  const RightSet both{Right::Read, Right::Write};
  const std::string host = "dav.example:8080";
  const Case cases[] = {
      {"PUT", {Right::Read}, {}, 0, 403, "This key may not write"},
      {"LOCK", {Right::Read}, {}, 0, 403, "This key may not write"},
      {"PROPFIND", {Right::Write}, {{"Depth", "0"}}, 0, 403, "This key may not"},
      {"GET", {}, {}, 0, 403, "This key may not"},
      {"PATCH", both, {}, 0, 405, "Method not allowed", std::string(kEveryMethod)},
      {"get", both, {}, 0, 405, "Method not allowed", std::string(kEveryMethod)},
      {"POST", {Right::Read}, {}, 0, 405, "Method not allowed", "OPTIONS, GET, HEAD, PROPFIND"},
      {"PROPFIND", both, {}, 0, 403, "<D:propfind-finite-depth/>"},  // no Depth: infinity
      {"PROPFIND", both, {{"Depth", "infinity"}}, 0, 403, "<D:propfind-finite-depth/>"},
      {"PROPFIND", both, {{"Depth", "2"}}, 0, 400, "Depth"},
      {"MKCOL", both, {}, 12, 415, "MKCOL takes no body"},
      {"MKCOL", both, {}, std::nullopt, 415, "MKCOL takes no body"},
      {"PUT", both, {}, 0, 405, "names a file"},  // PUT /dav/a/ (below: every path ends in '/')
      {"PUT", both, {{"Content-Range", "bytes 0-3/10"}}, 4, 400, "no Content-Range"},
      {"COPY", both, {}, 0, 400, "Destination"},
      {"COPY", both, {{"Destination", "http://elsewhere/dav/b"}, {"Host", host}}, 0, 502, ""},
      {"MOVE", both, {{"Destination", "http://dav.example:8080/api/sftp/list"}, {"Host", host}}, 0, 502, ""},
      {"COPY", both, {{"Destination", "/dav/b%zz"}, {"Host", host}}, 0, 400, ""},
      {"COPY", both, {{"Destination", "/dav/b"}, {"Overwrite", "maybe"}}, 0, 400, "Overwrite must be T or F"},
      {"COPY", both, {{"Destination", "/dav/b"}, {"Depth", "1"}}, 0, 400, "Depth of a COPY"},
      {"MOVE", both, {{"Destination", "/dav/b"}, {"Depth", "0"}}, 0, 400, "Depth of a MOVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + (c.Fields.empty() ? "" : " " + c.Fields[0].first + ": " + c.Fields[0].second));
    Tree t;
    UnreadBody body(c.Body);
    // A PUT's own refusals need a file's path; every other case is below a folder's.
    const bool putOfFile = c.Method == "PUT" && !c.Fields.empty();
    http::Request r = httptest::request(putOfFile ? "/dav/a" : "/dav/a/", "", c.Fields, c.Method);
    r.Body = &body;
    httptest::RecordingWriter w;
    dav::handleDav(t.d, Principal{.Name = "k", .Rights = c.Rights}, w, r);
    EXPECT_EQ(w.status(), c.Status);
    EXPECT_NE(w.body().find(c.InBody), std::string::npos) << w.body();
    EXPECT_EQ(headerOf(w, "Allow"), c.Allow);
  }
}

// OPTIONS says the tree speaks class 1 and 2, and lists only the methods the key may use.
TEST(DavHandler, OptionsListsTheMethodsOfTheKeysRights) {
  const std::pair<RightSet, std::string_view> cases[] = {
      {{Right::Read, Right::Write}, kEveryMethod},
      {{Right::Read}, "OPTIONS, GET, HEAD, PROPFIND"},
      {{Right::Write}, "OPTIONS, PUT, DELETE, MKCOL, COPY, MOVE, PROPPATCH, LOCK, UNLOCK"},
  };
  for (const auto& [rights, allow] : cases) {
    Tree t;
    httptest::RecordingWriter w;
    dav::handleDav(t.d, Principal{.Name = "k", .Rights = rights}, w, httptest::request("/dav", "", {}, "OPTIONS"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(headerOf(w, "DAV"), "1, 2");
    EXPECT_EQ(headerOf(w, "MS-Author-Via"), "DAV");
    EXPECT_EQ(headerOf(w, "Allow"), allow);
  }
}

}  // namespace
