#include "remote/session_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "remote/file_reader.h"
#include "remote/folder_reader.h"
#include "sftp_fake_peer.h"

namespace {

using namespace std::chrono_literals;
using sftptest::FakePeer;

// What the test sees of one session's stream while the pool owns it.
struct StreamState {
  std::atomic<bool> Alive{true};   // what an idle check finds
  std::atomic<bool> Broken{false}; // every read and write fails as on a lost connection
  std::atomic<bool> Closed{false};
  FakePeer* Peer = nullptr;        // the session's server, as long as the session lives
};

// Holds up the first idle check after it is armed until it is released, as a slow server would;
// checks beside it pass at once.
class CheckGate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_ || entered_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !armed_; });
  }
  void arm() {
    const std::lock_guard lock(mutex_);
    armed_ = true;
    entered_ = false;
  }
  void awaitHeldCheck() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return entered_; }));
  }
  void release() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
};

class FakeTransport final : public remote::SessionTransport {
 public:
  FakeTransport(std::shared_ptr<StreamState> state, std::shared_ptr<CheckGate> gate,
                const std::function<void(FakePeer&)>& setUp)
      : state_(std::move(state)), gate_(std::move(gate)) {
    if (setUp) setUp(peer_);
    state_->Peer = &peer_;
  }

  Result<std::size_t> read(std::span<std::byte> buf) override {
    if (state_->Broken) return fail("connection lost", ErrorKind::ConnectionLost);
    return peer_.read(buf);
  }
  Result<void> write(std::span<const std::byte> data) override {
    if (state_->Broken) return fail("connection lost", ErrorKind::ConnectionLost);
    return peer_.write(data);
  }
  void sendEof() override { peer_.sendEof(); }
  ssh::IdleState idleState() override {
    gate_->pass();
    return state_->Alive ? ssh::IdleState::Quiet : ssh::IdleState::Ended;
  }
  void close() override { state_->Closed = true; }
  void closing() override {}

 private:
  FakePeer peer_;
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<CheckGate> gate_;
};

// Dials fake sessions, counting dials and how many run at once; a dial may be held open.
class FakeDialer {
 public:
  remote::Dialer dialer() {
    return [this](const ssh::DialSettings& settings, std::optional<FifoSemaphore::Permit>)
               -> Result<std::unique_ptr<remote::SftpSession>> {
      std::unique_lock lock(mutex_);
      ++dials_;
      targets_.push_back(settings.Server);
      maxAtOnce_ = std::max(maxAtOnce_, ++atOnce_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
      --atOnce_;
      if (refuse_) return fail("dial tcp 127.0.0.1:22: connect: connection refused");
      streams_.push_back(std::make_shared<StreamState>());
      auto stream = streams_.back();
      lock.unlock();
      return remote::SftpSession::start(std::make_unique<FakeTransport>(stream, gate_, setUp_));
    };
  }

  // What every server dialled from now on serves.
  void serve(std::function<void(FakePeer&)> setUp) {
    const std::lock_guard lock(mutex_);
    setUp_ = std::move(setUp);
  }

  void hold(bool on) {
    const std::lock_guard lock(mutex_);
    holding_ = on;
    changed_.notify_all();
  }
  void refuse(bool on) {
    const std::lock_guard lock(mutex_);
    refuse_ = on;
  }
  // Waits until n dials have begun.
  void awaitDials(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return dials_ >= n; }));
  }
  int dials() {
    const std::lock_guard lock(mutex_);
    return dials_;
  }
  int maxAtOnce() {
    const std::lock_guard lock(mutex_);
    return maxAtOnce_;
  }
  // The idle checks of every session dialled.
  CheckGate& checks() { return *gate_; }
  std::shared_ptr<StreamState> stream(std::size_t i) {
    const std::lock_guard lock(mutex_);
    return streams_.at(i);
  }
  ssh::Endpoint target(std::size_t i) {
    const std::lock_guard lock(mutex_);
    return targets_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int dials_ = 0;
  int atOnce_ = 0;
  int maxAtOnce_ = 0;
  bool holding_ = false;
  bool refuse_ = false;
  std::vector<std::shared_ptr<StreamState>> streams_;
  std::vector<ssh::Endpoint> targets_;
  std::shared_ptr<CheckGate> gate_ = std::make_shared<CheckGate>();
  std::function<void(FakePeer&)> setUp_;
};

