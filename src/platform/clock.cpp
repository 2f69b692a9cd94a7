/*
 * Backs the Clock interface with the standard steady clock and a real thread sleep, through one
 * instance shared process-wide.
 */
#include "platform/clock.h"

#include <thread>

namespace vidlark::platform {

namespace {
class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace vidlark::platform
