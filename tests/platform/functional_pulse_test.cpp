/*
 * Runs the audio input layer against private PulseAudio daemons and checks endpoint listing, the
 * default source, stream delivery and failures. A daemon is started before audio is asked for,
 * because it is found through PULSE_SERVER; one test points that variable at a socket nobody
 * serves instead. The stream tests take the default input, build a stream on it, start it and
 * release it, while Delivery gathers under its mutex what the callbacks bring from another thread.
 * Further tests stop or freeze the daemon to see that calls end with an error in bounded time.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/audio_input.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace vidlark::platform {
namespace {

using test::PulseServer;
using Clock = std::chrono::steady_clock;

// ASSERT macros need a void function, so a failed start is recorded with ADD_FAILURE and returned
// as null. Callers must follow with ASSERT_TRUE, or the next use of the pointer would dereference
// null.
std::unique_ptr<PulseServer> start_server(const PulseServer::Options& options = {}) {
  Result<std::unique_ptr<PulseServer>> s = PulseServer::start(options);
  if (!s) {
    ADD_FAILURE() << "cannot start a private PulseAudio daemon: " << s.error();
    return nullptr;
  }
  return std::move(s.value());
}

// The result points into `all` and is valid only while that vector lives unchanged. Null means
// that no endpoint has the name; of several equal names the first wins.
const Endpoint* find(const std::vector<Endpoint>& all, const std::string& name) {
  for (const Endpoint& e : all) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool same(const InputConfig& a, const InputConfig& b) {
  return a.channels == b.channels && a.sample_rate == b.sample_rate && a.format == b.format;
}

TEST(PulseEndpoints, InputsMonitorsAndSinksWithTheirConfigs) {
  // The two added sources differ from the 48000 Hz stereo I16 sinks in rate and format, so a
  // config read from the wrong endpoint cannot match.
  auto server = start_server({.extra_lines = {"load-module module-sine-source source_name=tone "
                                              "rate=44100 frequency=440 "
                                              "source_properties=device.description=ToneInput",
                                              "load-module module-null-source source_name=quiet "
                                              "format=s32le channels=2 rate=32000 "
                                              "description=QuietInput"},
                              .expect_sources = {"tone", "quiet"}});
  ASSERT_TRUE(server);
  auto audio = make_system_audio();
  Result<std::vector<Endpoint>> all = audio->endpoints();
  ASSERT_TRUE(all) << all.error();

  struct Expected {
    std::string name;
    bool is_input;
    InputConfig config;
  };
  // The names are descriptions, not PulseAudio source names: source_name=tone is expected as
  // ToneInput. A sink and its monitor both have is_input false and carry the same config.
  const Expected expected[] = {
      {"ToneInput", true, {1, 44100, SampleFormat::F32}},
      {"QuietInput", true, {2, 32000, SampleFormat::I32}},
      {"Monitor of TestMic", false, {2, 48000, SampleFormat::I16}},
      {"Monitor of TestSpeakers", false, {2, 48000, SampleFormat::I16}},
      {"TestMic", false, {2, 48000, SampleFormat::I16}},
      {"TestSpeakers", false, {2, 48000, SampleFormat::I16}},
  };
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    const Endpoint* e = find(*all, x.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->is_input, x.is_input);
    ASSERT_TRUE(e->config);
    EXPECT_TRUE(same(*e->config, x.config))
        << e->config->channels << "ch " << e->config->sample_rate << "Hz "
        << sample_format_name(e->config->format);
  }
  int inputs = 0;
  for (const Endpoint& e : *all) inputs += e.is_input ? 1 : 0;
  EXPECT_EQ(inputs, 2);  // every other one is a sink or a sink's monitor
  // The standard script has mic, sys, six and the latency holder: four sinks, four monitors.
  EXPECT_EQ(all->size(), 2u + 4u + 4u);
}

TEST(PulseEndpoints, SampleFormatsAreNamed) {
  // Byte order and packing are folded away: s16le and s16be both give I16, and 24-bit samples give
  // I32 whether packed or held in 32-bit words. The 8-bit alaw and ulaw formats count as I16.
  const std::pair<const char*, SampleFormat> table[] = {
      {"u8", SampleFormat::U8},         {"s16le", SampleFormat::I16},
      {"s16be", SampleFormat::I16},     {"float32le", SampleFormat::F32},
      {"float32be", SampleFormat::F32}, {"s32le", SampleFormat::I32},
      {"s24le", SampleFormat::I32},     {"s24-32le", SampleFormat::I32},
      {"alaw", SampleFormat::I16},      {"ulaw", SampleFormat::I16},
      {"s32be", SampleFormat::I32},     {"s24be", SampleFormat::I32},
      {"s24-32be", SampleFormat::I32},
  };
  PulseServer::Options options;
  for (auto [format, expected] : table) {
    // One argument fills all three places: s24le makes the sink f_s24le with the description
    // F_s24le, and PulseAudio names its monitor source f_s24le.monitor.
    options.extra_lines.push_back(
        fmt::format("load-module module-null-sink sink_name=f_{0} format={0} rate=22050 channels=1 "
                    "sink_properties=device.description=F_{0}",
                    format));
    options.expect_sources.push_back(fmt::format("f_{}.monitor", format));
  }
  auto server = start_server(options);
  ASSERT_TRUE(server);
  Result<std::vector<Endpoint>> all = make_system_audio()->endpoints();
  ASSERT_TRUE(all) << all.error();
  for (auto [format, expected] : table) {
    SCOPED_TRACE(format);
    const Endpoint* e = find(*all, fmt::format("F_{}", format));
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->config);
    // Comparing names instead of enum values makes a failure print readable formats.
    EXPECT_EQ(sample_format_name(e->config->format), sample_format_name(expected));
    EXPECT_EQ(e->config->sample_rate, 22050u);
    EXPECT_EQ(e->config->channels, 1u);
  }
}

TEST(PulseDefaultInput, IsTheServersDefaultSourceWithItsConfig) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto audio = make_system_audio();
  std::optional<InputDevice> device = audio->default_input();
  ASSERT_TRUE(device);
  // The id is the PulseAudio source name, not the description by which endpoints() lists it.
  EXPECT_EQ(device->id, "mic.monitor");
  Result<InputConfig> config = audio->default_input_config(*device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(same(*config, {2, 48000, SampleFormat::I16}));

  // An unknown id is an error; it must not fall back to the default source's config.
  EXPECT_FALSE(audio->default_input_config(InputDevice{"no-such-source"}));

  // The first daemon is still running and the audio object is the same, so a connection or default
  // kept from before would still answer mic.monitor. Six channels instead of two show that the
  // config is read anew as well.
  auto six = start_server({.default_source = "six.monitor"});
  ASSERT_TRUE(six);
  device = audio->default_input();  // PULSE_SERVER now names the second daemon
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "six.monitor");
  config = audio->default_input_config(*device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(same(*config, {6, 48000, SampleFormat::I16}));
}

TEST(PulseWithoutServer, HasNoInputAndEndpointsFail) {
  test::TempDir dir;
  // The directory is new and empty, so the socket path exists for nobody and connecting fails.
  test::ScopedEnv env("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str());
  auto audio = make_system_audio();
  EXPECT_FALSE(audio->default_input());
  Result<std::vector<Endpoint>> all = audio->endpoints();
  ASSERT_FALSE(all);
  EXPECT_FALSE(all.error().empty());
  EXPECT_FALSE(audio->default_input_config(InputDevice{"mic.monitor"}));
}

// Counts what a stream delivers, from the library's thread.
struct Delivery {
  std::mutex mutex;
  std::size_t calls = 0;
  std::size_t bytes = 0;
  bool misaligned_frames = false;
  std::vector<std::string> errors;

  // frame_bytes is the channel count times the sample size, 4 for stereo I16. A buffer of 1922
  // bytes leaves a remainder of 2 and sets misaligned_frames, which then stays set. The callback
  // captures `this`, so the Delivery must outlive the stream; the tests declare it first, so that
  // it is destroyed last.
  AudioDataCallback data(std::size_t frame_bytes) {
    return [this, frame_bytes](const void*, std::size_t n) {
      std::lock_guard lock(mutex);
      ++calls;
      bytes += n;
      if (n % frame_bytes != 0) misaligned_frames = true;
    };
  }
  AudioErrorCallback error() {
    return [this](const std::string& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    };
  }
  std::size_t calls_now() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Polls about every 5 ms until pred holds or the deadline passes. pred runs with the mutex held:
  // it may read the fields directly but must not call calls_now(), which would lock the same
  // non-recursive mutex again.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (pred()) return true;
      }
      // The sleep is outside the locked block, so that callbacks can get the mutex between two
      // polls.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(PulseStream, DeliversWholeFramesOnlyAfterStartAndNothingAfterRelease) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto audio = make_system_audio();
  auto device = audio->default_input();
  ASSERT_TRUE(device);
  auto config = audio->default_input_config(*device);
  ASSERT_TRUE(config);
  auto delivery = std::make_shared<Delivery>();
  auto stream = audio->build_input_stream(*device, *config, delivery->data(4), delivery->error());
  ASSERT_TRUE(stream) << stream.error();

  // The stream is built but not started. 200 ms would be time for ten fragments of 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(delivery->calls_now(), 0u) << "delivered before start";

  ASSERT_TRUE((*stream)->start());
  // 20 ms fragments: many small buffers in half a second, not one 2 s block.
  EXPECT_TRUE(
      delivery->wait([&] { return delivery->bytes >= 48000u * 4 / 2; }, std::chrono::seconds(3)));
  // The wait was for 48000 * 4 / 2 = 96000 bytes, half a second of stereo I16. Fragments of 20 ms
  // hold 3840 bytes, which makes 25 calls; asking for 5 leaves room for larger pieces.
  EXPECT_GE(delivery->calls_now(), 5u);
  EXPECT_FALSE(delivery->misaligned_frames);

  stream->reset();
  // The count is taken after the release, so a callback that ran during it is allowed and only a
  // later one fails the test.
  const std::size_t calls = delivery->calls_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(delivery->calls_now(), calls) << "delivered after release";
  EXPECT_TRUE(delivery->errors.empty());
}

TEST(PulseStream, ReleaseDropsTheCallbacks) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto audio = make_system_audio();
  auto device = audio->default_input();
  ASSERT_TRUE(device);
  auto owner = std::make_shared<int>(0);
  // Once owner is reset, only the copies captured by the two callbacks keep the int alive, so
  // watch expires exactly when the last of them is destroyed.
  std::weak_ptr<int> watch = owner;
  auto stream = audio->build_input_stream(
      *device, {2, 48000, SampleFormat::I16}, [owner](const void*, std::size_t) {},
      [owner](const std::string&) {});
  owner.reset();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  EXPECT_FALSE(watch.expired());
  stream->reset();
  EXPECT_TRUE(watch.expired());
}

TEST(PulseStream, ADaemonGoingAwayReportsAnErrorOnce) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto audio = make_system_audio();
  auto device = audio->default_input();
  ASSERT_TRUE(device);
  auto delivery = std::make_shared<Delivery>();
  auto stream = audio->build_input_stream(*device, {2, 48000, SampleFormat::I16}, delivery->data(4),
                                          delivery->error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  // Data must flow before the daemon is stopped, so that the error comes from a running stream and
  // not from a failed start.
  ASSERT_TRUE(delivery->wait([&] { return delivery->calls > 0; }, std::chrono::seconds(3)));

  server->stop();
  EXPECT_TRUE(delivery->wait([&] { return !delivery->errors.empty(); }, std::chrono::seconds(3)));
  // Leaves time for a second report to arrive; the size check below would then see 2 errors
  // instead of 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = Clock::now();
  stream->reset();  // must not wait for the vanished daemon
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(delivery->errors.size(), 1u);
  EXPECT_FALSE(delivery->errors[0].empty());
}

TEST(PulseStream, UnrecordableFormatIsABuildError) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto audio = make_system_audio();
  auto device = audio->default_input();
  ASSERT_TRUE(device);
  // Other tests build on the default input with I16. PulseAudio has no unsigned 16-bit sample
  // format, so U16 must be refused here, before any start().
  auto stream = audio->build_input_stream(
      *device, {2, 48000, SampleFormat::U16}, [](const void*, std::size_t) {},
      [](const std::string&) {});
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().empty());
}

TEST(PulseHungDaemon, EveryCallGivesUpAfterItsTimeout) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto audio = make_system_audio();
  auto device = audio->default_input();
  ASSERT_TRUE(device);

  // A stopped process keeps its sockets open but answers nothing, so the calls see no broken
  // connection and can end only by their own timeouts. The checks that follow are EXPECT, not
  // ASSERT, so that SIGCONT is reached even when one fails.
  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  const auto started = Clock::now();
  EXPECT_FALSE(audio->default_input());
  Result<std::vector<Endpoint>> all = audio->endpoints();
  EXPECT_FALSE(all);
  auto stream = audio->build_input_stream(
      *device, {2, 48000, SampleFormat::I16}, [](const void*, std::size_t) {},
      [](const std::string&) {});
  EXPECT_FALSE(stream);
  // The 20 seconds bound the three calls together, not each one.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  ::kill(server->pid(), SIGCONT);
}

}  // namespace
}  // namespace vidlark::platform