ssh::DialSettings configured() {
  ssh::DialSettings s;
  s.Server = {"sftp.example.internal", 2223};
  s.Login.User = "reader";
  s.Login.Password = "secret";
  s.UseExtraKeys = true;
  return s;
}

// Polls every 10 ms for up to 10 s, for effects that come from another thread. The condition is
// tested before the clock, so one that already holds returns true at once.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// With Size 0 nothing is kept, so two requests in turn dial twice and the first stream is closed;
// with Size 2 the second request takes over the first session. Each lease ends with its pass of
// the inner loop, which gives the session back before the next acquire.
TEST(SessionPool, ReusesACleanSessionAndClosesItWithoutReuse) {
  struct Case {
    std::int64_t Size;
    int Dials;          // for two requests one after the other
    bool FirstClosed;   // the first session closed once its request ended
  };
  for (const Case c : {Case{0, 2, true}, Case{2, 1, false}}) {
    FakeDialer fake;
    remote::SessionPool pool(
        {.MaxStartups = 8, .Size = c.Size, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""},
        configured(), fake.dialer());
    for (int i = 0; i < 2; ++i) {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease) << lease.error().Text;
      EXPECT_EQ((*lease)->workingDirectory().value_or(""), "/home/tester");
    }
    EXPECT_EQ(fake.dials(), c.Dials) << c.Size;
    EXPECT_EQ(fake.stream(0)->Closed, c.FirstClosed) << c.Size;
  }
}

TEST(SessionPool, IdleSessionsThatDiedOrExpiredAreClosed) {
  FakeDialer fake;
  remote::SessionPool pool(
      {.MaxStartups = 8, .Size = 2, .IdleSec = 1, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""}, configured(),
      fake.dialer());
  { auto lease = pool.acquire(); }
  // Found dead when handed out again: closed, and a new one dialled.
  fake.stream(0)->Alive = false;
  { auto lease = pool.acquire(); ASSERT_TRUE(lease); }
  // The second session went back at the end of its block, so with IdleSec 1 it falls due about a
  // second later, well inside the 10 s that eventually() allows.
  EXPECT_EQ(fake.dials(), 2);
  EXPECT_TRUE(fake.stream(0)->Closed);
  // Idle past its time: closed by the pool's own thread.
  EXPECT_TRUE(eventually([&] { return fake.stream(1)->Closed.load(); }));
}

// Broken is set while Alive stays true, so the pool hands the first session out and the loss shows
// only in its first operation, which is repeated on a second dial without the caller noticing.
// Breaking the second stream as well shows that the retry is spent.
TEST(SessionPool, AStaleSessionsFirstOperationIsRetriedOnceOnANewOne) {
  FakeDialer fake;
  remote::SessionPool pool(
      {.MaxStartups = 8, .Size = 1, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""}, configured(),
      fake.dialer());
  { auto lease = pool.acquire(); }
  // The idle check passes, yet the connection has gone: the server dropped it meanwhile.
  fake.stream(0)->Broken = true;
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  auto pwd = (*lease)->workingDirectory();
  ASSERT_TRUE(pwd) << pwd.error().Text;
  EXPECT_EQ(fake.dials(), 2);
  // Only the first operation of a reused session is retried.
  fake.stream(1)->Broken = true;
  EXPECT_FALSE((*lease)->workingDirectory());
  EXPECT_EQ(fake.dials(), 2);
}

