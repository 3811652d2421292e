#include "api/ready_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A clock that moves only when a test says so.
struct FakeTime {
  std::atomic<std::chrono::steady_clock::duration::rep> Offset = 0;
  Clock Time{
      .UnixSeconds = [this] { return 1'800'000'000 + std::chrono::duration_cast<std::chrono::seconds>(now()).count(); },
      .Steady = [this] { return std::chrono::steady_clock::time_point(now()); },
  };

  [[nodiscard]] std::chrono::steady_clock::duration now() const {
    return std::chrono::steady_clock::duration(Offset.load());
  }
  void set(std::chrono::steady_clock::duration d) { Offset = d.count(); }
};

}  // namespace

TEST(ReadyCache, KeepsASuccessFiveSecondsAndAFailureTwo) {
  struct Step {
    std::chrono::seconds At;
    bool ServerUp;     // what a check would find now
    bool WantChecked;  // the probe ran a check rather than take the kept outcome
    bool WantReady;
  };
  const Step steps[] = {
      {0s, true, true, true},     // the first probe checks
      {4s, false, false, true},   // a success is kept ...
      {5s, false, true, false},   // ... for 5 s after its check
      {6s, true, false, false},   // a failure is kept ...
      {7s, true, true, true},     // ... for 2 s only
      {11s, false, false, true},
      {12s, false, true, false},
      {13s, false, false, false},
      {14s, false, true, false},  // a failure again, kept from this check on
      {15s, true, false, false},
  };
  FakeTime fake;
  ReadyCache cache(fake.Time);
  int checks = 0;
  for (const Step& step : steps) {
    fake.set(step.At);
    const int before = checks;
    const ReadyCache::Outcome got = cache.get([&]() -> Result<void> {
      ++checks;
      if (step.ServerUp) return {};
      return fail("ssh: cannot connect to 127.0.0.1:9: Connection refused");
    });
    EXPECT_EQ(checks != before, step.WantChecked) << "at " << step.At.count() << " s";
    EXPECT_EQ(got.Ready.has_value(), step.WantReady) << "at " << step.At.count() << " s";
    if (!got.Ready) {
      EXPECT_EQ(got.Ready.error().Text, "ssh: cannot connect to 127.0.0.1:9: Connection refused");
    }
  }
  // The outcome tells when its check ended, not when it was asked for.
  fake.set(15s);
  EXPECT_EQ(cache.get([] { return Result<void>{}; }).CheckedAt, 1'800'000'014);
}

TEST(ReadyCache, FreshnessCountsFromTheEndOfASlowCheck) {
  FakeTime fake;
  ReadyCache cache(fake.Time);
  // A check that takes 30 s (a dial that times out) is kept for 2 s from its end.
  cache.get([&]() -> Result<void> {
    fake.set(30s);
    return fail("ssh: no answer from the server during key exchange after 30 s");
  });
  fake.set(31s);
  int checks = 0;
  EXPECT_FALSE(cache.get([&] { ++checks; return Result<void>{}; }).Ready);
  EXPECT_EQ(checks, 0);
}

TEST(ReadyCache, ConcurrentCallersShareOneCheck) {
  FakeTime fake;
  // Nothing is kept at all, so only the shared flight can spare the others a check.
  ReadyCache cache(fake.Time, 0s, 0s);
  constexpr std::size_t kCallers = 6;
  std::atomic<int> checks = 0;
  const ReadyCache::Check check = [&]() -> Result<void> {
    // The first check returns once every other caller waits for it.
    if (++checks == 1) {
      while (cache.waiting() < kCallers - 1) std::this_thread::yield();
    }
    return fail("SFTP server busy: 4 sessions in use");
  };
  std::vector<std::string> texts(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { texts[i] = cache.get(check).Ready.error().Text; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(checks.load(), 1);
  for (const std::string& text : texts) EXPECT_EQ(text, "SFTP server busy: 4 sessions in use");
  // With nothing kept, the next caller checks anew.
  cache.get(check);
  EXPECT_EQ(checks.load(), 2);
}

TEST(ReadyCache, ACheckThatThrowsKeepsNothingAndLetsTheNextCallerCheck) {
  FakeTime fake;
  ReadyCache cache(fake.Time);
  EXPECT_THROW(cache.get([]() -> Result<void> { throw std::runtime_error("bug"); }), std::runtime_error);
  int checks = 0;
  EXPECT_TRUE(cache.get([&] { ++checks; return Result<void>{}; }).Ready);
  EXPECT_EQ(checks, 1);
}
