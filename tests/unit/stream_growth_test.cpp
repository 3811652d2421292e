// When another stream joins a read: a simulated link where each stream adds its own rate up to
// the link's, streams starting a little after they are asked for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "remote/stream_growth.h"

namespace {

using remote::StreamGrowth;
using namespace std::chrono_literals;

struct Outcome {
  std::size_t streams = 0;
  bool settled = false;
};

// perStream and link in bytes per millisecond; startsAfter: from the ask to the stream's start
// (none: no session is had).
Outcome simulate(std::size_t cap, double perStream, double link, std::optional<std::chrono::milliseconds> startsAfter,
             std::chrono::milliseconds duration = 3000ms) {
  // Time is only counted, never slept through, so the results do not depend on the machine's
  // speed.
  const auto t0 = StreamGrowth::Clock::time_point{} + 1h;
  StreamGrowth g(cap, 100ms);
  g.started(t0);
  double bytes = 0;
  std::optional<StreamGrowth::Clock::time_point> pending;
  for (auto t = t0; t < t0 + duration; t += 10ms) {
    // One step is 10 ms. At 10 per stream and a link of 40, four streams move 400 bytes a step and
    // a fifth still 400.
    bytes += std::min(perStream * static_cast<double>(g.streams()), link) * 10;
    // A stream asked for is announced only once its delay has passed, and before the next
    // question, so that question already knows of it.
    if (pending && t >= *pending) {
      g.started(t);
      pending.reset();
    }
    if (g.another(t, static_cast<std::uint64_t>(bytes))) {
      if (startsAfter) {
        pending = t + *startsAfter;
      } else {
        // Without this the growth would go on waiting for a stream that never starts.
        g.refused();
      }
    }
  }
  return {g.streams(), g.settled()};
}

TEST(StreamGrowth, StreamsJoinWhileTheyAddSpeed) {
  struct Case {
    const char* name;
    std::size_t cap;
    double perStream, link;
    std::optional<std::chrono::milliseconds> startsAfter;
    std::size_t streams;
  };
  // The count goes one past what fills the link, since only a stream that adds nothing shows that
  // it is full: 40 / 10 is 4, so 5 run. With slow logins 30 / 10 is 3, so 4 run.
  const Case cases[] = {
      {"a link four streams fill: a fifth adds nothing", 8, 10, 40, 20ms, 5},
      {"a link one stream fills: one more is tried", 8, 10, 10, 20ms, 2},
      {"each adds its own up to the cap", 6, 10, 1000, 20ms, 6},
      {"a cap of one", 1, 10, 1000, 20ms, 1},
      {"the stream asked for gets no session", 8, 10, 1000, std::nullopt, 1},
      {"a slow login: still one at a time", 8, 10, 30, 400ms, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = simulate(c.cap, c.perStream, c.link, c.startsAfter);
    EXPECT_EQ(r.streams, c.streams);
    EXPECT_TRUE(r.settled);
  }
}

TEST(StreamGrowth, NoDecisionBeforeTheNewestStreamRanHalfAWindow) {
  const auto t0 = StreamGrowth::Clock::time_point{} + 1h;
  StreamGrowth g(8, 100ms);
  EXPECT_FALSE(g.another(t0, 0)) << "asked before the first stream began";
  g.started(t0);
  EXPECT_FALSE(g.another(t0 + 40ms, 400));
  // Half of the 100 ms window is 50 ms, so 40 ms was too early and 50 ms is just enough.
  EXPECT_TRUE(g.another(t0 + 50ms, 500));
  EXPECT_FALSE(g.another(t0 + 200ms, 2000)) << "asked again before the one asked for began";
  g.started(t0 + 200ms);
  EXPECT_FALSE(g.another(t0 + 240ms, 2400)) << "judged before half a window";
  // Since the second stream began at 2000 bytes, 600 came in 60 ms: still 10 per ms, the rate of
  // one stream alone.
  EXPECT_FALSE(g.another(t0 + 260ms, 2600)) << "no growth yet, but the window is not over";
  EXPECT_FALSE(g.another(t0 + 300ms, 3000));
  // The call at 300 ms closes the window with 1000 bytes in 100 ms, again 10 per ms, and that ends
  // the growth.
  EXPECT_TRUE(g.settled()) << "a whole window without growth";
}

TEST(StreamGrowth, TheWindowFollowsTheRoundTrip) {
  // The values fit five round trips plus 100 ms: 50 + 100 and 500 + 100. A round trip of 1 s would
  // give 5100 ms and is held to 2 s.
  EXPECT_EQ(StreamGrowth::windowFor(10ms), 150ms);
  EXPECT_EQ(StreamGrowth::windowFor(100ms), 600ms);
  EXPECT_EQ(StreamGrowth::windowFor(1s), 2s);
}

}  // namespace