TEST(SessionPool, AnOperationIsNotRetriedOnANewConnectionWhileAReaderHoldsTheOldOne) {
  for (const bool files : {false, true}) {
    SCOPED_TRACE(files ? "file reader" : "folder reader");
    FakeDialer fake;
    remote::SessionPool pool(
        {.MaxStartups = 8, .Size = 1, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""},
        configured(), fake.dialer());
    { auto lease = pool.acquire(); }
    fake.stream(0)->Broken = true;
    {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease);
      std::optional<remote::FolderReader> folders;
      std::optional<remote::FileReader> reader;
      if (files) {
        reader.emplace((*lease)->readFiles(1, [](std::size_t) { return remote::SequenceFile{"/f", 10}; }));
      } else {
        folders.emplace((*lease)->readFolders(100));
      }
      // The reader reads through the session's client, so the client is not replaced under it:
      // the operation fails with its own error, and the reader goes on with the same client.
      auto pwd = (*lease)->workingDirectory();
      std::optional<Error> readError;
      if (files) {
        auto opened = reader->next();
        ASSERT_TRUE(opened);
        readError = opened->Err;
      } else {
        folders->add("/d", 7);
        auto listed = folders->next();
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->Tag, 7u);
        readError = listed->Listing.Err;
        EXPECT_FALSE(folders->next());
      }
      ASSERT_FALSE(pwd);
      EXPECT_EQ(pwd.error().Kind, ErrorKind::ConnectionLost);
      EXPECT_EQ(fake.dials(), 1);
      ASSERT_TRUE(readError);
      EXPECT_EQ(readError->Kind, ErrorKind::ConnectionLost);
    }
    // The broken session is not kept.
    EXPECT_TRUE(fake.stream(0)->Closed);
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(fake.dials(), 2);
  }
}

TEST(SessionPool, AReaderThatStoppedPartWayKeepsItsSessionOutOfThePool) {
  const auto fileAt = [](std::size_t) { return remote::SequenceFile{"/f", 10}; };
  struct Case {
    const char* Name;
    std::function<void(remote::SftpSession&)> Read;
    bool Reused;
  };
  const Case cases[] = {
      {"every folder handed out",
       [](remote::SftpSession& s) {
         remote::FolderReader folders = s.readFolders(10);
         folders.add("/missing", 1);  // an error status leaves the session fit
         while (folders.next()) {
         }
       },
       true},
      {"a folder left", [](remote::SftpSession& s) { s.readFolders(10).add("/missing", 1); }, false},
      {"no file to read", [&](remote::SftpSession& s) { (void)s.readFiles(0, fileAt); }, true},
      {"a file left", [&](remote::SftpSession& s) { (void)s.readFiles(1, fileAt); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeDialer fake;
    remote::SessionPool pool(
        {.MaxStartups = 8, .Size = 1, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""},
        configured(), fake.dialer());
    {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease);
      c.Read(**lease);
    }
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(fake.dials(), c.Reused ? 1 : 2);
  }
}

TEST(SessionPool, TheIdleCheckTakesOneSessionAtATimeAndARequestWaitsForItRatherThanDial) {
  FakeDialer fake;
  remote::SessionPool pool(
      {.MaxStartups = 8, .Size = 2, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 1, .SharedFolder = ""}, configured(),
      fake.dialer());
  using IdleInUse = std::pair<std::int64_t, std::int64_t>;
  const auto counts = [&] {
    const remote::PoolCounts c = pool.counts();
    return IdleInUse(c.Idle, c.InUse);
  };
  {
    auto first = pool.acquire();
    auto second = pool.acquire();
    ASSERT_TRUE(first && second);
  }
  EXPECT_EQ(counts(), IdleInUse(2, 0));
  fake.checks().arm();
  // Lets the check go before the pool's destructor waits for its thread.
  const std::unique_ptr<CheckGate, void (*)(CheckGate*)> release(&fake.checks(), [](CheckGate* g) { g->release(); });
  fake.checks().awaitHeldCheck();
  // The session being checked counts as idle, not in use.
  EXPECT_EQ(counts(), IdleInUse(2, 0));
  // A request takes the other idle session.
  auto lease = pool.acquire();
  ASSERT_TRUE(lease) << lease.error().Text;
  EXPECT_EQ(fake.dials(), 2);
  EXPECT_EQ(counts(), IdleInUse(1, 1));
  // With none idle but the one being checked, a request waits for the check instead of dialling
  // beside it; this check outlasts the wait.
  auto waited = pool.acquire();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Kind, ErrorKind::Busy);
  EXPECT_EQ(fake.dials(), 2);
  // Once checked, the session is handed out again.
  fake.checks().release();
  auto checked = pool.acquire();
  ASSERT_TRUE(checked) << checked.error().Text;
  EXPECT_EQ(fake.dials(), 2);
  EXPECT_EQ(counts(), IdleInUse(0, 2));
}

