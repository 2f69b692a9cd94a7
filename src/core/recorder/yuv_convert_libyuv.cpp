#include <libyuv/convert.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/recorder/yuv_convert.h"

namespace vidlark::recorder {

namespace {

// Above this many pixels (between 1440p and 4K) the lower half of a frame goes to a helper
// thread: it halves the wall time of a conversion for the same CPU, which the capture thread
// keeps for the next capture. Below it a conversion takes well under a millisecond and the
// hand-over would be most of the gain.
constexpr uint64_t kSplitPixels = 4'000'000;

struct Planes {
  const uint8_t* bgrx;
  std::size_t stride;
  uint32_t width;
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};

// Rows [first, first + rows) of the picture; `first` even.
void convert_rows(const Planes& p, uint32_t first, uint32_t rows) {
  const std::size_t chroma = static_cast<std::size_t>(first / 2) * (p.width / 2);
  // libyuv's "ARGB" is the word order: in memory B, G, R, A, as the capture's BGRX. Its I420 is
  // BT.601 limited range (J420 would be full range).
  libyuv::ARGBToI420(p.bgrx + first * p.stride, static_cast<int>(p.stride),
                     p.y + static_cast<std::size_t>(first) * p.width, static_cast<int>(p.width),
                     p.u + chroma, static_cast<int>(p.width / 2), p.v + chroma,
                     static_cast<int>(p.width / 2), static_cast<int>(p.width),
                     static_cast<int>(rows));
}

}  // namespace

struct Yuv420Converter::State {
  std::mutex mutex;
  std::condition_variable wake;
  Planes job{};
  uint32_t first = 0;
  uint32_t rows = 0;
  uint64_t asked = 0;
  uint64_t done = 0;
  bool quit = false;
  std::thread helper;

  void run() {
    std::unique_lock lock(mutex);
    uint64_t seen = 0;
    for (;;) {
      wake.wait(lock, [&] { return quit || asked != seen; });
      if (quit) return;
      seen = asked;
      const Planes p = job;
      const uint32_t f = first;
      const uint32_t n = rows;
      lock.unlock();
      convert_rows(p, f, n);
      lock.lock();
      done = seen;
      wake.notify_all();
    }
  }
};

Yuv420Converter::Yuv420Converter() = default;

Yuv420Converter::~Yuv420Converter() {
  if (!state_ || !state_->helper.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->wake.notify_all();
  state_->helper.join();
}

void Yuv420Converter::convert(const uint8_t* bgrx, std::size_t stride, uint32_t width,
                              uint32_t height, uint8_t* out) {
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const Planes p{bgrx, stride, width, out, out + luma, out + luma + luma / 4};
  if (static_cast<uint64_t>(width) * height < kSplitPixels) {
    convert_rows(p, 0, height);
    return;
  }
  if (!state_) {
    state_ = std::make_unique<State>();
    try {
      state_->helper = std::thread([s = state_.get()] { s->run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the whole frame on this one, as below the split size.
    }
  }
  if (!state_->helper.joinable()) {
    convert_rows(p, 0, height);
    return;
  }
  const uint32_t half = height / 4 * 2;
  {
    std::lock_guard lock(state_->mutex);
    state_->job = p;
    state_->first = half;
    state_->rows = height - half;
    ++state_->asked;
  }
  state_->wake.notify_all();
  convert_rows(p, 0, half);
  std::unique_lock lock(state_->mutex);
  state_->wake.wait(lock, [&] { return state_->done == state_->asked; });
}

}  // namespace vidlark::recorder
