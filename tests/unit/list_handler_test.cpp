// The listing handler as main wires it, against sessions of a pool whose dialer gives fake peers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "recording_writer.h"
#include "sftp_fake_peer.h"

namespace {

using httptest::RecordingWriter;
using httptest::request;
using sftptest::FakePeer;

class PeerTransport final : public remote::SessionTransport {
 public:
  explicit PeerTransport(std::function<void(FakePeer&)> setUp) { setUp(peer_); }
  Result<std::size_t> read(std::span<std::byte> buf) override { return peer_.read(buf); }
  Result<void> write(std::span<const std::byte> data) override { return peer_.write(data); }
  void sendEof() override { peer_.sendEof(); }
  ssh::IdleState idleState() override { return ssh::IdleState::Quiet; }
  void closing() override {}
  void close() override {}

 private:
  FakePeer peer_;
};

using sftptest::entry;

void serveData(FakePeer& peer) {
  peer.dirs["/data"] = {{entry(".", 040755, 1), entry("old.csv", 0100644, 1'000, 3)},
                        {entry("sub", 040755, 5), entry("new.csv", 0100644, 2'000, 1'536),
                         entry("notes.txt", 0100644, 3'000)}};
}

// Services around a pool of fake sessions; refuse makes every dial fail.
struct Fixture {
  explicit Fixture(std::function<void(FakePeer&)> setUp, bool refuse = false, std::size_t maxEntries = 100,
                   std::size_t maxBytes = SIZE_MAX)
      : sessions({.MaxStartups = 8, .Size = 0, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""},
                 ssh::DialSettings{},
                 [setUp, refuse](const ssh::DialSettings&, std::optional<FifoSemaphore::Permit>)
                     -> Result<std::unique_ptr<remote::SftpSession>> {
                   if (refuse) return fail("SSH dial error to host:22: connection refused");
                   return remote::SftpSession::start(std::make_unique<PeerTransport>(setUp));
                 }),
        services{.Gate = access,
                 .Sessions = sessions,
                 .Limits = {.ListMaxEntries = maxEntries, .ListMaxBytes = maxBytes},
                 .TestOverrides = "any",
                 .Figures = nullptr,
                 .ServerFigures = nullptr} {}

  RecordingWriter list(std::string query) {
    RecordingWriter w;
    handleList(services, defaultPrincipal(), w, request("/api/sftp/list", std::move(query)));
    return w;
  }

  Clock clock = Clock::system();
  links::Signer signer{"", 1};
  FailureBrake brake{0, std::chrono::seconds(1)};
  KeyFile keys{"", "k", clock, [](const std::string&) {}};
  Access access{.Keys = keys, .Links = signer, .Brake = brake, .Time = clock};
  remote::SessionPool sessions;
  Services services;
};

TEST(ListHandler, ListsFoldersFirstThenNewestFirstWithTheFilter) {
  Fixture f(serveData);
  RecordingWriter all = f.list("path=/data");
  EXPECT_EQ(all.status(), 200);
  const std::string& body = all.body();
  EXPECT_NE(body.find("\"path\":\"/data\""), std::string::npos);
  EXPECT_NE(body.find("\"total\":4"), std::string::npos);
  const auto at = [&](std::string_view name) { return body.find("\"name\":\"" + std::string(name) + "\""); };
  EXPECT_LT(at("sub"), at("notes.txt"));
  EXPECT_LT(at("notes.txt"), at("new.csv"));
  EXPECT_LT(at("new.csv"), at("old.csv"));
  EXPECT_EQ(at("."), std::string::npos);

  RecordingWriter csv = f.list("path=/data&ext=CSV");
  EXPECT_NE(csv.body().find("\"total\":3"), std::string::npos);  // the folder stays
  EXPECT_EQ(csv.body().find("notes.txt"), std::string::npos);
}

TEST(ListHandler, AnswersFailuresWithTheirStatus) {
  struct Case {
    bool Refuse;
    std::size_t MaxEntries;
    std::size_t MaxBytes;
    std::string Query;
    int Status;
    std::string Message;
  };
  // The names of /data take 26 bytes, their paths 50, both as JSON text 92.
  const Case cases[] = {
      {true, 100, SIZE_MAX, "path=/data", 500, "SSH dial error to host:22: connection refused"},
      {false, 3, SIZE_MAX, "path=/data", 500, "Directory has more than 3 entries"},
      {false, 100, SIZE_MAX, "path=/none", 500, "Failed to read directory '/none': "},
      {false, 100, 25, "path=/data", 500, "Directory holds more than 25 bytes of names"},
      {false, 100, 49, "path=/data", 500, "Directory holds more than 49 bytes of names"},
      {false, 100, 91, "path=/data", 500, "Directory holds more than 91 bytes of names"},
      {false, 100, 92, "path=/data", 200, "sub"},
  };
  for (const Case& c : cases) {
    Fixture f(serveData, c.Refuse, c.MaxEntries, c.MaxBytes);
    RecordingWriter w = f.list(c.Query);
    EXPECT_EQ(w.status(), c.Status) << c.Query;
    if (c.Status == 200) {
      EXPECT_NE(w.body().find(c.Message), std::string::npos) << w.body();
    } else {
      EXPECT_NE(w.body().find("{\"message\":\"" + c.Message), std::string::npos) << w.body();
    }
  }
}

// What a handler does once it acquires with its principal's folder: the folder is the client's
// "/", and the same listing the unconfined handler gives for /data comes from "/".
TEST(ListHandler, ASessionAcquiredWithAKeysFolderSeesThatFolderAsTheRoot) {
  Fixture f(serveData);
  EXPECT_NE(f.list("path=/data").body().find("\"total\":4"), std::string::npos);
  auto session = f.services.Sessions.acquire("/data");
  ASSERT_TRUE(session) << session.error().Text;
  ASSERT_TRUE((*session)->confined());
  auto root = (*session)->resolve("/");
  ASSERT_TRUE(root) << root.error().Text;
  EXPECT_EQ(*root, "/data");
  EXPECT_EQ((*session)->resolve("/../sub").value_or(""), "/data/sub");
  const remote::DirectoryListing listing = (*session)->readDirectory(*root);
  ASSERT_FALSE(listing.Err) << listing.Err->Text;
  std::vector<std::string> names;
  for (const remote::Entry& e : listing.Entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"old.csv", "sub", "new.csv", "notes.txt"}));
}

}  // namespace
