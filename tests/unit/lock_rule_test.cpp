#include "dav/lock_rule.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using dav::ChangeReach;
using dav::LockDepth;
using dav::LockScope;

// Locks: /x exclusive depth 0 (X); /c shared depth infinity by two owners (C1, C2);
// /d exclusive depth 0 on a folder (D); /d/deep/f exclusive (F); /t/u shared (U).
class LockRule : public ::testing::Test {
 protected:
  void SetUp() override {
    take("X", "/x", LockScope::Exclusive, LockDepth::Zero);
    take("C1", "/c", LockScope::Shared, LockDepth::Infinity);
    take("C2", "/c", LockScope::Shared, LockDepth::Infinity);
    take("D", "/d", LockScope::Exclusive, LockDepth::Zero);
    take("F", "/d/deep/f", LockScope::Exclusive, LockDepth::Zero);
    take("U", "/t/u", LockScope::Shared, LockDepth::Zero);
  }
  void take(const std::string& name, const std::string& root, LockScope scope, LockDepth depth) {
    tokens_[name] = table_.lock({.Root = root, .Scope = scope, .Depth = depth, .Owner = {},
                                 .Principal = "k", .Timeout = dav::kDefaultLockTimeout})
                        ->Token;
  }
  // "" when allowed, else the root of the lock whose token is missing.
  std::string check(const char* path, ChangeReach reach, std::vector<std::string> names,
                    std::string_view principal = "k") {
    std::vector<std::string> submitted;
    for (const auto& n : names) submitted.push_back(tokens_.contains(n) ? tokens_[n] : n);
    const auto got = dav::checkLockRule(table_, path, reach, submitted, principal);
    return got ? "" : got.error().Root;
  }
  dav::MemoryLockTable table_;
  std::map<std::string, std::string> tokens_;
};

// A token serves the key that took the lock, not another that learnt it (from a lockdiscovery).
TEST_F(LockRule, ATokenServesOnlyItsCreator) {
  EXPECT_EQ(check("/x", {}, {"X"}, "k"), "");
  EXPECT_EQ(check("/x", {}, {"X"}, "other"), "/x");
  EXPECT_EQ(check("/c/f", {}, {"C1"}, "other"), "/c");
}

TEST_F(LockRule, AsksForATokenOfEveryLockInTheWay) {
  constexpr ChangeReach kSelf{};
  constexpr ChangeReach kMember{.Subtree = false, .Membership = true};
  constexpr ChangeReach kTree{.Subtree = true, .Membership = true};
  struct Case {
    const char* path;
    ChangeReach reach;
    std::vector<std::string> submitted;
    std::string lockedBy;
  };
  const Case cases[] = {
      {"/free", kMember, {}, ""},
      {"/x", kSelf, {}, "/x"},
      {"/x", kSelf, {"urn:uuid:forged"}, "/x"},
      {"/x", kSelf, {"C1"}, "/x"},  // a token of another lock
      {"/x", kSelf, {"X"}, ""},
      {"/x/", kSelf, {"X"}, ""},
      {"/c/new/file", kMember, {}, "/c"},  // covered from above
      {"/c/new/file", kMember, {"C2"}, ""},  // either shared holder will do
      {"/c", kTree, {"C1"}, ""},
      {"/d", kSelf, {}, "/d"},
      {"/d/new", kSelf, {}, ""},            // replacing a member leaves the folder as it was
      {"/d/new", kMember, {}, "/d"},        // adding one changes the depth-0 locked folder
      {"/d/new", kMember, {"D"}, ""},
      {"/d/deep", kMember, {}, "/d"},
      {"/d/deep", kTree, {"D"}, "/d/deep/f"},  // a lock inside the subtree
      {"/d/deep", kTree, {"D", "F"}, ""},
      {"/d/deep", kSelf, {}, ""},
      {"/t", kTree, {}, "/t/u"},
      {"/t", kMember, {}, ""},
      {"/", kTree, {"X", "C1", "D", "F"}, "/t/u"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check(c.path, c.reach, c.submitted), c.lockedBy) << c.path;
}

// The conditional PUTs litmus sends against a file locked exclusively by token @ (ETag "e1"),
// and the tagged header a client library sends for the lock it holds.
TEST(JudgeChange, IfHeaderThenLockRule) {
  dav::MemoryLockTable table;
  const std::string t = table.lock({.Root = "/lockme", .Scope = LockScope::Exclusive, .Depth = LockDepth::Zero,
                                    .Owner = {}, .Principal = "k", .Timeout = dav::kDefaultLockTimeout})
                            ->Token;
  const auto judge = [&](const char* path, std::optional<std::string> header) {
    const dav::ResourceLookup lookup = [&](std::string_view tag) {
      if (tag.empty() || tag == "http://h/dav/lockme") return dav::resourceState(table, "/lockme", true, "\"e1\"");
      return dav::ResourceState{};
    };
    const dav::ChangedPath changes[] = {{path, ChangeReach{}}};
    return dav::judgeChange(table, header, lookup, changes, "k").Status;
  };
  const auto with = [&](std::string text) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, t);
    return text;
  };
  struct Case {
    std::optional<std::string> header;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 423},
      {with("(<@> [\"e1\"])"), 0},
      {"(<DAV:no-lock> [\"e1\"])", 412},
      {with("(<@>) (Not <DAV:no-lock>)"), 0},
      {with("(<@x>) (Not <DAV:no-lock>)"), 423},  // holds, but submits no token of the lock
      {with("(<@> [\"e1\"]) (Not <DAV:no-lock> [\"e1\"])"), 0},
      {with("(<@> [\"e2\"]) (Not <DAV:no-lock> [\"e2\"])"), 412},
      {with("<http://h/dav/lockme> (<@>)"), 0},
      {with("(Not <@>)"), 412},
      {with("(<@>"), 400},
  };
  for (const Case& c : cases) EXPECT_EQ(judge("/lockme", c.header), c.status) << c.header.value_or("no If");
  EXPECT_EQ(judge("/other", std::string("(<DAV:no-lock>)")), 412);
  EXPECT_EQ(judge("/other", std::nullopt), 0);
}

}  // namespace
