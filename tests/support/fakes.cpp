/*
 * Moves virtual time, paints fake captures and stores events for tests that run recording code on
 * other threads. TestClock and RecordingEvents each guard their data with a mutex and use a
 * condition variable to wake waiting threads. A FakeScreen given a clock sleeps on it for every
 * capture, so capture time counts against the same limit that run_for() sets.
 */
#include "support/fakes.h"

#include <thread>

namespace vidlark::test {

// The limit starts at the current time, so a first sleep of positive length blocks until run_for()
// or free_run().
TestClock::TestClock() : start_(std::chrono::steady_clock::now()), now_(start_), limit_(start_) {}

platform::Clock::time_point TestClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void TestClock::sleep_for(duration d) {
  if (exempt_.load() == std::this_thread::get_id()) return;
  std::unique_lock lock(mutex_);
  // Fixed once, before any waiting. With a limit 250 ms ahead, sleeps of 100 ms move time to 100
  // and 200; the third wants 300 and is held, with time still at 200.
  const time_point target = now_ + d;
  while (target > limit_) {
    auto it = blocked_.insert(target);
    cv_.notify_all();
    cv_.wait(lock);
    blocked_.erase(it);
  }
  // Another sleeper may have moved time past this target meanwhile; time must not go back.
  if (target > now_) now_ = target;
  cv_.notify_all();
  lock.unlock();
  std::this_thread::yield();
}

void TestClock::run_for(duration d, const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  // Counts from the current virtual time, not from the previous limit: held at 200 ms with the old
  // limit at 250, run_for(250 ms) allows up to 450.
  limit_ = now_ + d;
  cv_.notify_all();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    // Sleepers woken by the new limit may not have left blocked_ yet; comparing the largest target
    // with the limit ignores those old entries.
    if (!blocked_.empty() && *blocked_.rbegin() > limit_) return;
    // Unlocked because done() may itself call now(), which takes the same mutex.
    lock.unlock();
    const bool finished = done && done();
    lock.lock();
    if (finished) return;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void TestClock::hold() {
  std::lock_guard lock(mutex_);
  limit_ = now_;
}

void TestClock::free_run() {
  std::lock_guard lock(mutex_);
  limit_ = time_point::max();
  cv_.notify_all();
}

FakeScreen::FakeScreen(uint32_t width, uint32_t height, int monitors)
    : width_(width), height_(height), monitors_(monitors) {}

Result<std::vector<platform::Monitor>> FakeScreen::monitors() {
  std::vector<platform::Monitor> list;
  for (int i = 0; i < monitors_; ++i) {
    platform::Monitor m;
    m.name = "fake-" + std::to_string(i);
    m.x = static_cast<int32_t>(width_) * i;
    m.width = width_;
    m.height = height_;
    m.scale = 1.0f;
    list.push_back(m);
  }
  return list;
}

std::array<uint8_t, 3> FakeScreen::colour_of(uint64_t n) {
  // The casts wrap modulo 256: capture 0 gives 0, 80, 255 and capture 7 gives 3, 157, 220. As 37
  // is odd, the first value differs across any 256 captures in a row.
  return {static_cast<uint8_t>(n * 37), static_cast<uint8_t>(n * 11 + 80),
          static_cast<uint8_t>(255 - n * 5)};
}

Result<void> FakeScreen::capture(const platform::Monitor&, platform::Image& image) {
  if (clock_) clock_->sleep_for(cost_);
  // A failed capture has already spent its time but takes no number, so the colours go on without
  // a gap.
  if (fail_) return make_error("fake capture failure");
  const uint64_t n = captures_.fetch_add(1);
  const auto c = colour_of(n);
  image.width = width_;
  image.height = height_;
  image.bgrx.resize(static_cast<size_t>(width_) * height_ * 4);
  for (size_t i = 0; i < image.bgrx.size(); i += 4) {
    image.bgrx[i] = c[0];
    image.bgrx[i + 1] = c[1];
    image.bgrx[i + 2] = c[2];
    image.bgrx[i + 3] = 0xFF;
  }
  return {};
}

void FakeScreen::set_capture_cost(platform::Clock* clock, platform::Clock::duration cost) {
  clock_ = clock;
  cost_ = cost;
}

void RecordingEvents::emit(std::string_view event, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  cv_.notify_all();
}

std::vector<RecordingEvents::Event> RecordingEvents::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingEvents::Event> RecordingEvents::named(const std::string& name) {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

bool RecordingEvents::wait_for(const std::string& name, size_t count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

}  // namespace vidlark::test
