/*
 * Records the default input device into a 16-bit WAV file. The capture thread chooses a converter
 * for the device's sample format, gives the stream a closure over the callback state, and then
 * does nothing but poll the stop flag. The data callbacks do the work: they convert a buffer, cut
 * out what was recorded during a pause and write the rest under the writer's mutex. Ownership
 * decides when the file ends: the thread gives up its own references, so destroying the stream
 * frees the writer and completes the WAV. Only then is the session marked finished.
 */
#include "core/audio/audio.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"

namespace vidlark::audio {

namespace {

// Bounds how late the thread notices the stop flag; sound delivered in those up to 50 ms is still
// written.
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

// With pause moments and a known rate this stays false even during a pause, because a buffer
// arriving then may begin with sound from before it. Such buffers have to reach without_paused.
bool is_paused(const CallbackState& state) {
  if (state.pause_times && state.sample_rate) return false;  // sample by sample instead
  return state.paused && state.paused->load(std::memory_order_relaxed);
}

// Removes the frames recorded during the pause: the last frame of a buffer is taken as recorded
// when the buffer arrives, the ones before it 1/rate earlier each. The delivery latency shifts
// the pause and the resume alike, so the stretch removed is as long as the picture's.
std::span<const int16_t> without_paused(CallbackState& state, std::span<const int16_t> samples) {
  if (!state.pause_times || !state.sample_rate || samples.empty()) return samples;
  const int64_t paused_at = state.pause_times->paused_at.load(std::memory_order_relaxed);
  const int64_t resumed_at = state.pause_times->resumed_at.load(std::memory_order_relaxed);
  // INT64_MAX is the initial value and means no pause has happened yet.
  if (paused_at == INT64_MAX) return samples;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // A channel count of 0 is taken as 1, which keeps the division below defined.
  const size_t channels = state.channels ? state.channels : 1;
  const size_t frames = samples.size() / channels;
  const bool paused = paused_at > resumed_at;
  auto time_of = [&](size_t frame) {
    // Multiplying before dividing keeps the precision. At 48000 Hz with 480 frames, frame 0 lies
    // 479 * 1e9 / 48000 = 9979166 ns before now, and the last frame lies exactly at now.
    return now - static_cast<int64_t>((frames - 1 - frame) * 1'000'000'000ull / state.sample_rate);
  };
  auto dropped = [&](size_t frame) {
    const int64_t t = time_of(frame);
    // While paused the dropped stretch has no end yet. After the resume it is half-open: with a
    // pause at 100 and a resume at 200, a frame at 100 goes and a frame at 200 stays.
    return paused ? t >= paused_at : (t >= paused_at && t < resumed_at);
  };
  // Spares the copy for the usual buffer, one that ends before the pause or begins at or after the
  // resume.
  const bool untouched = time_of(frames - 1) < paused_at || (!paused && time_of(0) >= resumed_at);
  if (untouched) return samples;
  // The returned span may point into this vector, so it holds only until the next call with the
  // same state. Clearing keeps the capacity, so later buffers seldom allocate.
  std::vector<int16_t>& kept = state.kept;
  kept.clear();
  for (size_t f = 0; f < frames; ++f)
    if (!dropped(f))
      kept.insert(kept.end(), samples.begin() + static_cast<std::ptrdiff_t>(f * channels),
                  samples.begin() + static_cast<std::ptrdiff_t>((f + 1) * channels));
  return kept;
}

// Delivered buffers carry no alignment promise, so samples are read with memcpy.
template <typename T, typename Convert>
void convert_and_write(CallbackState& state, const void* data, std::size_t bytes, Convert convert) {
  if (is_paused(state)) return;
  // Trailing bytes too few for a whole sample are ignored.
  const std::size_t count = bytes / sizeof(T);
  state.converted.resize(count);
  const auto* in = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < count; ++i) {
    T sample;
    std::memcpy(&sample, in + i * sizeof(T), sizeof(T));
    state.converted[i] = convert(sample);
  }
  write_samples(state.writer, without_paused(state, state.converted));
}

using Callback = std::function<void(CallbackState&, const void*, std::size_t)>;

// An empty result stands for a format with no converter, which capture reports as a start-up
// error.
std::optional<Callback> callback_for(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::U8:
      return Callback(audio_data_callback_u8);
    case platform::SampleFormat::I16:
      return Callback(audio_data_callback_i16);
    case platform::SampleFormat::U16:
      return Callback(audio_data_callback_u16);
    // Many USB microphones deliver 24 or 32 bits.
    case platform::SampleFormat::I32:
      return Callback(audio_data_callback_i32);
    case platform::SampleFormat::F32:
      return Callback(audio_data_callback_f32);
    default:
      return std::nullopt;
  }
}

// Steps 2 to 11 of the thread; an error text is a start-up error. The writer, when one was made,
// is released before this returns, so the file is complete by then.
Result<void> capture(platform::AudioSystem& audio, const std::string& wav_path,
                     AudioSession& session) {
  const std::optional<platform::InputDevice> device = audio.default_input();
  if (!device) return make_error("未找到音频输入设备");

  Result<platform::InputConfig> config = audio.default_input_config(*device);
  if (!config) return make_error(fmt::format("获取音频配置失败: {}", config.error()));
  log::info(target::kAudio, "音频采集: {}Hz, {}ch, {}", config->sample_rate, config->channels,
            platform::sample_format_name(config->format));

  auto shared = std::make_shared<SharedWavWriter>();
  // A null writer is no start-up error: the stream still runs, and write_samples discards what it
  // delivers.
  shared->writer =
      WavWriter::create(path_from_text(wav_path), config->channels, config->sample_rate);

  std::optional<Callback> callback = callback_for(config->format);
  if (!callback) return make_error("不支持的音频格式");

  auto state = std::make_shared<CallbackState>();
  state->writer = shared;
  state->paused = session.paused;
  state->pause_times = session.pause_times;
  state->channels = config->channels;
  state->sample_rate = config->sample_rate;
  Result<std::unique_ptr<platform::AudioStream>> stream = audio.build_input_stream(
      *device, *config,
      [state, callback = std::move(*callback)](const void* data, std::size_t bytes) {
        callback(*state, data, bytes);
      },
      audio_error_callback);
  // The stream's closure must be the sole owner of the state. A reference kept here would hold the
  // writer past the stream's release, and the file would still be incomplete when this returns.
  state.reset();
  if (!stream) return make_error(fmt::format("创建音频流失败: {}", stream.error()));

  if (Result<void> started = stream.value()->start(); !started) {
    stream.value().reset();
    return make_error(fmt::format("播放音频流失败: {}", started.error()));
  }

  // The same rule for the writer: from here it is reachable only through the callback state.
  shared.reset();

  while (!session.stop.load()) std::this_thread::sleep_for(kStopPollInterval);

  // Returns only when the callback, and with it the last writer reference, is gone.
  stream.value().reset();
  return {};
}

}  // namespace

