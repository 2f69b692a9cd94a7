#include "core/recorder/recorder.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/common/log.h"
#include "core/common/targets.h"
#include "core/common/text.h"
#include "core/encoder/encoder.h"
#include "platform/env.h"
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

std::string region_text(const std::optional<config::CaptureRegion>& r) {
  if (!r) return "none";
  return fmt::format("[{}, {}, {}, {}]", r->x, r->y, r->width, r->height);
}

// Every segment gets the stretch of sound recorded during its picture. The sound side never costs
// picture: missing sound is padded with silence, a segment without sound keeps its silent video,
// and the WAV file goes only when nothing went wrong.
void merge_sound(std::vector<SegmentResult> segments, const std::string& wav) {
  double offset = 0;
  bool keep_wav = false;
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  for (const auto& s : segments) {
    const double start = offset;
    offset += s.seconds;
    if (!s.path) {
      keep_wav = true;
      continue;
    }
    auto merged = encoder::merge_audio_span(*s.path, wav, start, s.seconds);
    if (!merged) {
      log::warn(target::kRecorder, "音频合并失败（保留无音频视频）: {}", merged.error());
      keep_wav = true;
    } else if (!merged->merged) {
      log::warn(target::kRecorder, "音频文件中没有这一段的声音，保留无音频视频: {}", *s.path);
    } else {
      log::info(target::kRecorder, "音频合并完成: {}", *s.path);
      // Less sound than picture (a sound server that stopped, a late first buffer): said once
      // per segment, so a silent end is not a surprise.
      if (merged->picture_seconds - merged->sound_seconds > kSoundGapWarning)
        log::warn(target::kRecorder, "声音比画面短 {:.1f} 秒，已用静音补齐: {}",
                  merged->picture_seconds - merged->sound_seconds, *s.path);
    }
  }
  if (!keep_wav) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(wav), ec);
  }
}

}  // namespace

std::string base_name_for(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  return fmt::format("录屏_{:%Y%m%d_%H%M%S}", fmt::gmtime(t));
}

Result<std::string> start_recording(const app::AppHandle& app, const SharedRecorder& state) {
  if (state->is_recording.load()) return make_error("已在录制中");
  config::RecordConfig snapshot = config::config_snapshot(*app.config);
  log::info(target::kRecorder, "开始录制: mode={}, region={}", snapshot.capture_mode,
            region_text(snapshot.capture_region));

  // Both identifiers are made first, so that a missing random source changes nothing.
  auto uuid = make_uuid_v4();
  if (!uuid) return make_error(fmt::format("生成录制标识失败: {}", uuid.error()));
  auto audio_uuid = make_uuid_v4();
  if (!audio_uuid) return make_error(fmt::format("生成录制标识失败: {}", audio_uuid.error()));

  const auto vidlark_tmp = platform::temp_dir() / "vidlark";
  const auto frames_dir = vidlark_tmp / *uuid / "frames";
  std::error_code ec;
  std::filesystem::create_directories(frames_dir, ec);
  if (ec) return make_error(fmt::format("创建帧目录失败: {}", ec.message()));

  const uint32_t fps = snapshot.fps ? snapshot.fps : 30;
  auto enc = std::make_unique<encoder::Encoder>();
  enc->frames_dir = frames_dir;
  enc->output_dir = std::filesystem::path(snapshot.output_dir);
  std::filesystem::create_directories(enc->output_dir, ec);
  enc->base_name = base_name_for(std::chrono::system_clock::now());
  enc->ffmpeg_path = encoder::find_ffmpeg().value_or("ffmpeg");
  enc->codec_args = encoder::codec_args_for(snapshot.codec);
  enc->fps = fps;
  log::info(target::kEncoder, "编码器初始化: frames={}, output_dir={}", path_text(frames_dir),
            snapshot.output_dir);

  auto pipeline = std::make_shared<Pipeline>(std::move(enc), app,
                                             static_cast<uint32_t>(fps * kBatchLength.count()));
  std::shared_ptr<Pipeline> previous;
  {
    auto slot = state->encoder.lock();
    previous = std::exchange(*slot, std::move(pipeline));
  }
  previous.reset();  // its encoding thread is idle; joining it happens outside the lock

  state->is_recording.exchange(true);
  state->is_paused->exchange(false);
  state->frame_count.exchange(0);
  state->start_time.set(app.clock->now());

  if (snapshot.record_system_audio || snapshot.record_microphone) {
    const std::string wav = path_text(vidlark_tmp / ("audio_" + *audio_uuid + ".wav"));
    auto session = std::make_shared<audio::AudioSession>();
    session->paused = state->is_paused;
    state->audio_stop.set(session);
    state->audio_path.set(wav);
    // A sound thread that cannot start leaves the recording without sound; nothing is said.
    (void)platform::spawn_detached("vidlark-audio", [audio = app.audio, wav, session] {
      audio::audio_capture_thread(audio, wav, session);
    });
  }

  auto started = platform::spawn_detached(
      "vidlark-capture", [app, state, snapshot] { capture_loop(app, state, snapshot); });
  if (!started) return make_error(fmt::format("启动采集线程失败: {}", started.error()));

  app.emit("recording-started", nullptr);
  return std::string("录制已开始");
}

Result<std::string> pause_recording(RecorderState& state) {
  if (!state.is_recording.load()) return make_error("未在录制");
  if (state.is_paused->load()) return make_error("已暂停");
  state.is_paused->exchange(true);
  return std::string("已暂停");
}

Result<std::string> resume_recording(RecorderState& state) {
  if (!state.is_recording.load()) return make_error("未在录制");
  if (!state.is_paused->load()) return make_error("未暂停");
  state.is_paused->exchange(false);
  return std::string("已恢复");
}

Result<std::string> stop_recording(const app::AppHandle& app, const SharedRecorder& state) {
  // The capture thread may stop at the maximum duration while the user stops too: the later one
  // waits here and then finds the recording over.
  std::unique_lock stop_lock(state->stop_mutex);
  if (!state->is_recording.load()) return make_error("未在录制");
  log::info(target::kRecorder, "停止录制");
  state->is_recording.exchange(false);

  const std::optional<std::string> wav = state->audio_path.take();
  if (auto session = state->audio_stop.take()) {
    session->stop.store(true);
    app.clock->sleep_for(std::chrono::milliseconds(500));
    // The merge must not read a file still being written.
    session->wait_finished(kAudioFinishTimeout);
  } else {
    app.clock->sleep_for(std::chrono::milliseconds(500));
  }

  SegmentResult last;
  std::vector<SegmentResult> segments;
  {
    auto slot = state->encoder.lock();
    if (!*slot) return make_error("编码器未初始化");
    Pipeline& pipeline = **slot;
    const uint32_t k = pipeline.end_segment(false);
    pipeline.close_input();
    pipeline.wait_idle();
    segments = pipeline.results();
    for (const auto& s : segments)
      if (s.number == k) last = s;
    if (!last.path) {
      log::warn(target::kRecorder, "编码失败: {}", last.error);
      return make_error(fmt::format("编码失败: {}", last.error));
    }
  }

  if (wav) merge_sound(segments, *wav);

  std::shared_ptr<Pipeline> done = state->encoder.take();
  done.reset();
  state->start_time.set(std::nullopt);

  app.emit("recording-stopped", *last.path);
  app.emit("recording-complete", *last.path);
  return *last.path;
}

}  // namespace vidlark::recorder
