// The capture thread: one picture per frame slot handed to the recording's pipeline, the segment
// timer and the maximum duration.
//
// Frames are paced against deadlines spaced 1/fps apart on the monotonic clock, not by sleeping a
// whole-millisecond interval after each frame (33 ms at 30 fps would give 30.3 frames a second
// while the video says 30). A capture that comes too late for the next slot repeats its frame for
// the missed slots, so a segment's video lasts as long as the time it covers.
#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "core/recorder/frame.h"
#include "core/recorder/recorder.h"

namespace vidlark::recorder {

namespace {

using Clock = platform::Clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Captured {
  CropRect rect;
};

// Steps of one capture: monitor list, the chosen monitor, its picture, the crop.
Result<Captured> capture_frame(platform::Screen& screen, const config::RecordConfig& config,
                               const std::optional<config::CaptureRegion>& crop,
                               platform::Image& image) {
  auto monitors = screen.monitors();
  if (!monitors) return make_error(fmt::format("获取显示器失败: {}", monitors.error()));
  const platform::Monitor* monitor = nullptr;
  if (config.monitor_id) {
    if (*config.monitor_id >= monitors->size())
      return make_error(fmt::format("显示器 #{} 不存在", *config.monitor_id));
    monitor = &(*monitors)[*config.monitor_id];
  } else {
    if (monitors->empty()) return make_error("没有可用的显示器");
    monitor = &monitors->front();
  }
  if (auto grabbed = screen.capture(*monitor, image); !grabbed)
    return make_error(fmt::format("屏幕捕获失败: {}", grabbed.error()));
  auto rect = crop_rect(image.width, image.height, crop);
  if (!rect) return make_error("录制区域无效");
  return Captured{*rect};
}

// The longest single sleep of the thread.
constexpr std::chrono::milliseconds kLongestWait{100};

uint64_t elapsed_secs(RecorderState& state, Clock& clock) {
  auto start = state.start_time.lock();
  if (!*start) return 0;
  const auto now = clock.now();
  if (now < **start) return 0;
  return static_cast<uint64_t>(duration_cast<seconds>(now - **start).count());
}

}  // namespace

void capture_loop(app::AppHandle app, SharedRecorder state, config::RecordConfig config) {
  const uint64_t generation = state->generation.load();
  capture_loop(std::move(app), std::move(state), std::move(config), generation);
}

void capture_loop(app::AppHandle app, SharedRecorder state, config::RecordConfig config,
                  uint64_t generation) {
  Clock& clock = *app.clock;
  uint32_t fps = config.fps;
  if (fps == 0) {
    log::warn(target::kRecorder, "帧率为 0，按默认 30 帧录制");
    fps = 30;
  }
  const std::optional<config::CaptureRegion> crop =
      (config.resolution == "4k" && config.capture_mode != "region") ? std::nullopt
                                                                     : config.capture_region;
  const seconds segment_length(static_cast<int64_t>(config.segment_interval_min) * 60);
  const seconds max_length(static_cast<int64_t>(config.max_duration_min) * 60);

  // This thread's recording is over once the flag is cleared or a later recording has started;
  // from then on it touches nothing of the state.
  auto ours = [&] { return state->is_recording.load() && state->generation.load() == generation; };
  // Long waits (one slot at a low frame rate) are cut into short ones, so that the end of the
  // recording is seen within a moment and the next start is not kept waiting.
  auto wait_until = [&](Clock::time_point t) {
    while (ours()) {
      const auto now = clock.now();
      if (now >= t) return;
      clock.sleep_for(std::min<Clock::duration>(t - now, kLongestWait));
    }
  };

  // Slot k is due at epoch + k / fps. The epoch is set again after a pause, whose time is in
  // neither picture nor sound. A failed capture keeps it: the sound goes on meanwhile, so the
  // next picture fills the slots that passed, and picture and sound stay on one timeline.
  auto slot_time = [fps](Clock::time_point epoch, uint64_t k) {
    return epoch + nanoseconds(static_cast<int64_t>(k * 1'000'000'000ull / fps));
  };
  auto slot_at = [fps](Clock::time_point epoch, Clock::time_point t) -> uint64_t {
    if (t <= epoch) return 0;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(t - epoch).count()) * fps /
           1'000'000'000ull;
  };

  Clock::time_point segment_start = clock.now();
  Clock::time_point epoch = segment_start;
  state->slot_fps.store(fps);
  state->slot_epoch.store(duration_cast<nanoseconds>(epoch.time_since_epoch()).count());
  uint64_t slot = 0;
  bool resync = false;
  platform::Image image;
  FrameBuilder builder;
  std::vector<uint8_t> frame;
  const auto half_slot = nanoseconds(500'000'000ll / fps);

  // The first slot at or after the end of the current segment: its repeats stop there, so that a
  // segment holds exactly the slots of its time.
  auto segment_end_slot = [&]() -> uint64_t {
    if (segment_length.count() == 0) return UINT64_MAX;
    const auto boundary = segment_start + segment_length;
    uint64_t k = slot_at(epoch, boundary);
    if (slot_time(epoch, k) < boundary) ++k;
    return k;
  };

  // The moment the pause began, while the recording is paused. The sound keeps everything up to
  // that moment, so the picture keeps every slot whose first half came before it, however late
  // this loop (slowed by a busy machine) sees the pause.
  auto paused_since = [&]() -> std::optional<Clock::time_point> {
    if (!state->is_paused->load()) return std::nullopt;
    const int64_t at = state->pause_times ? state->pause_times->paused_at.load() : INT64_MAX;
    if (at == INT64_MAX) return Clock::time_point::min();
    return Clock::time_point(duration_cast<Clock::duration>(nanoseconds(at)));
  };
  auto before_pause = [&](const std::optional<Clock::time_point>& paused, uint64_t k) {
    return !paused || slot_time(epoch, k) + half_slot < *paused;
  };

  while (true) {
    if (!ours()) return;
    if (state->is_paused->load() && (resync || !before_pause(paused_since(), slot))) {
      clock.sleep_for(std::chrono::milliseconds(100));
      resync = true;
      continue;
    }
    if (resync) {
      // From the moment of the resume, when the sound starts again too, not from when this loop
      // noticed it: the slots between are filled as late slots are.
      epoch = state->resumed_at.take().value_or(clock.now());
      slot = 0;
      resync = false;
    }

    // Waiting for the slot comes first, so that a segment boundary falls between two slots and a
    // segment holds exactly the slots of its time.
    wait_until(slot_time(epoch, slot));
    if (!ours() || !before_pause(paused_since(), slot)) continue;

    if (segment_length.count() != 0 && slot_time(epoch, slot) >= segment_start + segment_length) {
      log::info(target::kRecorder, "分段时间到，编码当前段");
      {
        // The generation changes only under this lock.
        auto enc = state->encoder.lock();
        if (state->generation.load() == generation) {
          if (*enc) (*enc)->end_segment(true);
          state->frame_count.exchange(0);
        }
      }
      // On the slots' grid, not the moment this loop got here: a late wake-up must not move the
      // next boundary by a slot.
      segment_start = slot_time(epoch, slot);
    }

    bool over = false;
    {
      auto start = state->start_time.lock();
      over = *start && max_length.count() != 0 && clock.now() - **start > max_length;
    }
    // Outside the start-time lock, which stop_recording takes itself.
    if (over) {
      log::warn(target::kRecorder, "达到最大录制时长 {} 分钟，自动停止", config.max_duration_min);
      (void)stop_recording_of(app, state, generation);
      return;
    }

    FrameForm form = FrameForm::Bmp;
    {
      auto enc = state->encoder.lock();
      if (*enc) form = (*enc)->frame_form();
    }
    auto captured = capture_frame(*app.screen, config, crop, image);
    if (!captured) {
      log::warn(target::kRecorder, "帧采集失败: {}", captured.error());
      clock.sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    builder.build(form, image, captured->rect, frame);

    // The slot's picture counts only when the recording still runs halfway through the slot:
    // a recording of 5.0 s at one frame a second holds 5 pictures, not the sixth whose slot
    // had only just begun.
    wait_until(slot_time(epoch, slot) + half_slot);
    const auto paused = paused_since();
    if (!ours() || !before_pause(paused, slot)) continue;

    // Every cycle uses up its slot, whether or not there is an encoder to take the frame: a
    // slot that stayed due would make the loop spin without ever sleeping. Paused meanwhile,
    // the slots passed are those that came before the pause.
    const uint64_t end = segment_end_slot();
    uint64_t passed = slot_at(epoch, clock.now());
    if (paused) {
      passed = slot + 1;
      while (before_pause(paused, passed)) ++passed;
    }
    const uint64_t due = std::min(std::max(slot + 1, passed), std::max(slot + 1, end));
    std::optional<uint64_t> index;
    {
      auto enc = state->encoder.lock();
      if (*enc && (*enc)->generation() == generation) {
        index = state->frame_count.fetch_add(1);
        (*enc)->write_frame(frame, form, even_size(captured->rect.width),
                            even_size(captured->rect.height));
        // Slots that passed while this frame was being taken (or while captures failed) get
        // this frame again, up to the segment's end; the next segment's first picture fills
        // the rest.
        uint64_t repeats = 0;
        while (slot + 1 + repeats < due && (*enc)->repeat_last_frame()) ++repeats;
        state->frame_count.fetch_add(repeats);
      }
    }
    slot = due;
    if (!index || !ours()) continue;

    app.emit("recording-progress", nlohmann::json{{"elapsed_secs", elapsed_secs(*state, clock)},
                                                  {"frame", static_cast<uint32_t>(*index)}});
  }
}

}  // namespace vidlark::recorder
