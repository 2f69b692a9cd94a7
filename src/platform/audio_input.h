#pragma once
// Sound input devices. The callbacks of a stream run on a thread of the audio library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vidlark::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the names the log lines print.
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::I16;
};

struct InputDevice {
  std::string id;  // the library's name for the device
};

// One endpoint of the system, input or output, for the device list shown to the page.
struct Endpoint {
  bool is_input = false;              // a capture device, not an output's monitor
  std::optional<std::string> name;    // friendly name; none when unreadable
  std::optional<InputConfig> config;  // default input configuration; none when unreadable
};

class AudioStream {
 public:
  // Releasing a stream stops capture; when the destructor returns, the callbacks have ended and
  // will not run again.
  virtual ~AudioStream() = default;
  virtual Result<void> start() = 0;
};

// Interleaved samples in the stream's format: `bytes` bytes at `data`.
using AudioDataCallback = std::function<void(const void* data, std::size_t bytes)>;
using AudioErrorCallback = std::function<void(const std::string& error)>;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // The system's default input device; none when there is none (or no sound server).
  virtual std::optional<InputDevice> default_input() = 0;
  virtual Result<InputConfig> default_input_config(const InputDevice& device) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const InputDevice& device,
                                                                  const InputConfig& config,
                                                                  AudioDataCallback on_data,
                                                                  AudioErrorCallback on_error) = 0;
  // Every active endpoint in the system's order.
  virtual Result<std::vector<Endpoint>> endpoints() = 0;
};

// The sound system of this machine (PulseAudio on Linux, found through PULSE_SERVER or the usual
// per-user socket).
std::shared_ptr<AudioSystem> make_system_audio();

}  // namespace vidlark::platform
