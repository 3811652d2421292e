#include "dav/lock_handlers.h"

#include <gtest/gtest.h>

namespace {

using dav::LockCall;
using dav::LockDepth;
using dav::LockRequest;
using dav::MemoryLockTable;
using std::chrono::seconds;

TEST(LockHeaders, Depth) {
  EXPECT_EQ(dav::parseLockDepth(std::nullopt), LockDepth::Infinity);
  EXPECT_EQ(dav::parseLockDepth("0"), LockDepth::Zero);
  EXPECT_EQ(dav::parseLockDepth(" Infinity "), LockDepth::Infinity);
  for (const char* bad : {"1", "", "00", "infinite", "0,0"}) EXPECT_FALSE(dav::parseLockDepth(bad)) << bad;
}

TEST(LockHeaders, TimeoutTakesTheFirstOneUnderstoodAndCapsIt) {
  const std::pair<std::optional<std::string_view>, seconds> cases[] = {
      {std::nullopt, dav::kDefaultLockTimeout},
      {"Second-3600", seconds{3600}},
      {"second-5", seconds{5}},
      {"Infinite", dav::kMaxLockTimeout},
      {"Infinite, Second-4100000000", dav::kMaxLockTimeout},
      {"Second-4100000000", dav::kMaxLockTimeout},
      {"Second-99999999999999999999999", dav::kMaxLockTimeout},
      {"Fortnight, Second-60", seconds{60}},
      {"Second-, Second-x1, Second--1", dav::kDefaultLockTimeout},
      {"Second-0", dav::kDefaultLockTimeout},
      {"", dav::kDefaultLockTimeout},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(dav::parseLockTimeout(header), expected) << header.value_or("none");
}

TEST(LockHeaders, LockToken) {
  EXPECT_EQ(dav::parseLockTokenHeader("<urn:uuid:1>"), "urn:uuid:1");
  EXPECT_EQ(dav::parseLockTokenHeader("  <opaquelocktoken:x> "), "opaquelocktoken:x");
  for (const char* bad : {"urn:uuid:1", "<>", "<a b>", "<a><b>", "<a", ""}) EXPECT_FALSE(dav::parseLockTokenHeader(bad)) << bad;
  EXPECT_FALSE(dav::parseLockTokenHeader(std::nullopt));
}

const dav::RootHref kHref = [](std::string_view root) { return "/dav" + std::string(root); };

TEST(LockXml, DiscoveryDescribesEachLock) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  const dav::Lock locks[] = {
      {.Token = "urn:uuid:1", .Root = "/a", .Scope = dav::LockScope::Shared, .Depth = LockDepth::Zero,
       .Owner = "<D:owner xmlns:D=\"DAV:\">me &amp; you</D:owner>", .Principal = "k", .Timeout = seconds{60},
       .Expires = t0 + seconds{100}},
      {.Token = "urn:uuid:2", .Root = "/", .Scope = dav::LockScope::Exclusive, .Depth = LockDepth::Infinity,
       .Owner = "", .Principal = "k", .Timeout = seconds{60}, .Expires = t0 + seconds{1}},
  };
  std::string out;
  dav::XmlWriter w([&](std::string_view s) -> Result<void> {
    out += s;
    return {};
  });
  w.startDav("prop");
  dav::writeLockDiscovery(w, locks, kHref, t0 + std::chrono::milliseconds{500});
  dav::writeSupportedLock(w);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>"
            "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:shared/></D:lockscope>"
            "<D:depth>0</D:depth><D:owner xmlns:D=\"DAV:\">me &amp; you</D:owner><D:timeout>Second-100</D:timeout>"
            "<D:locktoken><D:href>urn:uuid:1</D:href></D:locktoken><D:lockroot><D:href>/dav/a</D:href></D:lockroot>"
            "</D:activelock>"
            "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
            "<D:depth>infinity</D:depth><D:timeout>Second-1</D:timeout>"
            "<D:locktoken><D:href>urn:uuid:2</D:href></D:locktoken><D:lockroot><D:href>/dav/</D:href></D:lockroot>"
            "</D:activelock></D:lockdiscovery>"
            "<D:supportedlock>"
            "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
            "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
            "</D:supportedlock></D:prop>");
}

