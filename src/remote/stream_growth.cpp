#include "remote/stream_growth.h"

#include <algorithm>

namespace remote {

StreamGrowth::Clock::duration StreamGrowth::windowFor(Clock::duration roundTrip) {
  return std::clamp<Clock::duration>(roundTrip * 6, std::chrono::milliseconds(150), std::chrono::seconds(2));
}

void StreamGrowth::started(Clock::time_point at) {
  asked_ = false;
  ++streams_;
  newest_ = at;
  before_ = streams_ == 1 ? 0 : rate(at - window_ / 2, at);
  if (streams_ >= cap_) settled_ = true;
}

double StreamGrowth::rate(Clock::time_point from, Clock::time_point to) const {
  if (samples_.empty() || to <= from) return 0;
  // The last sample at or before each moment (the first sample when none is that old).
  const auto at = [&](Clock::time_point t) {
    auto it = std::upper_bound(samples_.begin(), samples_.end(), t,
                               [](Clock::time_point v, const auto& s) { return v < s.first; });
    return it == samples_.begin() ? *it : *std::prev(it);
  };
  const auto a = at(from), b = at(to);
  if (b.first <= a.first) return 0;
  return static_cast<double>(b.second - a.second) / std::chrono::duration<double>(b.first - a.first).count();
}

bool StreamGrowth::another(Clock::time_point now, std::uint64_t received) {
  if (samples_.empty() || samples_.back().first < now) samples_.emplace_back(now, received);
  // Two windows of samples are all a decision looks at.
  while (samples_.size() > 2 && samples_[1].first < now - 2 * window_) samples_.pop_front();
  if (settled_ || asked_ || streams_ == 0) return false;
  const auto age = now - newest_;
  if (age < window_ / 2) return false;
  // From half a window on, a stream that already made the total grow enough is judged at once.
  if (streams_ > 1 && rate(now - window_ / 2, now) <= before_ * (1 + kStreamGrowth)) {
    if (age >= window_) settled_ = true;
    return false;
  }
  asked_ = true;
  return true;
}

}  // namespace remote