// MaxStartups is 1 and dials are held, so the first thread keeps the only turn. Waiting for one
// dial before starting the other thread fixes the order, which makes target(1) the other server.
TEST(SessionPool, StartUpGateAdmitsTheConfiguredServerOnlyAndInTurn) {
  FakeDialer fake;
  remote::SessionPool pool(
      {.MaxStartups = 1, .Size = 0, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 1, .SharedFolder = ""}, configured(),
      fake.dialer());
  fake.hold(true);
  std::thread first([&] { EXPECT_TRUE(pool.acquire()); });
  fake.awaitDials(1);
  // A connection test to another server does not wait for the configured server's turn.
  std::thread other(
      [&] { EXPECT_TRUE(pool.fresh(remote::withOverrides(pool.configured(), "elsewhere", 22, "", ""))); });
  fake.awaitDials(2);
  EXPECT_EQ(fake.target(1), (ssh::Endpoint{"elsewhere", 22}));
  // The configured server's second dial waits for the turn, and gives up after the wait.
  auto busy = pool.acquire();
  // Comes back after about one second (WaitSec) while the first dial is still held; the count
  // staying at 2 shows that this request never reached the dialer.
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Kind, ErrorKind::Busy);
  EXPECT_EQ(fake.dials(), 2);
  // Has to come before the joins, as both threads sit in a held dial until now.
  fake.hold(false);
  first.join();
  other.join();
}

// MaxSessions is 1, so a refused dial that kept its place would make the next acquire fail as
// busy. The last acquire does fail, because lease still holds the one place.
TEST(SessionPool, SessionCapCountsFailedDialsOut) {
  FakeDialer fake;
  remote::SessionPool pool(
      {.MaxStartups = 8, .Size = 0, .IdleSec = 60, .MaxSessions = 1, .WaitSec = 1, .SharedFolder = ""}, configured(),
      fake.dialer());
  fake.refuse(true);
  auto refused = pool.acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text, "dial tcp 127.0.0.1:22: connect: connection refused");
  fake.refuse(false);
  auto lease = pool.acquire();
  ASSERT_TRUE(lease) << lease.error().Text;
  auto second = pool.acquire();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text, "SFTP server busy: 1 sessions in use");
}

// A download's further sessions: idle ones first, then dials, never past SFTP_MAX_SESSIONS nor,
// after a refusal, past the count open when the server refused; no wait for sessions in use.
TEST(SessionPool, ExtraSessionsTakeIdleOnesThenDialWithinTheLimits) {
  {
    FakeDialer fake;
    remote::SessionPool pool(
        {.MaxStartups = 8, .Size = 2, .IdleSec = 60, .MaxSessions = 3, .WaitSec = 5, .SharedFolder = ""},
        configured(), fake.dialer());
    {
      auto own = pool.acquire();
      auto extra = pool.extra();
      ASSERT_TRUE(own && extra);
    }
    EXPECT_EQ(fake.dials(), 2);
    auto own = pool.acquire();
    auto idle = pool.extra();
    auto dialled = pool.extra();
    ASSERT_TRUE(own && idle && dialled);
    EXPECT_EQ(fake.dials(), 3) << "an idle session was dialled anew";
    auto past = pool.extra();
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().Kind, ErrorKind::Busy);
    EXPECT_EQ(fake.dials(), 3);
  }
  {
    FakeDialer fake;
    remote::SessionPool pool(
        {.MaxStartups = 8, .Size = 0, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""},
        configured(), fake.dialer());
    auto own = pool.acquire();
    std::optional<Result<remote::SessionLease>> first(pool.extra());
    ASSERT_TRUE(own && *first);
    fake.refuse(true);
    EXPECT_FALSE(pool.extra()) << "the server's refusal";
    fake.refuse(false);
    EXPECT_EQ(fake.dials(), 3);
    auto held = pool.extra();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().Kind, ErrorKind::Busy);
    EXPECT_EQ(fake.dials(), 3) << "dialled past the count the server refused to go beyond";
    first.reset();
    EXPECT_TRUE(pool.extra()) << "below that count again";
    EXPECT_EQ(fake.dials(), 4);
  }
  {
    FakeDialer fake;
    remote::SessionPool pool(
        {.MaxStartups = 8, .Size = 1, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5, .SharedFolder = ""},
        configured(), fake.dialer());
    { auto idle = pool.acquire(); }
    fake.checks().arm();
    fake.checks().awaitHeldCheck();
    auto extra = pool.extra();
    EXPECT_TRUE(extra) << "refused while the tending thread checked the idle session";
    fake.checks().release();
  }
}

