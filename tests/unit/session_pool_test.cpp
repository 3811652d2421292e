#include "remote/session_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  FakeTransport(std::shared_ptr<StreamState> state, std::shared_ptr<CheckGate> gate)
      : state_(std::move(state)), gate_(std::move(gate)) {}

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
      return remote::SftpSession::start(std::make_unique<FakeTransport>(stream, gate_));
    };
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
};

ssh::DialSettings configured() {
  ssh::DialSettings s;
  s.Server = {"sftp.example.internal", 2223};
  s.Login.User = "reader";
  s.Login.Password = "secret";
  s.UseExtraKeys = true;
  return s;
}

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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
  EXPECT_EQ(fake.dials(), 2);
  EXPECT_TRUE(fake.stream(0)->Closed);
  // Idle past its time: closed by the pool's own thread.
  EXPECT_TRUE(eventually([&] { return fake.stream(1)->Closed.load(); }));
}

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
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Kind, ErrorKind::Busy);
  EXPECT_EQ(fake.dials(), 2);
  fake.hold(false);
  first.join();
  other.join();
}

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
    EXPECT_EQ(!s.Login.KeyError.empty(), c.KeyKept);
    EXPECT_EQ(s.Login.User, "reader");
  }
}

}  // namespace
