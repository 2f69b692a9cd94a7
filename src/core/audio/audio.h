#pragma once
// The sound side of a recording: the default input device written as 16-bit PCM into a WAV file
// by the thread "vidlark-audio". A failure here never stops the video.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/audio/wav_writer.h"
#include "platform/audio_input.h"

namespace vidlark::audio {

// The writer shared by the audio thread and the stream's data callback; empty when the file could
// not be created. The last reference to go completes the file.
struct SharedWavWriter {
  std::mutex mutex;
  std::unique_ptr<WavWriter> writer;
};
using SharedWriter = std::shared_ptr<SharedWavWriter>;

// The moments of the recording's last pause and resume, in nanoseconds of the steady clock. Sound
// is dropped by the time of each sample, not by whether a buffer arrives during the pause: a
// buffer holds up to tens of milliseconds recorded before it arrives, and dropping or keeping it
// whole would move the sound against the picture by as much at every pause.
struct PauseTimes {
  std::atomic<int64_t> paused_at{INT64_MAX};
  std::atomic<int64_t> resumed_at{INT64_MIN};
};

// What the recorder keeps of one audio thread. `stop` is raised by the recorder; `paused` (may be
// null) is the recorder's pause flag: while it is true delivered sound is dropped, so each video
// segment keeps its sound in step with its picture.
struct AudioSession {
  std::atomic<bool> stop{false};
  std::shared_ptr<const std::atomic<bool>> paused;
  // When given, the pause follows these moments sample by sample instead of `paused`.
  std::shared_ptr<const PauseTimes> pause_times;

  // Called by the thread once the stream is released and the WAV file is complete (or the thread
  // gave up at start-up).
  void mark_finished();
  bool finished() const;
  // True when the thread finished within the timeout.
  bool wait_finished(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

// Sample conversions to 16-bit signed. Wider integers keep their top 16 bits (24-bit sound
// arrives widened to 32 bits, its low byte zero), 8-bit sound moves to the top byte.
int16_t convert_u8(uint8_t sample);
int16_t convert_u16(uint16_t sample);
int16_t convert_i32(int32_t sample);
int16_t convert_f32(float sample);

// Writes the samples in order under the writer's lock; nothing when there is no writer. A sample
// that cannot be written is skipped and not counted.
void write_samples(const SharedWriter& writer, std::span<const int16_t> samples);

// Everything a data callback needs, owned by the stream's callback (so releasing the stream
// releases the writer).
struct CallbackState {
  SharedWriter writer;
  std::shared_ptr<const std::atomic<bool>> paused;
  std::shared_ptr<const PauseTimes> pause_times;
  uint16_t channels = 1;
  uint32_t sample_rate = 0;
  std::vector<int16_t> converted;  // reused between buffers
  std::vector<int16_t> kept;       // the same, without what was recorded during a pause
};

// Data callbacks: `bytes` bytes of interleaved samples in the named format, as the library
// delivers them. They only convert and write: no logging, no file opening.
void audio_data_callback_u8(CallbackState& state, const void* data, std::size_t bytes);
void audio_data_callback_i16(CallbackState& state, const void* data, std::size_t bytes);
void audio_data_callback_u16(CallbackState& state, const void* data, std::size_t bytes);
void audio_data_callback_i32(CallbackState& state, const void* data, std::size_t bytes);
void audio_data_callback_f32(CallbackState& state, const void* data, std::size_t bytes);
void audio_error_callback(const std::string& error);

// Body of the thread "vidlark-audio". Returns after the stop flag was raised and the WAV file is
// complete, or after a start-up error; marks the session finished in both cases.
void audio_capture_thread(std::shared_ptr<platform::AudioSystem> audio, std::string wav_path,
                          std::shared_ptr<AudioSession> session);

}  // namespace vidlark::audio