// The path REALPATH answers as a server does: relative to the login folder, "." and ".."
// applied and each link on the way followed (the links of these tests lead to absolute paths).
std::string canonical(const FakePeer& peer, std::string_view asked) {
  std::string path = asked.starts_with('/') ? std::string(asked) : peer.workingDir + "/" + std::string(asked);
  std::deque<std::string> rest;
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    rest.emplace_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  std::string at;
  for (int hops = 0; !rest.empty();) {
    const std::string element = std::move(rest.front());
    rest.pop_front();
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      at.erase(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      continue;
    }
    at += "/" + element;
    if (auto link = peer.links.find(at); link != peer.links.end() && hops++ < 40) {
      rest.push_front(link->second.substr(1));
      at.clear();
    }
  }
  return at.empty() ? "/" : at;
}

sftp::NameEntry fileEntry(std::string name) {
  return {.Filename = std::move(name), .Longname = "", .Attrs = sftptest::regularFileAttrs(3)};
}

// One shared folder with two teams' folders, a link out of one, and a name in it that is itself
// a link out; the login folder holds a link to the shared folder.
void serveTeams(FakePeer& peer) {
  peer.dirs["/srv/share"] = {{fileEntry("top.txt")}};
  peer.dirs["/srv/share/a"] = {{fileEntry("one.txt")}};
  peer.dirs["/srv/share/b"] = {{fileEntry("two.txt")}};
  peer.dirs["/srv/other"] = {{fileEntry("secret")}};
  peer.links["/srv/share/a/out"] = "/srv/other";
  peer.links["/srv/share/leak"] = "/srv/other";
  peer.links["/home/tester/share"] = "/srv/share";
  peer.intercept = [](FakePeer& p, const sftptest::Request& r) {
    if (r.Type != sftp::SSH_FXP_REALPATH) return false;
    sftp::Reader in(r.Payload);
    const std::string path = canonical(p, sftp::parseIdString(in).Value);
    p.send(sftp::encodeName({.Id = r.Id, .Names = {{.Filename = path, .Longname = path, .Attrs = {}}}}), &r);
    return true;
  };
}

remote::PoolSettings pooledUnder(std::string sharedFolder) {
  return {.MaxStartups = 8, .Size = 1, .IdleSec = 60, .MaxSessions = 0, .WaitSec = 5,
          .SharedFolder = std::move(sharedFolder)};
}

std::vector<std::string> namesIn(remote::SftpSession& session, std::string_view path) {
  auto real = session.resolve(path);
  if (!real) return {"error: " + real.error().Text};
  remote::DirectoryListing listing = session.readDirectory(*real);
  if (listing.Err) return {"error: " + listing.Err->Text};
  std::vector<std::string> names;
  for (const remote::Entry& e : listing.Entries) names.push_back(e.Name);
  return names;
}

constexpr const char* kPathOutside = "Access denied: the path is outside the shared folder";
constexpr const char* kFolderOutside = "Access denied: the folder is outside the shared folder";

