#include "dav/lock_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace {

using dav::Lock;
using dav::LockDepth;
using dav::LockScope;
using dav::MemoryLockTable;
using dav::NewLock;
using std::chrono::seconds;

constexpr auto E = LockScope::Exclusive;
constexpr auto S = LockScope::Shared;
constexpr auto D0 = LockDepth::Zero;
constexpr auto Dinf = LockDepth::Infinity;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

NewLock req(std::string root, LockScope scope, LockDepth depth, seconds timeout = seconds{600}) {
  return NewLock{.Root = std::move(root), .Scope = scope, .Depth = depth, .Owner = "<D:owner xmlns:D=\"DAV:\">me</D:owner>",
                 .Principal = "k", .Timeout = timeout};
}

std::set<std::string> roots(const std::vector<Lock>& locks) {
  std::set<std::string> out;
  for (const Lock& l : locks) out.insert(l.Root);
  return out;
}

TEST(LockTable, ConflictsFollowScopeAndDepth) {
  struct Case {
    const char* heldRoot;
    LockScope heldScope;
    LockDepth heldDepth;
    const char* wantedRoot;
    LockScope wantedScope;
    LockDepth wantedDepth;
    bool granted;
  };
  const Case cases[] = {
      {"/a", E, D0, "/a", E, D0, false},
      {"/a", E, D0, "/a", S, D0, false},
      {"/a", S, D0, "/a", E, D0, false},
      {"/a", S, D0, "/a", S, D0, true},  // shared by several owners
      {"/a", S, Dinf, "/a/b", S, D0, true},
      {"/a", E, Dinf, "/a/b/c", E, D0, false},  // covered from two levels up
      {"/a", E, D0, "/a/b", E, D0, true},       // depth 0 covers the folder only
      {"/a/b", E, D0, "/a", E, D0, true},       // a depth-0 request looks not below
      {"/a/b", E, D0, "/a", E, Dinf, false},    // a depth-infinity one does
      {"/a/b", S, D0, "/a", S, Dinf, true},
      {"/a/b", E, D0, "/ab", E, Dinf, true},  // "/ab" is no ancestor of "/a/b"
      {"/ab", E, Dinf, "/a/b", E, D0, true},
      {"/", E, Dinf, "/x", E, D0, false},
      {"/x", E, D0, "/", S, Dinf, false},
      {"/a/", E, D0, "/a", E, D0, false},  // a trailing slash names the same resource
  };
  for (const Case& c : cases) {
    MemoryLockTable table;
    ASSERT_TRUE(table.lock(req(c.heldRoot, c.heldScope, c.heldDepth)).has_value());
    const auto got = table.lock(req(c.wantedRoot, c.wantedScope, c.wantedDepth));
    EXPECT_EQ(got.has_value(), c.granted) << c.heldRoot << " then " << c.wantedRoot;
    if (!got) {
      EXPECT_EQ(got.error().What, dav::Refusal::Conflict);
      EXPECT_EQ(got.error().Root, dav::lockPath(c.heldRoot));
    }
  }
}

TEST(LockTable, GrantedLockCarriesWhatWasAsked) {
  FakeClock clock;
  MemoryLockTable table(clock.fn());
  const auto got = table.lock(req("/docs/", S, Dinf, seconds{3600}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Root, "/docs");
  EXPECT_EQ(got->Scope, S);
  EXPECT_EQ(got->Depth, Dinf);
  EXPECT_EQ(got->Owner, "<D:owner xmlns:D=\"DAV:\">me</D:owner>");
  EXPECT_EQ(got->Timeout, seconds{3600});
  EXPECT_EQ(got->Expires, clock.now + seconds{3600});
  EXPECT_TRUE(std::regex_match(got->Token, std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << got->Token;
  EXPECT_EQ(table.find(got->Token)->Root, "/docs");
}

TEST(LockTable, TokensAreUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(dav::newLockToken()).second);
}

TEST(LockTable, TimeoutsAreCapped) {
  EXPECT_EQ(dav::grantedTimeout(std::nullopt), dav::kDefaultLockTimeout);
  EXPECT_EQ(dav::grantedTimeout(seconds{0}), dav::kDefaultLockTimeout);
  EXPECT_EQ(dav::grantedTimeout(seconds{1}), seconds{1});
  EXPECT_EQ(dav::grantedTimeout(dav::kMaxLockTimeout + seconds{1}), dav::kMaxLockTimeout);
  EXPECT_EQ(dav::grantedTimeout(seconds::max()), dav::kMaxLockTimeout);
}

// A tree of locks: /p (infinity), /p/q (depth 0), /p/q/r, /pq (not under /p), /s.
class LockTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* root : {"/p", "/p/q", "/p/q/r", "/pq", "/s"})
      tokens_[root] = table_.lock(req(root, S, std::string_view(root) == "/p" ? Dinf : D0))->Token;
  }
  MemoryLockTable table_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(LockTree, FindsCoveringAndContainedLocks) {
  using Set = std::set<std::string>;
  EXPECT_EQ(roots(table_.locksOn("/p/q/r")), (Set{"/p", "/p/q/r"}));  // /p/q is depth 0
  EXPECT_EQ(roots(table_.locksOn("/p/q/")), (Set{"/p", "/p/q"}));
  EXPECT_EQ(roots(table_.locksOn("/p/new")), (Set{"/p"}));
  EXPECT_EQ(roots(table_.locksOn("/pq")), (Set{"/pq"}));
  EXPECT_EQ(roots(table_.locksOn("/")), Set{});
  EXPECT_EQ(roots(table_.locksWithin("/p")), (Set{"/p", "/p/q", "/p/q/r"}));
  EXPECT_EQ(roots(table_.locksWithin("/p/q")), (Set{"/p/q", "/p/q/r"}));
  EXPECT_EQ(roots(table_.locksWithin("/")), (Set{"/p", "/p/q", "/p/q/r", "/pq", "/s"}));
  EXPECT_EQ(table_.locksWithin("/").size(), 5U);
}

