#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace remote {

// When one more stream should join a read over several sessions. The read starts with one
// stream, and a second is asked for half a window later; from half a window after the newest
// stream began, the bytes received over the last half window are compared with those of the half
// window before that stream began: another stream is asked for as soon as the total grew by more
// than kStreamGrowth, and none once a whole window passed without it, so that a link one
// connection fills sees a second login and no more.
class StreamGrowth {
 public:
  using Clock = std::chrono::steady_clock;

  // Growth asked of each added stream: 10 %.
  static constexpr double kStreamGrowth = 0.10;

  // cap: streams at most; window: how long a new stream runs before it is judged.
  StreamGrowth(std::size_t cap, Clock::duration window) : cap_(cap), window_(window) {}

  // The window for a link with this round trip: six round trips (a new TCP connection's slow start
  // is well under way by then), within 150 ms and 2 s.
  static Clock::duration windowFor(Clock::duration roundTrip);

  // A stream asked for began reading at `at`.
  void started(Clock::time_point at);
  // The stream asked for will not come (no session to be had): no other is asked for.
  void refused() { asked_ = false, settled_ = true; }
  // Every stream ended: a new one may be asked for again (the read goes on with the sessions'
  // replacements).
  void stoppedAll() { asked_ = false; }

  // received: bytes read by all streams so far, at now. True when another stream is to be asked
  // for now (it counts as asked until started or refused).
  bool another(Clock::time_point now, std::uint64_t received);

  [[nodiscard]] std::size_t streams() const { return streams_; }
  [[nodiscard]] bool settled() const { return settled_; }

 private:
  // Bytes per second between two moments, from the samples (the nearest at or before each).
  double rate(Clock::time_point from, Clock::time_point to) const;

  const std::size_t cap_;
  const Clock::duration window_;
  std::size_t streams_ = 0;  // streams started
  bool asked_ = true;        // the first stream is on its way from the start
  bool settled_ = false;     // no more streams will be asked for
  Clock::time_point newest_{};  // when the newest stream began
  double before_ = 0;           // bytes per second over the half window before it began
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace remote
