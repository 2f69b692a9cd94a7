// WASAPI under wine, through wine's PulseAudio driver, against the private daemon of the test run:
// its default source plays a 1 kHz tone, which must arrive in the WAV file; its inputs must be
// the devices listed to the page, its outputs not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <thread>

#include "common/text.h"
#include "core/audio/audio.h"
#include "core/commands/queries.h"
#include "platform/audio_input.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Share of the signal's energy at `hz` (Goertzel over the whole channel).
double energy_share_at(const std::vector<double>& x, double rate, double hz) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0, total = 0;
  for (double v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    total += v * v;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return total > 0 ? 2 * power / (static_cast<double>(x.size()) * total) : 0;
}

TEST(WindowsAudio, DeviceListNamesThePulseAudioInputs) {
  auto audio = platform::make_system_audio();
  auto devices = commands::get_audio_devices(*audio);
  ASSERT_TRUE(devices) << devices.error();
  std::map<std::string, uint16_t> listed;
  std::string names;
  for (size_t i = 0; i < devices->size(); ++i) {
    const auto& d = (*devices)[i];
    EXPECT_EQ(d.id, i);  // no input of this daemon has an unreadable format
    EXPECT_EQ(d.sample_rate, 48000u) << d.name;
    listed[d.name] = d.channels;
    names += d.name + "; ";
  }
  // Every source of the daemon, with its channel count; none of its sinks, which are outputs.
  const std::pair<const char*, uint16_t> inputs[] = {{"Monitor of TestMic", 2},
                                                     {"Monitor of TestSpeakers", 2},
                                                     {"Monitor of Null Output", 6},
                                                     {"Monitor of LatencyHolder", 2}};
  for (const auto& [name, channels] : inputs) {
    ASSERT_TRUE(listed.count(name)) << name << " missing from " << names;
    EXPECT_EQ(listed[name], channels) << name;
  }
  for (const char* output : {"TestMic", "TestSpeakers", "Null Output", "LatencyHolder"})
    EXPECT_FALSE(listed.count(output)) << output << " is an output: " << names;
  const std::string json = commands::to_json(*devices).dump();
  EXPECT_NE(json.find("{\"id\":" +
                      std::to_string(std::distance(
                          devices->begin(), std::find_if(devices->begin(), devices->end(),
                                                         [](const auto& d) {
                                                           return d.name == "Monitor of TestMic";
                                                         }))) +
                      ",\"name\":\"Monitor of TestMic\",\"sample_rate\":48000,\"channels\":2}"),
            std::string::npos)
      << json;
}

TEST(WindowsAudio, RecordingOfTheDefaultInputHoldsTheTone) {
  auto audio = platform::make_system_audio();
  auto device = audio->default_input();
  ASSERT_TRUE(device);
  auto config = audio->default_input_config(*device);
  ASSERT_TRUE(config) << config.error();

  test::TempDir dir("vidlark-audio");
  const std::string wav = path_text(dir / "录音 test.wav");
  auto session = std::make_shared<audio::AudioSession>();
  std::thread worker(audio::audio_capture_thread, audio, wav, session);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  session->stop.store(true);
  const bool finished = session->wait_finished(std::chrono::seconds(20));
  worker.join();
  ASSERT_TRUE(finished);

  const std::string bytes = test::read_file(path_from_text(wav));
  ASSERT_GE(bytes.size(), 44u);
  const uint16_t channels = config->channels;
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  const size_t header = channels <= 2 ? 44 : 68;
  EXPECT_EQ(u16_at(bytes, 22), channels);
  EXPECT_EQ(u32_at(bytes, 24), config->sample_rate);
  EXPECT_EQ(u16_at(bytes, 34), 16);
  const uint32_t data_size = u32_at(bytes, header - 4);
  EXPECT_EQ(data_size, bytes.size() - header);
  EXPECT_EQ(u32_at(bytes, 4), data_size + header - 8);

  // Sound for a good part of the 1.5 s, and in the first channel a clear 1 kHz tone.
  const size_t frames = data_size / (2u * channels);
  ASSERT_GT(frames, config->sample_rate / 4) << "frames recorded";
  std::vector<double> first;
  first.reserve(frames);
  double peak = 0;
  for (size_t f = 0; f < frames; ++f) {
    int16_t s = 0;
    std::memcpy(&s, bytes.data() + header + f * 2 * channels, 2);
    first.push_back(s);
    peak = std::max(peak, std::abs(static_cast<double>(s)));
  }
  EXPECT_GT(peak, 1000.0);
  const double rate = config->sample_rate;
  EXPECT_GT(energy_share_at(first, rate, 1000), 0.8);
  EXPECT_LT(energy_share_at(first, rate, 1500), 0.05);
}

}  // namespace
}  // namespace vidlark
