#pragma once
// What the machine offers for recording, as the page sees it: the monitors with their logical
// sizes and the audio inputs with their default formats. Every call asks the system afresh.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/audio_input.h"
#include "platform/screen.h"

namespace vidlark::commands {

// Field order is the JSON key order.
struct MonitorInfo {
  uint32_t id = 0;  // position in the monitor list, the index that `monitor_id` stores
  std::string name;
  int32_t x = 0;  // always 0
  int32_t y = 0;  // always 0
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const MonitorInfo&) const = default;
};

struct AudioDeviceInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  bool operator==(const AudioDeviceInfo&) const = default;
};

// Physical size divided by the scale (1.0 when unknown), truncated toward zero and clamped to
// 0..4294967295; an unknown dimension and a quotient that is not a number give 0.
std::pair<uint32_t, uint32_t> monitor_logical_size(const platform::Monitor& monitor);

Result<std::vector<MonitorInfo>> list_monitors(platform::Screen& screen);
Result<MonitorInfo> get_monitor_info(platform::Screen& screen, uint32_t id);
// The inputs among the endpoints. An input whose default format cannot be read is left out but
// still uses up its id.
Result<std::vector<AudioDeviceInfo>> get_audio_devices(platform::AudioSystem& audio);

// JSON objects with the keys in field order (hence ordered_json; dump() gives the compact text).
nlohmann::ordered_json to_json(const MonitorInfo& info);
nlohmann::ordered_json to_json(const AudioDeviceInfo& info);
nlohmann::ordered_json to_json(const std::vector<MonitorInfo>& list);
nlohmann::ordered_json to_json(const std::vector<AudioDeviceInfo>& list);

// The compact text of one record.
std::string monitor_info_to_json(const MonitorInfo& info);

}  // namespace vidlark::commands
