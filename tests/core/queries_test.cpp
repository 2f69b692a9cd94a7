/*
 * Checks how the monitor and audio queries turn platform answers into ids, names, sizes and JSON,
 * without real hardware. FakeScreen and FakeAudio hand back whatever a test puts in their list
 * field, be it a vector or an error. Small builders make the monitors and endpoints, with nullopt
 * standing for a value the system could not read. The tables of cases carry a label that is
 * printed when a row fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/commands/queries.h"

namespace vidlark::commands {
namespace {

using platform::Endpoint;
using platform::InputConfig;
using platform::Monitor;

// An untouched list is a successful empty vector, so the default means no monitors rather than a
// failure. The calls counter lets a test tell a fresh enumeration from a remembered one.
class FakeScreen : public platform::Screen {
 public:
  Result<std::vector<Monitor>> list = std::vector<Monitor>{};
  int calls = 0;

  Result<std::vector<Monitor>> monitors() override {
    ++calls;
    return list;
  }
  Result<void> capture(const Monitor&, platform::Image&) override { return make_error("not used"); }
};

// The input and stream calls give nothing or an error, so device data in these tests can come only
// from endpoints().
class FakeAudio : public platform::AudioSystem {
 public:
  Result<std::vector<Endpoint>> list = std::vector<Endpoint>{};

  std::optional<platform::InputDevice> default_input() override { return std::nullopt; }
  Result<InputConfig> default_input_config(const platform::InputDevice&) override {
    return make_error("not used");
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::InputDevice&, const InputConfig&, platform::AudioDataCallback,
      platform::AudioErrorCallback) override {
    return make_error("not used");
  }
  Result<std::vector<Endpoint>> endpoints() override { return list; }
};

// Missing values are passed on as nullopt, not replaced, because choosing the fallback is the job
// of the queries under test.
Monitor monitor(std::optional<std::string> name, std::optional<uint32_t> w,
                std::optional<uint32_t> h, std::optional<float> scale, int32_t x = 0,
                int32_t y = 0) {
  Monitor m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.scale = scale;
  return m;
}

TEST(MonitorLogicalSize, FollowsTheTable) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* what;
    Monitor m;
    uint32_t width;
    uint32_t height;
  };
  // The size is pixels divided by scale, with the fraction dropped: 2560 / 1.5 = 1706.67 gives
  // 1706. Results outside uint32_t are clamped, so -1920 becomes 0 and 1920 / 0 (infinity) becomes
  // the maximum, while NaN, including 0 / 0, becomes 0. Width and height are handled apart, so one
  // unreadable side leaves the other intact. The 1.1f row needs the division done in double: in
  // float, 11 / 1.1f would round to 10.
  const Case cases[] = {
      {"120 dpi", monitor("a", 1920, 1080, 1.25f), 1536, 864},
      {"144 dpi truncates", monitor("a", 2560, 1440, 1.5f), 1706, 960},
      {"96 dpi unchanged", monitor("a", 1366, 768, 1.0f), 1366, 768},
      {"width unreadable", monitor("a", std::nullopt, 1080, 1.0f), 0, 1080},
      {"height unreadable", monitor("a", 1920, std::nullopt, 1.25f), 1536, 0},
      {"scale missing means 1.0", monitor("a", 1920, 1080, std::nullopt), 1920, 1080},
      {"NaN scale", monitor("a", 1920, 1080, std::nanf("")), 0, 0},
      {"zero scale overflows to the maximum", monitor("a", 1920, 1080, 0.0f), kMax, kMax},
      {"zero over zero is not a number", monitor("a", 0, 1080, 0.0f), 0, kMax},
      {"negative scale clamps to 0", monitor("a", 1920, 1080, -1.0f), 0, 0},
      {"tiny scale clamps to the maximum", monitor("a", kMax, 10, 0.5f), kMax, 20},
      // 1.1f is a little above 1.1, so 11 / 1.1f is just under 10.
      {"scale widened from float, not from its decimal", monitor("a", 11, 1100, 1.1f), 9, 999},
      {"infinite scale", monitor("a", 1920, 1080, std::numeric_limits<float>::infinity()), 0, 0},
  };
  for (const auto& c : cases) {
    const auto [w, h] = monitor_logical_size(c.m);
    EXPECT_EQ(w, c.width) << c.what;
    EXPECT_EQ(h, c.height) << c.what;
  }
}

TEST(ListMonitors, GivesEveryMonitorInOrderWithPositionsZero) {
  FakeScreen screen;
  // The outer two monitors have non-zero positions, so the zeros expected below cannot simply be
  // copied from the input.
  screen.list = std::vector<Monitor>{monitor("left", 1920, 1080, 1.25f, -1920, -200),
                                     monitor(std::nullopt, std::nullopt, 1440, 1.5f, 0, 0),
                                     monitor("bad\xff", 800, 600, std::nullopt, 1920, 0)};
  auto list = list_monitors(screen);
  ASSERT_TRUE(list) << list.error();
  // Ids are list indexes. A missing name becomes an empty string, the invalid byte \xff becomes
  // U+FFFD, and the unreadable width gives 0 while 1440 / 1.5 still gives 960.
  const std::vector<MonitorInfo> expected = {
      {0, "left", 0, 0, 1536, 864},
      {1, "", 0, 0, 0, 960},
      {2, "bad\xEF\xBF\xBD", 0, 0, 800, 600},
  };
  EXPECT_EQ(*list, expected);
}

TEST(ListMonitors, EmptyListAndEnumerationFailure) {
  FakeScreen screen;
  auto empty = list_monitors(screen);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // No monitors must serialize as an empty array, not as null.
  EXPECT_EQ(to_json(*empty).dump(), "[]");

  screen.list = make_error("无法打开显示");
  auto failed = list_monitors(screen);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "获取显示器列表失败: 无法打开显示");
}

TEST(GetMonitorInfo, FindsByIndexAndRejectsBeyondTheList) {
  FakeScreen screen;
  screen.list = std::vector<Monitor>{monitor("only", 2560, 1440, 1.5f, 100, 50)};

  auto first = get_monitor_info(screen, 0);
  ASSERT_TRUE(first) << first.error();
  auto list = list_monitors(screen);
  ASSERT_TRUE(list);
  // Both queries must describe a monitor identically, so an id taken from the list can be looked
  // up again.
  EXPECT_EQ(*first, list->at(0));
  EXPECT_EQ(*first, (MonitorInfo{0, "only", 0, 0, 1706, 960}));

  // With one monitor, 1 is the first id past the end; the largest uint32_t guards against
  // wrap-around in the bounds check.
  for (uint32_t id : {1u, 7u, std::numeric_limits<uint32_t>::max()}) {
    auto missing = get_monitor_info(screen, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "显示器 #" + std::to_string(id) + " 不存在");
  }

  screen.list = make_error("显示连接已断开");
  auto failed = get_monitor_info(screen, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "获取显示器失败: 显示连接已断开");
}

TEST(GetMonitorInfo, AsksTheSystemOnEveryCall) {
  FakeScreen screen;
  screen.list = std::vector<Monitor>{monitor("a", 100, 100, 1.0f)};
  ASSERT_TRUE(get_monitor_info(screen, 0));
  // Emptying the list between the calls exposes caching: a remembered monitor would still be found
  // at index 0.
  screen.list = std::vector<Monitor>{};
  EXPECT_EQ(get_monitor_info(screen, 0).error(), "显示器 #0 不存在");
  EXPECT_EQ(screen.calls, 2);
}

Endpoint input(std::optional<std::string> name, std::optional<InputConfig> config) {
  return Endpoint{true, std::move(name), config};
}
// Carries a readable format, so an output can be left out only because of its false flag, not for
// lack of a config.
Endpoint output(std::string name) {
  return Endpoint{false, std::move(name), InputConfig{2, 48000, platform::SampleFormat::F32}};
}

TEST(GetAudioDevices, CountsInputsAndLeavesAGapForUnreadableFormats) {
  // InputConfig lists channels before the rate, while AudioDeviceInfo below has the rate first, so
  // the numbers swap places in the expected rows.
  const InputConfig stereo{2, 48000, platform::SampleFormat::F32};
  const InputConfig mono{1, 44100, platform::SampleFormat::I16};
  struct Case {
    const char* what;
    std::vector<Endpoint> endpoints;
    std::vector<AudioDeviceInfo> expected;
  };
  // The id counter advances for inputs only, even for one that is then dropped. In the last row
  // Broken takes 0 and is left out, Speakers takes nothing, and the nameless input gets 1 and the
  // name "Audio Device 1".
  const Case cases[] = {
      {"nothing at all", {}, {}},
      {"only outputs", {output("Speakers"), output("Headphones")}, {}},
      {"outputs are skipped without using an id",
       {output("Speakers"), input("Mic", mono), output("HDMI"), input("Line", stereo)},
       {{0, "Mic", 44100, 1}, {1, "Line", 48000, 2}}},
      {"name unreadable", {input(std::nullopt, stereo)}, {{0, "Audio Device 0", 48000, 2}}},
      {"first format unreadable leaves a gap",
       {input("Broken", std::nullopt), input("Mic", mono)},
       {{1, "Mic", 44100, 1}}},
      {"fallback name carries the counter after a gap",
       {input("Broken", std::nullopt), output("Speakers"), input(std::nullopt, mono)},
       {{1, "Audio Device 1", 44100, 1}}},
  };
  for (const auto& c : cases) {
    FakeAudio audio;
    audio.list = c.endpoints;
    auto devices = get_audio_devices(audio);
    ASSERT_TRUE(devices) << c.what << ": " << devices.error();
    EXPECT_EQ(*devices, c.expected) << c.what;
  }
}

TEST(GetAudioDevices, EnumerationFailureRejects) {
  FakeAudio audio;
  audio.list = make_error("Connection refused");
  auto devices = get_audio_devices(audio);
  ASSERT_FALSE(devices);
  // The system's text is kept unchanged behind the prefix.
  EXPECT_EQ(devices.error(), "获取音频设备失败: Connection refused");
}

// Comparing whole strings fixes the key order and the absence of spaces, which a comparison of
// parsed values would miss.
TEST(QueriesJson, KeysInTableOrderAndCompact) {
  EXPECT_EQ(to_json(MonitorInfo{1, "DP-1", 0, 0, 1536, 864}).dump(),
            R"({"id":1,"name":"DP-1","x":0,"y":0,"width":1536,"height":864})");
  EXPECT_EQ(monitor_info_to_json(MonitorInfo{0, "显示器", 0, 0, 4294967295u, 0}),
            R"({"id":0,"name":"显示器","x":0,"y":0,"width":4294967295,"height":0})");
  EXPECT_EQ(to_json(AudioDeviceInfo{3, "Mic \"USB\"", 48000, 2}).dump(),
            R"({"id":3,"name":"Mic \"USB\"","sample_rate":48000,"channels":2})");
  // Ids 0 and 2 show that a gap survives serialization instead of being renumbered by array
  // position.
  const std::vector<AudioDeviceInfo> devices = {{0, "a", 44100, 1}, {2, "b", 8000, 6}};
  EXPECT_EQ(to_json(devices).dump(), R"([{"id":0,"name":"a","sample_rate":44100,"channels":1},)"
                                     R"({"id":2,"name":"b","sample_rate":8000,"channels":6}])");
  const std::vector<MonitorInfo> monitors = {{0, "", 0, 0, 1, 2}};
  EXPECT_EQ(to_json(monitors).dump(), R"([{"id":0,"name":"","x":0,"y":0,"width":1,"height":2}])");
}

}  // namespace
}  // namespace vidlark::commands
