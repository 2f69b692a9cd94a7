#pragma once
// The recorder: the state shared by every thread of a recording and the four operations that
// change it. The operations run on the caller's thread; stop_recording returns only when the
// last segment is made and the sound merged.
//
// Thread safety: every lock of RecorderState is taken alone. The encoder lock is held while a
// frame file is written and while the last segment is finished; the start-time lock only to read
// or replace the instant.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "common/result.h"
#include "core/app/app_handle.h"
#include "core/audio/audio.h"
#include "core/config/config.h"
#include "core/recorder/pipeline.h"

namespace vidlark::recorder {

struct RecorderState {
  Guarded<std::optional<std::string>> audio_path;
  // The sound thread's stop flag, with what the recorder needs to wait for the thread's end.
  Guarded<std::shared_ptr<audio::AudioSession>> audio_stop;
  std::atomic<uint64_t> frame_count{0};
  Guarded<std::optional<platform::Clock::time_point>> start_time;
  // The recording's Encoder, inside the pipeline that encodes its frames in the background.
  Guarded<std::shared_ptr<Pipeline>> encoder;
  std::atomic<bool> is_recording{false};
  // Shared with the sound thread, which drops sound while it is set.
  std::shared_ptr<std::atomic<bool>> is_paused = std::make_shared<std::atomic<bool>>(false);
  // The moments of the last pause and resume, which the sound thread drops its samples by.
  std::shared_ptr<audio::PauseTimes> pause_times = std::make_shared<audio::PauseTimes>();
  // When the last resume happened: the picture's time goes on from there, as the sound's does.
  Guarded<std::optional<platform::Clock::time_point>> resumed_at;
  // The clock of the recording (set by the start), for the resume's moment.
  std::atomic<platform::Clock*> clock{nullptr};
  // The capture thread's grid of frame slots: slot k is due at epoch + k / fps (ns of the clock;
  // the epoch moves to the moment of each resume). A pause begins where the picture's last slot
  // ends, for the sound too.
  std::atomic<int64_t> slot_epoch{INT64_MIN};
  std::atomic<uint32_t> slot_fps{0};
  // The form frames travel to the encoder in; none: the cheapest one (measurements choose).
  std::optional<FrameForm> frame_form;

  // Serialises stops: a stop that meets another one waits for it to end. A start that meets a
  // stop is refused.
  std::mutex stop_mutex;

  // The number of the latest recording. The threads of a recording compare it with their own, so
  // that a thread of an ended recording never touches the next one.
  std::atomic<uint64_t> generation{0};
  // Capture threads still running; a start waits for the previous one to end.
  std::mutex capture_mutex;
  std::condition_variable capture_cv;
  int capture_threads = 0;
};

using SharedRecorder = std::shared_ptr<RecorderState>;

Result<std::string> start_recording(const app::AppHandle& app, const SharedRecorder& state);
Result<std::string> pause_recording(RecorderState& state);
Result<std::string> resume_recording(RecorderState& state);
Result<std::string> stop_recording(const app::AppHandle& app, const SharedRecorder& state);
// stop_recording of recording number `generation` only (the capture thread's own stop, which
// must never end a later recording).
Result<std::string> stop_recording_of(const app::AppHandle& app, const SharedRecorder& state,
                                      std::optional<uint64_t> generation);

// Body of the thread "vidlark-capture" of recording number `generation`; it ends as soon as that
// recording is over.
void capture_loop(app::AppHandle app, SharedRecorder state, config::RecordConfig config,
                  uint64_t generation);
// The same for the latest recording.
void capture_loop(app::AppHandle app, SharedRecorder state, config::RecordConfig config);

// "录屏_" + the UTC time as %Y%m%d_%H%M%S.
std::string base_name_for(std::chrono::system_clock::time_point now);
// `base`, or `base` + "_2", "_3", ... when a video of that name is already in the folder.
std::string unused_base_name(const std::filesystem::path& output_dir, const std::string& base);

// Frames per BMP batch, when no encoder can be fed and frames go to files.
inline constexpr std::chrono::seconds kBatchLength{3};
// How long stop_recording waits for the sound thread to complete its file, after the fixed
// 500 ms pause.
inline constexpr std::chrono::seconds kAudioFinishTimeout{5};
// How long a start waits for the capture thread of the previous recording to end (it ends
// within one capture; a capture that hangs must not hang the start).
inline constexpr std::chrono::seconds kCaptureEndTimeout{5};
// start_recording refuses when the temporary or the output folder cannot hold this much of the
// recording's frames.
inline constexpr std::chrono::seconds kMinFreeFrameSeconds{3};

}  // namespace vidlark::recorder