// The flag changes under the mutex, so a waiter cannot miss the notification between testing the
// flag and going to sleep.
void AudioSession::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool AudioSession::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// The predicate covers spurious wake-ups and a thread that finished before the call; on timeout
// the flag's current value is returned.
bool AudioSession::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return finished_; });
}

// Centres on 128 and scales: 0 gives -32768, 128 gives 0, 255 gives 32512.
int16_t convert_u8(uint8_t sample) {
  return static_cast<int16_t>((static_cast<int32_t>(sample) - 128) * 256);
}

// Shifts the midpoint to zero: 0 gives -32768, 32768 gives 0, 65535 gives 32767.
int16_t convert_u16(uint16_t sample) {
  return static_cast<int16_t>(static_cast<int32_t>(sample) - 32768);
}

int16_t convert_i32(int32_t sample) {
  return static_cast<int16_t>(sample >> 16);  // arithmetic shift: rounds toward minus infinity
}

// 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383. NaN is handled first because it fails
// both range tests and would reach the cast, which is undefined for it, as it is for values out of
// range.
int16_t convert_f32(float sample) {
  if (std::isnan(sample)) return 0;
  const float scaled = sample * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

// Takes the lock once for the whole buffer. Results of single writes are ignored, so a full or
// failing file does not interrupt the callback.
void write_samples(const SharedWriter& writer, std::span<const int16_t> samples) {
  if (!writer) return;
  std::lock_guard lock(writer->mutex);
  if (!writer->writer || samples.empty()) return;
  for (int16_t s : samples) writer->writer->write_sample(s);
}

void audio_data_callback_i16(CallbackState& state, const void* data, std::size_t bytes) {
  if (is_paused(state)) return;
  const std::size_t count = bytes / sizeof(int16_t);
  if (count == 0) return;
  // Reading int16_t through a misaligned pointer is undefined, so only aligned data is used in
  // place; other buffers are copied first.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(int16_t) == 0) {
    write_samples(state.writer,
                  without_paused(state, std::span(static_cast<const int16_t*>(data), count)));
    return;
  }
  state.converted.resize(count);
  std::memcpy(state.converted.data(), data, count * sizeof(int16_t));
  write_samples(state.writer, without_paused(state, state.converted));
}

void audio_data_callback_u8(CallbackState& state, const void* data, std::size_t bytes) {
  convert_and_write<uint8_t>(state, data, bytes, convert_u8);
}

void audio_data_callback_u16(CallbackState& state, const void* data, std::size_t bytes) {
  convert_and_write<uint16_t>(state, data, bytes, convert_u16);
}

void audio_data_callback_i32(CallbackState& state, const void* data, std::size_t bytes) {
  convert_and_write<int32_t>(state, data, bytes, convert_i32);
}

void audio_data_callback_f32(CallbackState& state, const void* data, std::size_t bytes) {
  convert_and_write<float>(state, data, bytes, convert_f32);
}

// An error reported by the stream does not end the capture, which goes on until the stop flag is
// raised.
void audio_error_callback(const std::string& error) {
  log::warn(target::kAudio, "音频流错误: {}", error);
}

void audio_capture_thread(std::shared_ptr<platform::AudioSystem> audio, std::string wav_path,
                          std::shared_ptr<AudioSession> session) {
  log::info(target::kRecorder, "音频线程启动: {}", wav_path);
  // Starting from this error makes a null audio system read as a missing device.
  Result<void> outcome = make_error("未找到音频输入设备");
  try {
    if (audio) outcome = capture(*audio, wav_path, *session);
  } catch (const std::exception& e) {
    // Nothing may escape a detached thread; report it like any other start-up failure.
    outcome = make_error(e.what());
  }
  if (outcome) {
    log::info(target::kRecorder, "音频线程结束，WAV 已 finalize: {}", wav_path);
  } else {
    log::warn(target::kRecorder, "音频采集启动失败（视频录制继续）: {}", outcome.error());
  }
  // Reached after success, error and caught exception alike, so whoever waits on the session is
  // released. By now capture has let go of the stream and the writer.
  session->mark_finished();
}

}  // namespace vidlark::audio
