/*
 * Lists monitors and audio inputs for the page and turns the results into JSON. The queries ask
 * the platform layer anew on each call and number what they find by position, so an id is only
 * good while the set of devices stays the same. System names are made valid UTF-8 as the entries
 * are built, before they reach the JSON writer.
 */
#include "core/commands/queries.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"

namespace vidlark::commands {

namespace {

// Casting a double outside the target's range is undefined, so the limits are tested first. A
// scale of 0 ends here too: 1920 / 0 is infinite and gives the maximum, 0 / 0 is NaN and gives 0.
uint32_t to_u32_saturating(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<uint32_t>::max());
  if (value >= kMax) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

MonitorInfo make_info(uint32_t id, const platform::Monitor& monitor) {
  const auto [width, height] = monitor_logical_size(monitor);
  // The JSON writer refuses invalid UTF-8, and a system name is only bytes.
  return MonitorInfo{id, utf8_lossy(monitor.name.value_or(std::string())), 0, 0, width, height};
}

}  // namespace

std::pair<uint32_t, uint32_t> monitor_logical_size(const platform::Monitor& monitor) {
  const double scale = monitor.scale ? static_cast<double>(*monitor.scale) : 1.0;
  const double width = static_cast<double>(monitor.width.value_or(0)) / scale;
  const double height = static_cast<double>(monitor.height.value_or(0)) / scale;
  return {to_u32_saturating(width), to_u32_saturating(height)};
}

Result<std::vector<MonitorInfo>> list_monitors(platform::Screen& screen) {
  auto monitors = screen.monitors();
  if (!monitors) return make_error(fmt::format("获取显示器列表失败: {}", monitors.error()));
  std::vector<MonitorInfo> list;
  list.reserve(monitors->size());
  for (size_t i = 0; i < monitors->size(); ++i)
    list.push_back(make_info(static_cast<uint32_t>(i), (*monitors)[i]));
  return list;
}

Result<MonitorInfo> get_monitor_info(platform::Screen& screen, uint32_t id) {
  auto monitors = screen.monitors();
  if (!monitors) return make_error(fmt::format("获取显示器失败: {}", monitors.error()));
  // Guards the index below and also covers an empty list.
  if (id >= monitors->size()) return make_error(fmt::format("显示器 #{} 不存在", id));
  return make_info(id, (*monitors)[id]);
}

Result<std::vector<AudioDeviceInfo>> get_audio_devices(platform::AudioSystem& audio) {
  auto endpoints = audio.endpoints();
  if (!endpoints) return make_error(fmt::format("获取音频设备失败: {}", endpoints.error()));
  std::vector<AudioDeviceInfo> list;
  uint32_t k = 0;
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_input) continue;
    // The number is used up before the configuration is checked, so ids can have gaps: of three
    // inputs whose second has no configuration, ids 0 and 2 are listed.
    const uint32_t id = k++;
    if (!endpoint.config) continue;
    list.push_back(AudioDeviceInfo{
        id, endpoint.name ? utf8_lossy(*endpoint.name) : fmt::format("Audio Device {}", id),
        endpoint.config->sample_rate, endpoint.config->channels});
  }
  return list;
}

// An ordered object keeps the fields as inserted here, so the order of these lines is the order in
// the output.
nlohmann::ordered_json to_json(const MonitorInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["x"] = info.x;
  j["y"] = info.y;
  j["width"] = info.width;
  j["height"] = info.height;
  return j;
}

nlohmann::ordered_json to_json(const AudioDeviceInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["sample_rate"] = info.sample_rate;
  j["channels"] = info.channels;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<MonitorInfo>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& info : list) j.push_back(to_json(info));
  return j;
}

nlohmann::ordered_json to_json(const std::vector<AudioDeviceInfo>& list) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& info : list) j.push_back(to_json(info));
  return j;
}

// This dump uses the strict default and throws on invalid UTF-8, so the name must already have
// been cleaned, as make_info does.
std::string monitor_info_to_json(const MonitorInfo& info) {
  return to_json(info).dump();
}

}  // namespace vidlark::commands
