#include "core/recorder/recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <future>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/encoder/encoder.h"
#include "core/recorder/frame.h"
#include "core/recorder/recovery.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace vidlark::recorder {

namespace {

Result<std::string> make_uuid_v4() {
  uint8_t b[16];
  if (auto r = platform::random_bytes(b, sizeof b); !r.ok()) return make_error(r.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

int64_t nanoseconds_of(platform::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string region_text(const std::optional<config::CaptureRegion>& r) {
  if (!r) return "none";
  return fmt::format("[{}, {}, {}, {}]", r->x, r->y, r->width, r->height);
}

// Every segment gets the stretch of sound recorded during its picture (segments cut by the timer
// have theirs already). The sound side never costs picture: missing sound is padded with
// silence, a segment without sound keeps its silent video, and the WAV file goes only when
// nothing went wrong.
void merge_sound(std::vector<SegmentResult> segments, const std::string& wav,
                 const std::optional<EncodedSound>& encoded) {
  bool keep_wav = false;
  for (auto& s : segments) {
    merge_segment_sound(s, wav, encoded);
    if (!s.path || s.sound == SegmentResult::Sound::Failed) keep_wav = true;
  }
  if (!keep_wav) {
    std::error_code ec;
    std::filesystem::remove(path_from_text(wav), ec);
  }
}

// The capture thread ends within a cycle once the recording is over. Its last frame must be in
// before the last segment is cut, but a capture that hangs must not hold up the stop: at most
// half a second, as long as the stop always waited.
void wait_capture_end(const app::AppHandle& app, RecorderState& state) {
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(state.capture_mutex);
      if (state.capture_threads == 0) return;
    }
    app.clock->sleep_for(std::chrono::milliseconds(5));
  }
}

// Bytes of one frame file of this recording, from the monitor it will capture; none when the
// monitor cannot be read now (the capture thread then reports it).
std::optional<uint64_t> frame_file_bytes(const app::AppHandle& app,
                                         const config::RecordConfig& config) {
  if (!app.screen) return std::nullopt;
  auto monitors = app.screen->monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  const size_t index = config.monitor_id.value_or(0);
  if (index >= monitors->size()) return std::nullopt;
  const auto& m = (*monitors)[index];
  if (!m.width || !m.height) return std::nullopt;
  const bool whole = config.resolution == "4k" && config.capture_mode != "region";
  auto rect = crop_rect(*m.width, *m.height, whole ? std::nullopt : config.capture_region);
  if (!rect) return std::nullopt;
  const uint32_t width = rect->width + (rect->width & 1u);
  const uint32_t height = rect->height + (rect->height & 1u);
  return 54 + static_cast<uint64_t>(bmp_stride(width)) * height;
}

// A disk that cannot hold a few seconds of frames would fail the recording within moments;
// better to say so before it starts.
Result<void> check_free_space(const app::AppHandle& app, const config::RecordConfig& config,
                              uint32_t fps, const std::filesystem::path& temp,
                              const std::filesystem::path& output) {
  const auto frame = frame_file_bytes(app, config);
  if (!frame) return {};
  const uint64_t needed = *frame * fps * static_cast<uint64_t>(kMinFreeFrameSeconds.count());
  auto mb = [](uint64_t bytes) { return (bytes + 999'999) / 1'000'000; };
  const std::pair<const std::filesystem::path*, const char*> folders[] = {
      {&temp, "临时目录空间不足"}, {&output, "输出目录空间不足"}};
  for (const auto& [dir, what] : folders) {
    std::error_code ec;
    const auto space = std::filesystem::space(*dir, ec);
    if (ec) continue;  // unknown: the writes themselves will tell
    if (space.available < needed)
      return make_error(fmt::format("{}: {} 只剩 {} MB，录制至少需要 {} MB", what, path_text(*dir),
                                    space.available / 1'000'000, mb(needed)));
  }
  return {};
}

// Whether a file can be made in the folder: the only sure test is to make one.
Result<void> check_writable(const std::filesystem::path& dir) {
  uint64_t tag = 0;
  (void)platform::random_bytes(&tag, sizeof tag);
  const auto probe = dir / path_from_text(fmt::format(".vidlark-write-test-{:016x}", tag));
  std::FILE* f = platform::open_for_writing(probe);
  if (!f)
    return make_error(
        fmt::format("输出目录无法写入: {}: {}", path_text(dir), std::strerror(errno)));
  std::fclose(f);
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return {};
}

}  // namespace

std::string base_name_for(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  return fmt::format("录屏_{:%Y%m%d_%H%M%S}", fmt::gmtime(t));
}

std::string unused_base_name(const std::filesystem::path& output_dir, const std::string& base) {
  std::string name = base;
  std::error_code ec;
  for (uint32_t n = 2; std::filesystem::exists(
           output_dir / path_from_text(encoder::segment_file_name(name, 1)), ec);
       ++n)
    name = fmt::format("{}_{}", base, n);
  return name;
}

Result<std::string> start_recording(const app::AppHandle& app, const SharedRecorder& state) {
  {
    // A stop still running (the capture thread's own, at the maximum duration) is the end of the
    // recording in progress: a start now would take its place under it.
    std::unique_lock stopping(state->stop_mutex, std::try_to_lock);
    if (!stopping.owns_lock() || state->is_recording.load()) return make_error("已在录制中");
  }
  // The previous recording's capture thread ends within a cycle once its recording is over;
  // the new one starts only then. Should it hang in a capture, its generation keeps it away from
  // the new recording all the same.
  {
    std::unique_lock lock(state->capture_mutex);
    if (!state->capture_cv.wait_for(lock, kCaptureEndTimeout,
                                    [&] { return state->capture_threads == 0; }))
      log::warn(target::kRecorder, "上一次录制的采集线程仍未结束");
  }
  config::RecordConfig snapshot = config::config_snapshot(*app.config);
  log::info(target::kRecorder, "开始录制: mode={}, region={}", snapshot.capture_mode,
            region_text(snapshot.capture_region));

  // Both identifiers are made first, so that a missing random source changes nothing.
  auto uuid = make_uuid_v4();
  if (!uuid) return make_error(fmt::format("生成录制标识失败: {}", uuid.error()));
  auto audio_uuid = make_uuid_v4();
  if (!audio_uuid) return make_error(fmt::format("生成录制标识失败: {}", audio_uuid.error()));

  const auto vidlark_tmp = platform::temp_dir() / path_from_text("vidlark");
  const auto frames_dir = vidlark_tmp / path_from_text(*uuid) / path_from_text("frames");
  std::error_code ec;
  std::filesystem::create_directories(frames_dir, ec);
  if (ec) return make_error(fmt::format("创建帧目录失败: {}", ec.message()));

  const uint32_t fps = snapshot.fps ? snapshot.fps : 30;
  auto enc = std::make_unique<encoder::Encoder>();
  enc->frames_dir = frames_dir;
  enc->output_dir = path_from_text(snapshot.output_dir);
  std::filesystem::create_directories(enc->output_dir, ec);
  if (auto room = check_free_space(app, snapshot, fps, vidlark_tmp, enc->output_dir); !room) {
    std::filesystem::remove_all(frames_dir.parent_path(), ec);
    return make_error(room.error());
  }
  // Both would only show at the stop, after the whole recording: said now instead.
  const auto ffmpeg = encoder::find_ffmpeg();
  if (!ffmpeg) {
    std::filesystem::remove_all(frames_dir.parent_path(), ec);
    return make_error("未找到 FFmpeg，无法录制：请安装 FFmpeg 并确保它在 PATH 中");
  }
  if (auto writable = check_writable(enc->output_dir); !writable) {
    std::filesystem::remove_all(frames_dir.parent_path(), ec);
    return make_error(writable.error());
  }
  // Names go by the second: a recording started within the same second as the one before it
  // (a quick stop and start) must not overwrite that one's video.
  // Picture of a recording that never got its stop (the program was killed) becomes a video
  // first, beside its other segments.
  (void)recover_abandoned_recordings(*ffmpeg, vidlark_tmp);
  enc->base_name =
      unused_base_name(enc->output_dir, base_name_for(std::chrono::system_clock::now()));
  enc->ffmpeg_path = *ffmpeg;
  enc->codec_args = encoder::codec_args_for(snapshot.codec);
  enc->fps = fps;
  log::info(target::kEncoder, "编码器初始化: frames={}, output_dir={}", path_text(frames_dir),
            snapshot.output_dir);

  const uint64_t generation = state->generation.load() + 1;
  std::shared_ptr<Pipeline> pipeline;
  try {
    pipeline = std::make_shared<Pipeline>(
        std::move(enc), app, static_cast<uint32_t>(fps * kBatchLength.count()), generation);
    pipeline->set_stream_form(state->frame_form.value_or(FrameForm::Yuv420p));
  } catch (const std::system_error& e) {
    std::filesystem::remove_all(frames_dir.parent_path(), ec);
    return make_error(fmt::format("启动采集线程失败: {}", e.code().message()));
  }
  std::shared_ptr<Pipeline> previous;
  {
    auto slot = state->encoder.lock();
    // From here on the threads of the previous recording find a number that is not theirs.
    state->generation.store(generation);
    previous = std::exchange(*slot, std::move(pipeline));
    state->frame_count.exchange(0);
  }
  previous.reset();  // its encoding thread is idle; joining it happens outside the lock

  state->clock.store(app.clock);
  state->resumed_at.set(std::nullopt);
  // A fresh set for each recording: an earlier recording's sound thread may still hold its own.
  state->pause_times = std::make_shared<audio::PauseTimes>();
  state->slot_fps.store(0);  // until this recording's capture thread sets its grid
  state->slot_epoch.store(INT64_MIN);
  state->is_recording.exchange(true);
  state->is_paused->exchange(false);
  state->start_time.set(app.clock->now());

  if (snapshot.record_system_audio || snapshot.record_microphone) {
    const std::string wav =
        path_text(vidlark_tmp / path_from_text("audio_" + *audio_uuid + ".wav"));
    auto session = std::make_shared<audio::AudioSession>();
    session->paused = state->is_paused;
    session->pause_times = state->pause_times;
    auto spawned = app.spawn_thread("vidlark-audio", [audio = app.audio, wav, session] {
      audio::audio_capture_thread(audio, wav, session);
    });
    if (spawned) {
      state->audio_stop.set(session);
      state->audio_path.set(wav);
      if (auto slot = state->encoder.lock(); *slot && (*slot)->generation() == generation)
        (*slot)->set_sound(wav, session);
    } else {
      // Without the thread there is no WAV file to wait for or to merge: the recording goes on
      // without sound, and the stop neither waits nor tries a merge.
      log::warn(target::kRecorder, "音频采集启动失败（视频录制继续）: {}", spawned.error());
    }
  }

  {
    std::lock_guard lock(state->capture_mutex);
    ++state->capture_threads;
  }
  // The page hears "recording-started" before the first "recording-progress".
  auto announced = std::make_shared<std::promise<void>>();
  auto go = announced->get_future().share();
  auto started = app.spawn_thread("vidlark-capture", [app, state, snapshot, generation, go] {
    struct Ended {
      RecorderState& state;
      ~Ended() {
        {
          std::lock_guard lock(state.capture_mutex);
          --state.capture_threads;
        }
        state.capture_cv.notify_all();
      }
    } ended{*state};
    go.wait();
    capture_loop(app, state, snapshot, generation);
  });
  if (!started) {
    {
      std::lock_guard lock(state->capture_mutex);
      --state->capture_threads;
    }
    return make_error(fmt::format("启动采集线程失败: {}", started.error()));
  }

  app.emit("recording-started", nullptr);
  announced->set_value();
  return std::string("录制已开始");
}

Result<std::string> pause_recording(RecorderState& state) {
  if (!state.is_recording.load()) return make_error("未在录制");
  if (state.is_paused->load()) return make_error("已暂停");
  if (platform::Clock* clock = state.clock.load()) {
    int64_t at = nanoseconds_of(clock->now());
    // The picture keeps the slots whose first half came before this moment, so it pauses where
    // the last of them ends; the sound pauses there too, or after the pause the two would be
    // apart by up to half a slot.
    const uint64_t fps = state.slot_fps.load();
    const int64_t resumed = state.pause_times->resumed_at.load();
    const int64_t epoch = resumed != INT64_MIN ? resumed : state.slot_epoch.load();
    if (fps > 0 && epoch != INT64_MIN && at > epoch) {
      auto slot_time = [&](uint64_t k) {
        return epoch + static_cast<int64_t>(k * 1'000'000'000ull / fps);
      };
      const auto half = static_cast<int64_t>(500'000'000ull / fps);
      uint64_t k = static_cast<uint64_t>(at - epoch) * fps / 1'000'000'000ull;
      while (k > 0 && slot_time(k - 1) + half >= at) --k;
      while (slot_time(k) + half < at) ++k;
      at = slot_time(k);
    }
    state.pause_times->paused_at.store(at);
  }
  state.is_paused->exchange(true);
  return std::string("已暂停");
}

Result<std::string> resume_recording(RecorderState& state) {
  if (!state.is_recording.load()) return make_error("未在录制");
  if (!state.is_paused->load()) return make_error("未暂停");
  if (platform::Clock* clock = state.clock.load()) {
    const auto now = clock->now();
    state.resumed_at.set(now);
    state.pause_times->resumed_at.store(nanoseconds_of(now));
  }
  state.is_paused->exchange(false);
  return std::string("已恢复");
}

Result<std::string> stop_recording(const app::AppHandle& app, const SharedRecorder& state) {
  return stop_recording_of(app, state, std::nullopt);
}

Result<std::string> stop_recording_of(const app::AppHandle& app, const SharedRecorder& state,
                                      std::optional<uint64_t> generation) {
  // The capture thread may stop at the maximum duration while the user stops too: the later one
  // waits here and then finds the recording over.
  std::unique_lock stop_lock(state->stop_mutex);
  if (!state->is_recording.load()) return make_error("未在录制");
  if (generation && *generation != state->generation.load()) return make_error("未在录制");
  log::info(target::kRecorder, "停止录制");
  state->is_recording.exchange(false);

  const std::optional<std::string> wav = state->audio_path.take();
  const std::shared_ptr<audio::AudioSession> session = state->audio_stop.take();
  if (session) session->stop.store(true);
  // The capture thread's own stop comes from its last cycle: nothing more to wait for then.
  if (!generation) wait_capture_end(app, *state);

  SegmentResult last;
  std::vector<SegmentResult> segments;
  uint64_t lost_frames = 0;
  uint64_t repeated_frames = 0;
  std::string lost_cause;
  std::shared_ptr<Pipeline> ended;
  {
    auto slot = state->encoder.lock();
    if (!*slot) return make_error("编码器未初始化");
    ended = *slot;
    Pipeline& pipeline = **slot;
    const uint32_t k = pipeline.end_segment(false);
    pipeline.close_input();
    pipeline.wait_idle();
    segments = pipeline.results();
    lost_frames = pipeline.lost_frames();
    lost_cause = pipeline.lost_cause();
    repeated_frames = pipeline.repeated_frames();
    for (const auto& s : segments)
      if (s.number == k) last = s;
    if (!last.path) {
      log::warn(target::kRecorder, "编码失败: {}", last.error);
      return make_error(fmt::format("编码失败: {}", last.error));
    }
  }

  if (wav) {
    // The sound thread finished its file while the last segment was made; the merge must not
    // read a file still being written.
    if (session && !session->wait_finished(kAudioFinishTimeout))
      log::warn(target::kRecorder, "音频线程未能按时结束，合并已写入的部分: {}", *wav);
    double picture = 0;
    for (const auto& s : segments) picture = std::max(picture, s.offset + s.seconds);
    merge_sound(segments, *wav, ended->finish_sound(picture));
  }

  std::shared_ptr<Pipeline> done = state->encoder.take();
  done.reset();
  ended.reset();
  state->start_time.set(std::nullopt);

  app.emit("recording-stopped", *last.path);
  app.emit("recording-complete", *last.path);
  // The video is saved and announced, but a picture that silently froze, or an earlier segment
  // that failed, must not pass for a good recording.
  std::vector<std::string> problems;
  if (lost_frames > 0)
    problems.push_back(fmt::format("有 {} 帧画面未能写入（{}）", lost_frames, lost_cause));
  if (repeated_frames > 0)
    problems.push_back(fmt::format("有 {} 帧画面因编码跟不上而重复", repeated_frames));
  for (const auto& s : segments)
    if (!s.path) problems.push_back(fmt::format("第 {} 段编码失败: {}", s.number, s.error));
  if (!problems.empty())
    return make_error(fmt::format("录制已保存，但{}: {}", fmt::join(problems, "；"), *last.path));
  return *last.path;
}

}  // namespace vidlark::recorder
