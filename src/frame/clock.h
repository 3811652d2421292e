#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// The clocks a request reads: wall-clock seconds for link expiries, the steady clock for the
// brake's windows. Handed down from main, so that tests can set the time.
struct Clock {
  std::function<std::int64_t()> UnixSeconds;
  std::function<std::chrono::steady_clock::time_point()> Steady;

  // The system's clocks.
  static Clock system();
};
