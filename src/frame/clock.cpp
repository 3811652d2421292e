#include "frame/clock.h"

Clock Clock::system() {
  return Clock{
      .UnixSeconds =
          [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
      .Steady = [] { return std::chrono::steady_clock::now(); },
  };
}