TEST(LockXml, ErrorBodies) {
  EXPECT_EQ(dav::lockErrorBody("lock-token-submitted", "/dav/a%20b"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted>"
            "<D:href>/dav/a%20b</D:href></D:lock-token-submitted></D:error>");
  EXPECT_EQ(dav::lockErrorBody("lock-token-matches-request-uri"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-uri/></D:error>");
}

// A LOCK as litmus sends it: exclusive or shared, with an owner.
LockCall lockOf(std::string path, bool exists, LockRequest::Scope scope = LockRequest::Scope::Exclusive) {
  LockCall call;
  call.Path = std::move(path);
  call.Exists = exists;
  call.Body = LockRequest{.What = scope, .Owner = "<D:owner xmlns:D=\"DAV:\">litmus</D:owner>"};
  call.Timeout = "Second-3600";
  call.Principal = "k";
  return call;
}

LockCall refreshOf(std::string path, std::vector<std::string> tokens) {
  LockCall call;
  call.Path = std::move(path);
  call.Exists = true;
  call.HasIf = true;
  call.Submitted = std::move(tokens);
  call.Timeout = "Second-120";
  call.Principal = "k";
  return call;
}

TEST(PerformLock, GrantsConflictsAndRefreshes) {
  MemoryLockTable table;
  const auto first = dav::performLock(table, lockOf("/f", true));
  ASSERT_EQ(first.Status, 200);
  ASSERT_TRUE(first.Granted && first.New);
  EXPECT_EQ(first.Granted->Owner, "<D:owner xmlns:D=\"DAV:\">litmus</D:owner>");
  EXPECT_EQ(first.Granted->Timeout, seconds{3600});
  EXPECT_EQ(first.Granted->Depth, LockDepth::Infinity);  // no Depth header

  const auto second = dav::performLock(table, lockOf("/f", true, LockRequest::Scope::Shared));
  EXPECT_EQ(second.Status, 423);
  EXPECT_EQ(second.Root, "/f");
  EXPECT_EQ(second.Condition, "no-conflicting-lock");

  const auto refreshed = dav::performLock(table, refreshOf("/f", {"urn:uuid:other", first.Granted->Token}));
  EXPECT_EQ(refreshed.Status, 200);
  EXPECT_FALSE(refreshed.New);
  EXPECT_EQ(refreshed.Granted->Token, first.Granted->Token);
  EXPECT_EQ(refreshed.Granted->Timeout, seconds{120});

  EXPECT_EQ(dav::performLock(table, refreshOf("/g", {first.Granted->Token})).Status, 412);
  LockCall intruder = refreshOf("/f", {first.Granted->Token});
  intruder.Principal = "other";
  EXPECT_EQ(dav::performLock(table, intruder).Status, 412);  // only its creator refreshes a lock
  EXPECT_EQ(dav::performLock(table, refreshOf("/f", {})).Status, 400);
  LockCall badDepth = lockOf("/h", true);
  badDepth.Depth = "1";
  EXPECT_EQ(dav::performLock(table, badDepth).Status, 400);
  EXPECT_TRUE(table.locksOn("/h").empty());
}

TEST(PerformLock, SharedLocksByTwoOwnersAndAnIndirectRefresh) {
  MemoryLockTable table;
  const auto a = dav::performLock(table, lockOf("/c", true, LockRequest::Scope::Shared));
  const auto b = dav::performLock(table, lockOf("/c", true, LockRequest::Scope::Shared));
  ASSERT_EQ(a.Status, 200);
  ASSERT_EQ(b.Status, 200);
  EXPECT_NE(a.Granted->Token, b.Granted->Token);
  EXPECT_EQ(dav::performLock(table, lockOf("/c/x", true)).Status, 423);  // under a depth-infinity one
  const auto viaMember = dav::performLock(table, refreshOf("/c/x", {b.Granted->Token}));
  EXPECT_EQ(viaMember.Status, 200);
  EXPECT_EQ(viaMember.Granted->Root, "/c");
}

TEST(PerformLock, AnUnmappedUrlGetsAnEmptyFile) {
  MemoryLockTable table;
  int made = 0;
  LockCall call = lockOf("/new", false);
  call.CreateEmpty = [&]() -> Result<void> {
    ++made;
    return {};
  };
  const auto got = dav::performLock(table, call);
  EXPECT_EQ(got.Status, 201);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(table.locksOn("/new").size(), 1U);

  LockCall failing = lockOf("/missing/new", false);
  failing.CreateEmpty = []() -> Result<void> { return fail(Error("no such folder")); };
  const auto refused = dav::performLock(table, failing);
  ASSERT_TRUE(refused.Failure.has_value());
  EXPECT_EQ(refused.Failure->Text, "no such folder");
  EXPECT_FALSE(refused.Granted);
  EXPECT_TRUE(table.locksOn("/missing/new").empty());  // the lock went with the failure
}

TEST(PerformLock, AnUnmappedUrlInADepthZeroLockedFolderWantsItsToken) {
  MemoryLockTable table;
  LockCall folder = lockOf("/d", true);
  folder.Depth = "0";
  const std::string token = dav::performLock(table, folder).Granted->Token;
  int made = 0;
  LockCall call = lockOf("/d/new", false);
  call.CreateEmpty = [&]() -> Result<void> {
    ++made;
    return {};
  };
  const auto refused = dav::performLock(table, call);
  EXPECT_EQ(refused.Status, 423);
  EXPECT_EQ(refused.Root, "/d");
  EXPECT_EQ(refused.Condition, "lock-token-submitted");
  EXPECT_EQ(made, 0);
  call.HasIf = true;
  call.Submitted = {token};
  call.Principal = "other";
  EXPECT_EQ(dav::performLock(table, call).Status, 423);  // the folder's token, but not its key
  call.Principal = "k";
  EXPECT_EQ(dav::performLock(table, call).Status, 201);
  EXPECT_EQ(made, 1);
}

TEST(PerformLock, ADepthInfinityLockBlockedBelowAnswersMultiStatus) {
  MemoryLockTable table;
  ASSERT_EQ(dav::performLock(table, lockOf("/c/deep/f", true)).Status, 200);
  const auto blocked = dav::performLock(table, lockOf("/c", true));  // depth infinity
  EXPECT_EQ(blocked.Status, 207);
  EXPECT_EQ(blocked.Root, "/c/deep/f");
  EXPECT_FALSE(blocked.Granted);
  EXPECT_EQ(dav::performLock(table, lockOf("/c/deep/f/", true)).Status, 423);  // on the lock's own root
  LockCall shallow = lockOf("/c", true);
  shallow.Depth = "0";
  EXPECT_EQ(dav::performLock(table, shallow).Status, 200);
  EXPECT_EQ(dav::lockMultistatusBody("/dav/c/deep/f", "/dav/c/"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">"
            "<D:response><D:href>/dav/c/deep/f</D:href><D:status>HTTP/1.1 423 Locked</D:status></D:response>"
            "<D:response><D:href>/dav/c/</D:href><D:status>HTTP/1.1 424 Failed Dependency</D:status></D:response>"
            "</D:multistatus>");
}

TEST(PerformUnlock, RemovesOnlyWithATokenOfTheResource) {
  MemoryLockTable table;
  const std::string token = dav::performLock(table, lockOf("/f", true)).Granted->Token;
  EXPECT_EQ(dav::performUnlock(table, "/f", std::nullopt, "k"), 400);
  EXPECT_EQ(dav::performUnlock(table, "/f", token, "k"), 400);  // without its <>
  EXPECT_EQ(dav::performUnlock(table, "/f", "<opaquelocktoken:foobar>", "k"), 409);
  EXPECT_EQ(dav::performUnlock(table, "/g", "<" + token + ">", "k"), 409);
  EXPECT_EQ(dav::performUnlock(table, "/f", "<" + token + ">", "other"), 403);  // another key's lock
  EXPECT_EQ(dav::performUnlock(table, "/f", "<" + token + ">", "k"), 204);
  EXPECT_EQ(dav::performUnlock(table, "/f", "<" + token + ">", "k"), 409);
  EXPECT_TRUE(table.locksOn("/f").empty());
}

}  // namespace