TEST_F(LockTree, RemoveWithinDropsTheSubtreeOnly) {
  table_.removeWithin("/p/q/");
  EXPECT_EQ(roots(table_.locksWithin("/")), (std::set<std::string>{"/p", "/pq", "/s"}));
  EXPECT_FALSE(table_.find(tokens_["/p/q/r"]));
  table_.removeWithin("/");
  EXPECT_TRUE(table_.locksWithin("/").empty());
}

TEST_F(LockTree, UnlockNeedsAPathTheLockCovers) {
  using dav::UnlockResult;
  EXPECT_EQ(table_.unlock("/s", tokens_["/p"]), UnlockResult::NotThisResource);
  EXPECT_EQ(table_.unlock("/p/q/x", tokens_["/p/q"]), UnlockResult::NotThisResource);  // depth 0
  EXPECT_EQ(table_.unlock("/p", "urn:uuid:nothing"), UnlockResult::NotThisResource);
  EXPECT_EQ(table_.unlock("/p/q/r", tokens_["/p"]), UnlockResult::Removed);  // from below its root
  EXPECT_FALSE(table_.find(tokens_["/p"]));
  EXPECT_EQ(table_.unlock("/p/q/r", tokens_["/p"]), UnlockResult::NotThisResource);
  EXPECT_EQ(table_.unlock("/s/", tokens_["/s"]), UnlockResult::Removed);
}

TEST(LockTable, LocksExpireAndRefreshesRenewThem) {
  FakeClock clock;
  MemoryLockTable table(clock.fn());
  const std::string coll = table.lock(req("/c", E, Dinf, seconds{100}))->Token;
  const std::string file = table.lock(req("/f", E, D0, seconds{50}))->Token;

  clock.now += seconds{40};
  const auto renewed = table.refresh("/c/inside", coll, seconds{100});  // through a covered path
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->Expires, clock.now + seconds{100});
  EXPECT_EQ(renewed->Token, coll);
  EXPECT_FALSE(table.refresh("/f/x", file, seconds{100}));  // depth 0 covers /f only
  EXPECT_FALSE(table.refresh("/other", coll, seconds{100}));

  clock.now += seconds{10};  // /f's 50 s are over
  EXPECT_FALSE(table.find(file));
  EXPECT_FALSE(table.refresh("/f", file, seconds{100}));
  EXPECT_TRUE(table.lock(req("/f", E, D0)).has_value());  // nothing is in the way any more

  clock.now += seconds{89};  // 99 s after the refresh
  EXPECT_TRUE(table.find(coll));
  clock.now += seconds{1};
  EXPECT_FALSE(table.find(coll));
  EXPECT_TRUE(table.locksOn("/c/inside").empty());
}

// Many requests at once for an exclusive lock on one file: exactly one is granted.
TEST(LockTable, OneExclusiveLockAmongManyAtOnce) {
  MemoryLockTable table;
  constexpr int kThreads = 8, kTries = 200;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTries; ++i) {
        if (table.lock(req("/same", E, D0))) ++granted;
        table.locksOn("/same");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(table.locksOn("/same").size(), 1U);
}

TEST(LockTable, RefusesPastItsCapacity) {
  MemoryLockTable table(std::chrono::steady_clock::now, 2);
  ASSERT_TRUE(table.lock(req("/1", E, D0)));
  const std::string second = table.lock(req("/2", E, D0))->Token;
  const auto third = table.lock(req("/3", E, D0));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().What, dav::Refusal::TableFull);
  table.unlock("/2", second);
  EXPECT_TRUE(table.lock(req("/3", E, D0)));
}

}  // namespace
