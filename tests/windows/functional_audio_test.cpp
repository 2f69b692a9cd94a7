// WASAPI under wine, through wine's PulseAudio driver, against the private daemon of the test run:
// its default source plays a 1 kHz tone, which must arrive in the WAV file; its inputs must be
// the devices listed to the page, its outputs not. A second source plays 440 Hz for the test of
// lost packets.

#include <initguid.h>  // first: defines the property key that the headers below declare

#include <windows.h>

#include <mmdeviceapi.h>
// after mmdeviceapi.h, which declares PROPERTYKEY
#include <functiondiscoverykeys_devpkey.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <thread>

#include "common/text.h"
#include "core/audio/audio.h"
#include "core/commands/queries.h"
#include "platform/audio_input.h"
#include "platform/windows/wide_text.h"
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

// The id of the capture endpoint with this friendly name.
std::optional<std::string> capture_endpoint_named(const std::string& name) {
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::optional<std::string> id;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDeviceCollection* all = nullptr;
  if (SUCCEEDED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   __uuidof(IMMDeviceEnumerator),
                                   reinterpret_cast<void**>(&enumerator))) &&
      SUCCEEDED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &all))) {
    UINT count = 0;
    all->GetCount(&count);
    for (UINT i = 0; i < count && !id; ++i) {
      IMMDevice* device = nullptr;
      IPropertyStore* store = nullptr;
      if (FAILED(all->Item(i, &device))) continue;
      PROPVARIANT value;
      ::PropVariantInit(&value);
      if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) &&
          SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
          platform::win::narrow(value.pwszVal) == name) {
        wchar_t* raw = nullptr;
        if (SUCCEEDED(device->GetId(&raw))) {
          id = platform::win::narrow(raw);
          ::CoTaskMemFree(raw);
        }
      }
      ::PropVariantClear(&value);
      if (store) store->Release();
      device->Release();
    }
  }
  if (all) all->Release();
  if (enumerator) enumerator->Release();
  ::CoUninitialize();
  return id;
}

// When the stream of the recording started and when it was released.
struct StreamTimes {
  std::chrono::steady_clock::time_point started, released;
};

class TimedStream final : public platform::AudioStream {
 public:
  TimedStream(std::unique_ptr<platform::AudioStream> inner, StreamTimes& times)
      : inner_(std::move(inner)), times_(times) {}
  // Capture ends inside the release.
  ~TimedStream() override {
    inner_.reset();
    times_.released = std::chrono::steady_clock::now();
  }
  Result<void> start() override {
    auto r = inner_->start();
    times_.started = std::chrono::steady_clock::now();
    return r;
  }

 private:
  std::unique_ptr<platform::AudioStream> inner_;
  StreamTimes& times_;
};

// The system's sound, WASAPI through and through, with another endpoint as its default input and
// a data callback that stalls at times.
class OtherDefault final : public platform::AudioSystem {
 public:
  OtherDefault(std::shared_ptr<platform::AudioSystem> real, std::string id, StreamTimes& times)
      : real_(std::move(real)), id_(std::move(id)), times_(times) {}
  std::optional<platform::InputDevice> default_input() override {
    return platform::InputDevice{id_};
  }
  Result<platform::InputConfig> default_input_config(const platform::InputDevice& d) override {
    return real_->default_input_config(d);
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::InputDevice& d, const platform::InputConfig& c,
      platform::AudioDataCallback on_data, platform::AudioErrorCallback on_error) override {
    // Now and then the data callback takes long, as a write to a busy disk does.
    auto slow = [on_data = std::move(on_data), calls = 0](const void* data, size_t n) mutable {
      if (++calls % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
      on_data(data, n);
    };
    auto stream = real_->build_input_stream(d, c, std::move(slow), std::move(on_error));
    if (!stream) return Error{stream.error()};
    return std::unique_ptr<platform::AudioStream>(
        std::make_unique<TimedStream>(std::move(*stream), times_));
  }
  Result<std::vector<platform::Endpoint>> endpoints() override { return real_->endpoints(); }

 private:
  std::shared_ptr<platform::AudioSystem> real_;
  std::string id_;
  StreamTimes& times_;
};

TEST(WindowsAudio, HalfAMinuteOfSoundKeepsItsPhaseAndItsLength) {
  // A 10 ms packet holds 4.4 cycles of 440 Hz: each lost packet turns the tone's phase by 0.4 of
  // a cycle, and gaps filled with silence of the wrong length turn it too.
  const auto tone = capture_endpoint_named("Monitor of Tone440");
  ASSERT_TRUE(tone) << "the test run's 440 Hz source is missing";
  StreamTimes times;
  auto audio = std::make_shared<OtherDefault>(platform::make_system_audio(), *tone, times);
  auto config = audio->default_input_config(*audio->default_input());
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->sample_rate, 48000u);