TEST(KeyFolders, EachLeaseOfAPooledSessionIsConfinedToItsKeysFolderUnderTheSharedFolder) {
  struct Case {
    const char* Shared;  // SFTP_ROOT
    const char* Key;     // the key's folder
    const char* Asked;
    std::string Want;    // the server's path, or the denial
  };
  const Case cases[] = {
      {"/srv/share", "", "/a/one.txt", "/srv/share/a/one.txt"},  // no key folder: as before
      {"/srv/share", "", "/../srv/other", "/srv/share/srv/other"},
      {"/srv/share", "", "/leak/secret", kPathOutside},
      {"/srv/share", "a", "/one.txt", "/srv/share/a/one.txt"},
      {"/srv/share", "a/", "/", "/srv/share/a"},
      {"/srv/share", "a", "/../b/two.txt", "/srv/share/a/b/two.txt"},  // ".." stops at the key's folder
      {"/srv/share", "a", "/out/secret", kPathOutside},
      {"/srv/share", "a", "/out", kPathOutside},
      // A key folder from "/" is named as clients name paths: from the shared folder's top.
      {"/srv/share", "/b", "/two.txt", "/srv/share/b/two.txt"},
      {"/srv/share", "/b", "/../a/one.txt", "/srv/share/b/a/one.txt"},
      {"/srv/share", "/", "/a", "/srv/share/a"},
      {"/srv/share", "/srv/other", "/secret", "/srv/share/srv/other/secret"},
      {"/srv/share", "../other", "/secret", kFolderOutside},
      {"/srv/share", "../share/a", "/one.txt", "/srv/share/a/one.txt"},
      {"/srv/share", "../shared", "/", kFolderOutside},  // the shared folder's name as a prefix
      {"/srv/share", "leak", "/secret", kFolderOutside},  // the key's folder is a link out
      {"/srv/share", "/leak", "/", kFolderOutside},
      {"share", "a", "/one.txt", "/srv/share/a/one.txt"},  // SFTP_ROOT relative to the login folder
      {"share", "/a", "/one.txt", "/srv/share/a/one.txt"},
      {"share", "..", "/", kFolderOutside},
      {"/", "srv/share/a", "/one.txt", "/srv/share/a/one.txt"},
      {"/", "/srv/other", "/secret", "/srv/other/secret"},
      {"", "/srv/share/a", "/one.txt", "/srv/share/a/one.txt"},  // no SFTP_ROOT: the key's folder alone
      {"", "/srv/share/a", "/out/secret", kPathOutside},
      {"", "/srv/share/a", "/../b", "/srv/share/a/b"},
      {"", "share/b", "/two.txt", "/srv/share/b/two.txt"},  // relative to the login folder
      {"", "..", "/srv/other", "/home/srv/other"},
  };
  FakeDialer fake;
  fake.serve(serveTeams);
  std::map<std::string, std::unique_ptr<remote::SessionPool>> pools;  // one per SFTP_ROOT
  // Cold, then with every folder known to the session: the same answers.
  for (const char* pass : {"first", "second"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pass) + " pass, SFTP_ROOT=" + c.Shared + " key folder " + c.Key + " asks " + c.Asked);
      auto& pool = pools[c.Shared];
      if (!pool) pool = std::make_unique<remote::SessionPool>(pooledUnder(c.Shared), configured(), fake.dialer());
      auto lease = pool->acquire(c.Key);
      ASSERT_TRUE(lease) << lease.error().Text;
      EXPECT_TRUE((*lease)->confined());
      auto real = (*lease)->resolve(c.Asked);
      if (c.Want.starts_with("Access denied")) {
        ASSERT_FALSE(real) << *real;
        EXPECT_EQ(real.error().Text, c.Want);
        EXPECT_EQ(real.error().Kind, ErrorKind::Denied);
      } else {
        ASSERT_TRUE(real) << real.error().Text;
        EXPECT_EQ(*real, c.Want);
      }
    }
  }
  EXPECT_EQ(fake.dials(), static_cast<int>(pools.size()));  // each pool's one session served every case
}

