#pragma once
// The monotonic clock and sleeping, behind an interface so that tests can run timers of minutes
// without waiting for them.

#include <chrono>

namespace vidlark::platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;
  void sleep_until(time_point t) {
    const auto n = now();
    if (t > n) sleep_for(t - n);
  }
};

// The real monotonic clock.
Clock& system_clock();

}  // namespace vidlark::platform
