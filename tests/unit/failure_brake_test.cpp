#include "frame/failure_brake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
const FailureBrake::Clock::time_point t0{};

TEST(FailureBrake, RefusesAnAddressAfterTheLimitWithinTheWindowOnly) {
  FailureBrake brake(3, 10s, 60s, 2);
  brake.refused("a", t0);
  brake.refused("a", t0 + 61s);  // the window restarted: one in this window
  brake.refused("a", t0 + 62s);
  EXPECT_EQ(brake.refusing("a", t0 + 62s), 0);
  brake.refused("a", t0 + 63s);
  EXPECT_EQ(brake.refusing("a", t0 + 63s), 10);
  EXPECT_EQ(brake.refusing("a", t0 + 72s + 500ms), 1);  // rounded up
  EXPECT_EQ(brake.refusing("b", t0 + 63s), 0);
  EXPECT_EQ(brake.refusing("a", t0 + 73s), 0);

  FailureBrake off(0, 10s);
  for (int i = 0; i < 100; ++i) off.refused("a", t0);
  EXPECT_EQ(off.refusing("a", t0), 0);
}

TEST(FailureBrake, KeysAreCanonicalIPv4OrTheIPv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:201", "192.0.2.1"},
      {"0:0:0:0:0:ffff:192.0.2.1", "192.0.2.1"},
      {"::1", "::/64"},
      {"0::1", "::/64"},
      {"0:0:0:0:0:0:0:1", "::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002::1", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::192.0.2.1", "::/64"},  // IPv4-compatible is no mapping
      {"192.0.2.01", "192.0.2.01"},  // no address: kept as it is
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(FailureBrake::keyOf(address), key) << address;
}

TEST(FailureBrake, SpellingsOfOneAddressAndAddressesOfOneSlash64CountTogether) {
  const std::vector<std::vector<std::string>> groups = {
      {"::1", "0::1", "0:0:0:0:0:0:0:1"},
      {"192.0.2.7", "::ffff:192.0.2.7", "::ffff:c000:207"},
      {"2001:db8::1", "2001:db8::2", "2001:db8:0:0:ffff::9"},
  };
  for (const auto& group : groups) {
    FailureBrake brake(3, 10s);
    for (const std::string& address : group) {
      EXPECT_EQ(brake.refusing(group.front(), t0), 0) << address;
      brake.refused(address, t0);
    }
    for (const std::string& address : group) EXPECT_EQ(brake.refusing(address, t0), 10) << address;
  }
  FailureBrake brake(2, 10s);
  brake.refused("2001:db8::1", t0);
  brake.refused("2001:db8:0:1::1", t0);  // the next /64
  brake.refused("192.0.2.7", t0);
  brake.refused("192.0.2.8", t0);
  for (const char* address : {"2001:db8::1", "2001:db8:0:1::1", "192.0.2.7", "192.0.2.8"}) {
    EXPECT_EQ(brake.refusing(address, t0), 0) << address;
  }
}

TEST(FailureBrake, ABannedAddressOutlastsAFloodOfOthers) {
  FailureBrake brake(2, 60s, 60s, 3);
  brake.refused("198.51.100.1", t0);
  brake.refused("198.51.100.1", t0);
  for (int i = 0; i < 10'000; ++i) brake.refused("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  EXPECT_EQ(brake.refusing("198.51.100.1", t0 + 1s), 59);
  // The flood took the unbanned places only; the last of it is still counted.
  brake.refused("10.0.39.15", t0);
  EXPECT_EQ(brake.refusing("10.0.39.15", t0), 60);

  // The least recently seen unbanned address goes first; the others keep their counts.
  FailureBrake lru(3, 60s, 60s, 3);
  for (const char* address : {"x", "y", "x", "z", "w"}) lru.refused(address, t0);  // w drops y
  lru.refused("x", t0);
  lru.refused("y", t0);
  lru.refused("y", t0);
  EXPECT_EQ(lru.refusing("x", t0), 60);
  EXPECT_EQ(lru.refusing("y", t0), 0);  // started again from nothing
}

TEST(FailureBrake, AddressesFindingEveryPlaceBannedBrakeTogether) {
  FailureBrake brake(2, 60s, 60s, 2);
  for (const char* address : {"x", "x", "y"}) brake.refused(address, t0);
  brake.refused("y", t0 + 10s);
  // x and y hold both places; the others are counted as one.
  brake.refused("n1", t0 + 20s);
  EXPECT_EQ(brake.refusing("n1", t0 + 20s), 0);
  brake.refused("n2", t0 + 20s);
  for (const char* address : {"n1", "n2", "n3"}) EXPECT_EQ(brake.refusing(address, t0 + 20s), 60) << address;
  EXPECT_EQ(brake.refusing("x", t0 + 20s), 40);
  EXPECT_EQ(brake.refusing("y", t0 + 20s), 50);
  // x's ban ends: its place is free, and an address that finds a place is counted on its own.
  EXPECT_EQ(brake.refusing("n3", t0 + 60s), 0);
  brake.refused("n3", t0 + 60s);
  EXPECT_EQ(brake.refusing("n3", t0 + 60s), 0);
  EXPECT_EQ(brake.refusing("y", t0 + 60s), 10);
  brake.refused("n3", t0 + 61s);
  EXPECT_EQ(brake.refusing("n3", t0 + 61s), 60);

  FailureBrake none(1, 60s, 60s, 0);
  none.refused("a", t0);
  EXPECT_EQ(none.refusing("b", t0), 60);
}

// Seconds an attempt from address must wait; 0 when it opens (and closes again at once).
std::int64_t waitToAttempt(FailureBrake& brake, const std::string& address, FailureBrake::Clock::time_point now) {
  const auto opened = brake.attempt(address, now);
  return opened ? 0 : opened.error();
}

TEST(FailureBrake, OpenAttemptsCountUntilTheirOutcomeIsKnown) {
  FailureBrake brake(3, 60s);
  brake.refused("192.0.2.1", t0);
  {
    auto first = brake.attempt("192.0.2.1", t0);
    auto second = brake.attempt("::ffff:192.0.2.1", t0);
    ASSERT_TRUE(first && second);
    // One refusal and two attempts under way reach the limit: the rest wait for their outcome.
    EXPECT_EQ(waitToAttempt(brake, "192.0.2.1", t0), 1);
    EXPECT_EQ(brake.refusing("192.0.2.1", t0), 1);
    EXPECT_EQ(brake.refusing("192.0.2.2", t0), 0);
    second->refused(t0);
    EXPECT_EQ(brake.refusing("192.0.2.1", t0), 1);
  }  // the first closes without a refusal: it leaves nothing
  EXPECT_EQ(brake.refusing("192.0.2.1", t0), 0);
  auto third = brake.attempt("192.0.2.1", t0 + 1s);
  ASSERT_TRUE(third);
  FailureBrake::Attempt moved = std::move(*third);
  moved.refused(t0 + 1s);
  moved.refused(t0 + 1s);  // once only
  EXPECT_EQ(brake.refusing("192.0.2.1", t0 + 1s), 60);
  EXPECT_EQ(waitToAttempt(brake, "192.0.2.1", t0 + 1s), 60);

  for (int i = 0; i < 10; ++i) EXPECT_EQ(waitToAttempt(brake, "192.0.2.3", t0), 0);
  EXPECT_EQ(brake.refusing("192.0.2.3", t0), 0);

  // Every place banned: the attempts of the others are counted together.
  FailureBrake full(2, 60s, 60s, 1);
  full.refused("x", t0);
  full.refused("x", t0);
  auto a = full.attempt("a", t0);
  auto b = full.attempt("b", t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(waitToAttempt(full, "c", t0), 1);
  a->refused(t0);
  b->refused(t0);
  EXPECT_EQ(full.refusing("c", t0), 60);

  FailureBrake off(0, 60s);
  std::vector<FailureBrake::Attempt> open;
  for (int i = 0; i < 5; ++i) open.push_back(std::move(*off.attempt("a", t0)));
  EXPECT_EQ(off.refusing("a", t0), 0);
}

}  // namespace
