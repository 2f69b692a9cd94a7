#pragma once
// Stand-ins for what a recording talks to, for tests that must drive minutes of recording time
// without waiting for them: a clock whose time only moves when its sleepers let it, a screen that
// paints numbered pictures, and an event sink that remembers what was sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/app_handle.h"
#include "platform/clock.h"
#include "platform/screen.h"

namespace vidlark::test {

// Virtual monotonic time. sleep_for moves the time on at once, but never beyond the limit set by
// the test: a sleeper that would pass it waits (in real time) until the test allows more.
class TestClock final : public platform::Clock {
 public:
  TestClock();
  time_point now() override;
  void sleep_for(duration d) override;

  // Lets virtual time run `d` further and returns once a sleeper is held at the new limit, or
  // once `done` holds (for a thread that ends instead of sleeping on).
  void run_for(duration d, const std::function<bool()>& done = {});
  // No limit any more: every sleep passes at once.
  void free_run();
  // The limit back at the current time: sleepers wait for the next run_for.
  void hold();
  time_point start() const { return start_; }
  // Sleeps of the calling thread return at once and leave the time alone (for the test's own
  // thread, which calls stop_recording while the capture thread is held at a limit).
  void exempt_this_thread() { exempt_ = std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  time_point start_;
  time_point now_;
  time_point limit_;
  std::multiset<time_point> blocked_;
  std::atomic<std::thread::id> exempt_{};
};

class FakeScreen final : public platform::Screen {
 public:
  FakeScreen(uint32_t width, uint32_t height, int monitors = 1);

  Result<std::vector<platform::Monitor>> monitors() override;
  Result<void> capture(const platform::Monitor& monitor, platform::Image& image) override;

  // Each capture takes this much virtual time on `clock`.
  void set_capture_cost(platform::Clock* clock, platform::Clock::duration cost);
  void fail_captures(bool fail) { fail_ = fail; }
  uint64_t captures() const { return captures_.load(); }

  // The value painted into every pixel of capture number n (blue, green, red).
  static std::array<uint8_t, 3> colour_of(uint64_t n);

 private:
  uint32_t width_, height_;
  int monitors_;
  std::atomic<bool> fail_{false};
  std::atomic<uint64_t> captures_{0};
  platform::Clock* clock_ = nullptr;
  platform::Clock::duration cost_{};
};

class RecordingEvents final : public app::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::vector<Event> events();
  std::vector<Event> named(const std::string& name);
  // Waits (real time) until `count` events of that name have arrived.
  bool wait_for(const std::string& name, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace vidlark::test
