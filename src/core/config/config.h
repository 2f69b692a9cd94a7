#pragma once
// The recording configuration record, its two JSON forms and its two strict readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace vidlark::config {

struct CaptureRegion {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CaptureRegion&) const = default;
};

// Field order is the key order of both JSON forms.
struct RecordConfig {
  uint32_t fps = 30;
  uint32_t bitrate_kbps = 4000;
  std::string codec = "h264";
  std::string capture_mode = "region";
  std::optional<CaptureRegion> capture_region;
  std::optional<uint32_t> monitor_id;
  std::string resolution = "1080p";
  bool record_system_audio = true;
  bool record_microphone = false;
  bool record_webcam = false;
  bool webcam_pip = false;
  std::string pip_position = "bottom-right";
  float pip_size = 0.2f;
  bool enable_annotation = true;
  bool enable_watermark = false;
  std::string watermark_text = "影雀";
  std::string output_dir;
  std::string output_format = "mp4";
  uint32_t max_duration_min = 10;
  uint32_t segment_interval_min = 5;
  std::optional<std::string> scheduled_start;
  std::optional<std::string> scheduled_end;
  std::string hotkey_start = "Ctrl+Shift+R";
  std::string hotkey_stop = "Ctrl+Shift+S";
  std::string hotkey_pause = "Ctrl+Shift+P";

  // pip_size compares by bits so that a NaN record still equals its copy.
  bool operator==(const RecordConfig& other) const;
};

// The defaults; `output_dir` comes from the platform's default output folder, read anew.
RecordConfig default_config();

// Reads the file's text: exactly one JSON value, then only whitespace. Errors end with
// " at line L column C" (column in bytes).
Result<RecordConfig> parse_config_json(std::string_view text);

// Reads a parsed JSON value (the `config` argument of save_config). Errors carry no position.
Result<RecordConfig> config_from_value(const nlohmann::json& value);

// Single values of the page's arguments, by the same rules and with the same error texts as the
// record's fields of those types.
Result<uint32_t> u32_from_value(const nlohmann::json& value);
Result<std::string> string_from_value(const nlohmann::json& value);

// The file's form: two-space indentation, no line break after the closing brace.
std::string config_to_pretty_json(const RecordConfig& config);

// get_config's answer: the same keys and values without any whitespace.
std::string config_to_compact_json(const RecordConfig& config);

// The float rule of both forms: shortest round-trip text of a 32-bit float, ".0" for whole
// numbers, plain notation for decimal exponents -6 to 12, null when not finite.
std::string format_f32(float value);

}  // namespace vidlark::config