TEST(KeyFolders, FoldersTakingTurnsOnOnePooledSessionNeverSeeEachOthersPaths) {
  FakeDialer fake;
  fake.serve(serveTeams);
  {
    remote::SessionPool pool(pooledUnder("/srv/share"), configured(), fake.dialer());
    using Names = std::vector<std::string>;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      {
        auto a = pool.acquire("a");
        ASSERT_TRUE(a);
        EXPECT_EQ(namesIn(**a, "/"), Names{"one.txt"});
        EXPECT_EQ(namesIn(**a, "/out"), Names{std::string("error: ") + kPathOutside});
      }
      {
        auto outside = pool.acquire("leak");
        ASSERT_TRUE(outside);
        EXPECT_EQ(namesIn(**outside, "/"), Names{std::string("error: ") + kFolderOutside});
      }
      {
        auto b = pool.acquire("/b");
        ASSERT_TRUE(b);
        EXPECT_EQ(namesIn(**b, "/"), Names{"two.txt"});
        EXPECT_EQ((*b)->resolve("/one.txt").value_or(""), "/srv/share/b/one.txt");
      }
      {
        auto root = pool.acquire();
        ASSERT_TRUE(root);
        EXPECT_EQ(namesIn(**root, "/"), Names{"top.txt"});
        EXPECT_EQ(namesIn(**root, "/b"), Names{"two.txt"});
      }
    }
  }
  EXPECT_EQ(fake.dials(), 1);
  // Without SFTP_ROOT, a session that served a key's folder comes back unconfined.
  remote::SessionPool pool(pooledUnder(""), configured(), fake.dialer());
  { auto a = pool.acquire("/srv/share/a"); ASSERT_TRUE(a); EXPECT_TRUE((*a)->confined()); }
  auto plain = pool.acquire();
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->confined());
  EXPECT_EQ((*plain)->resolve("/srv/other/secret").value_or(""), "/srv/other/secret");
  EXPECT_EQ(fake.dials(), 2);
}

TEST(KeyFolders, AFolderCostsNoRoundTripOfItsOwnAndIsResolvedOnceWhileTheSessionKnowsIt) {
  struct Step {
    const char* Key;
    std::size_t RealPaths;   // REALPATHs the request's resolve sends
    std::size_t RoundTrips;  // and how many times it waits for the server
  };
  struct Case {
    const char* Shared;
    std::vector<Step> Steps;
  };
  const Case cases[] = {
      {"/srv/share", {{"", 2, 1}, {"", 1, 1}}},  // as before
      {"/srv/share", {{"a", 3, 1}, {"a", 1, 1}, {"b", 2, 1}, {"", 1, 1}, {"b", 1, 1}, {"a", 1, 1}}},
      {"/srv/share", {{"leak", 3, 1}, {"leak", 0, 0}, {"a", 2, 1}}},  // denied once known, at no cost
      {"", {{"/srv/share/a", 2, 1}, {"/srv/share/a", 1, 1}, {"", 0, 0}, {"/srv/share/b", 2, 1}}},
  };
  for (const Case& c : cases) {
    FakeDialer fake;
    fake.serve(serveTeams);
    remote::SessionPool pool(pooledUnder(c.Shared), configured(), fake.dialer());
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
      const Step& step = c.Steps[i];
      SCOPED_TRACE(std::string("SFTP_ROOT=") + c.Shared + ", step " + std::to_string(i) + ", key folder " + step.Key);
      auto lease = pool.acquire(step.Key);
      ASSERT_TRUE(lease);
      const FakePeer& peer = *fake.stream(0)->Peer;
      const std::size_t realPaths = peer.count(sftp::SSH_FXP_REALPATH);
      const std::size_t roundTrips = peer.roundTrips;
      (void)(*lease)->resolve("/x");
      EXPECT_EQ(peer.count(sftp::SSH_FXP_REALPATH) - realPaths, step.RealPaths);
      EXPECT_EQ(peer.roundTrips - roundTrips, step.RoundTrips);
    }
    EXPECT_EQ(fake.dials(), 1);
  }
}