  test::TempDir dir("vidlark-audio");
  const std::string wav = path_text(dir / "半分钟.wav");
  auto session = std::make_shared<audio::AudioSession>();
  std::thread worker(audio::audio_capture_thread, audio, wav, session);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  session->stop.store(true);
  const bool finished = session->wait_finished(std::chrono::seconds(20));
  worker.join();
  ASSERT_TRUE(finished);

  const std::string bytes = test::read_file(path_from_text(wav));
  const uint16_t channels = config->channels;
  const size_t header = channels <= 2 ? 44 : 68;
  ASSERT_GT(bytes.size(), header);
  const size_t frames = (bytes.size() - header) / (2u * channels);
  const double recorded = std::chrono::duration<double>(times.released - times.started).count();
  EXPECT_NEAR(static_cast<double>(frames) / 48000.0, recorded, 0.05)
      << frames << " frames for " << recorded << " s";

  // The phase of each 25 ms block (exactly 11 cycles, so the estimate has no bias) against the
  // tone's phase in the first block: constant when no sound was lost or misplaced.
  constexpr size_t kBlock = 1200;
  const double w = 2 * std::numbers::pi * 440.0 / 48000.0;
  struct Block {
    double amplitude, phase;
  };
  std::vector<Block> blocks;
  for (size_t b = 0; (b + 1) * kBlock <= frames; ++b) {
    double i_sum = 0, q_sum = 0;
    for (size_t k = 0; k < kBlock; ++k) {
      const size_t n = b * kBlock + k;
      int16_t s = 0;
      std::memcpy(&s, bytes.data() + header + n * 2 * channels, 2);
      i_sum += s * std::cos(w * static_cast<double>(n));
      q_sum += s * std::sin(w * static_cast<double>(n));
    }
    blocks.push_back({2 * std::hypot(i_sum, q_sum) / kBlock, std::atan2(q_sum, i_sum)});
  }
  ASSERT_FALSE(blocks.empty());
  double loudest = 0;
  for (const auto& b : blocks) loudest = std::max(loudest, b.amplitude);
  ASSERT_GT(loudest, 1000.0);
  std::optional<double> reference;
  size_t toned = 0, turned = 0;
  std::string first_turns;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].amplitude < 0.9 * loudest) continue;  // silence, or a block a gap cuts into
    ++toned;
    if (!reference) reference = blocks[b].phase;
    const double d = std::remainder(blocks[b].phase - *reference, 2 * std::numbers::pi);
    if (std::abs(d) > 0.2) {
      if (++turned <= 5) first_turns += fmt::format(" {:.2f}s:{:.2f}", b * kBlock / 48000.0, d);
    }
  }
  EXPECT_EQ(turned, 0u) << "blocks with a turned phase (time: turn in radians):" << first_turns;
  EXPECT_GT(toned, blocks.size() * 9 / 10) << "blocks that hold the whole tone";
}

}  // namespace
}  // namespace vidlark