TEST(KeyFolders, ASessionKnowsTheFoldersUsedMostRecentlyOnly) {
  FakeDialer fake;
  fake.serve(serveTeams);
  remote::SessionPool pool(pooledUnder(""), configured(), fake.dialer());
  const auto realPathsFor = [&](std::size_t folder) {
    auto lease = pool.acquire("/srv/f" + std::to_string(folder));
    EXPECT_TRUE(lease);
    const FakePeer& peer = *fake.stream(0)->Peer;
    const std::size_t before = peer.count(sftp::SSH_FXP_REALPATH);
    EXPECT_EQ((*lease)->resolve("/x").value_or(""), "/srv/f" + std::to_string(folder) + "/x");
    return peer.count(sftp::SSH_FXP_REALPATH) - before;
  };
  constexpr std::size_t kKnown = remote::SftpSession::kKnownFolders;
  for (std::size_t f = 0; f <= kKnown; ++f) EXPECT_EQ(realPathsFor(f), 2u) << f;  // each one new
  EXPECT_EQ(realPathsFor(kKnown), 1u);  // the last one is known
  EXPECT_EQ(realPathsFor(0), 2u);       // the first made way for it, and now makes f1 go
  EXPECT_EQ(realPathsFor(2), 1u);
  EXPECT_EQ(realPathsFor(1), 2u);  // f3 goes, the one used longest ago, not f2
  EXPECT_EQ(realPathsFor(2), 1u);
  EXPECT_EQ(fake.dials(), 1);
}

TEST(KeyFolders, AConnectionTestIsConfinedOnTheConfiguredServerOnly) {
  FakeDialer fake;
  fake.serve(serveTeams);
  remote::SessionPool pool(pooledUnder("/srv/share"), configured(), fake.dialer());
  auto own = pool.fresh(pool.configured(), "a");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->resolve("/one.txt").value_or(""), "/srv/share/a/one.txt");
  auto other = pool.fresh(remote::withOverrides(pool.configured(), "elsewhere", 22, "", ""), "a");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->confined());
}

// An empty host or password and a port of 0 or below leave the configured value. Extra keys
// survive as long as the endpoint comes out unchanged: naming port 2223 again keeps them, while
// port 22 or another host drops them.
TEST(ConnectionTestOverrides, ReplaceTheirSettingAndAPasswordReplacesTheKey) {
  ssh::DialSettings base = configured();
  base.Login.Key = nullptr;
  base.Login.KeyError = "private key /k cannot be used: no such file";
  struct Case {
    std::string Host;
    std::int64_t Port;
    std::string Pass;
    std::string WantHost;
    std::int64_t WantPort;
    bool ExtraKeys;
    std::string Password;
    bool KeyKept;
  };
  const Case cases[] = {
      {"", 0, "", "sftp.example.internal", 2223, true, "secret", true},
      {"", -5, "", "sftp.example.internal", 2223, true, "secret", true},
      {"", 2223, "", "sftp.example.internal", 2223, true, "secret", true},
      {"other", 0, "", "other", 2223, false, "secret", true},
      {"", 22, "", "sftp.example.internal", 22, false, "secret", true},
      // A password given for the test replaces the configured password and key.
      {"", 0, "given", "sftp.example.internal", 2223, true, "given", false},
  };
  for (const Case& c : cases) {
    const ssh::DialSettings s = remote::withOverrides(base, c.Host, c.Port, "", c.Pass);
    EXPECT_EQ(s.Server, (ssh::Endpoint{c.WantHost, c.WantPort})) << c.Host << c.Port;
    EXPECT_EQ(s.UseExtraKeys, c.ExtraKeys) << c.Host << c.Port;
    EXPECT_EQ(s.Login.Password, c.Password);
    // Key is null in the base settings, so a KeyError that is still there is the sign that the key
    // setting was kept.
    EXPECT_EQ(!s.Login.KeyError.empty(), c.KeyKept);
    EXPECT_EQ(s.Login.User, "reader");
  }
}

}  // namespace
