/*
 * Runs the real capture thread against a private PulseAudio daemon and checks the WAV file and log
 * lines it leaves. A test starts the daemon, then an AudioRun, lets sound flow for a while, raises
 * the stop flag and waits for the thread to report its file finished. Only then is the file
 * parsed, since its size fields are checked as final values. The test and the thread share one
 * AudioSession, which carries the stop flag, the optional pause flag and the finished signal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/audio/audio.h"
#include "platform/audio_input.h"
#include "platform/process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace vidlark::audio {
namespace {

using test::PulseServer;
using test::read_file;

// The longest either wait below gives the thread to report its file, so a stuck thread turns into
// a failed assertion.
constexpr auto kFinishBound = std::chrono::seconds(5);

// Goes through unsigned char because plain char may be signed, and a byte such as 0xFF would then
// set all the upper bits. at() throws on a file that is too short instead of reading past its end.
uint16_t u16_at(const std::string& b, std::size_t o) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b.at(o)) |
                               (static_cast<unsigned char>(b.at(o + 1)) << 8));
}
uint32_t u32_at(const std::string& b, std::size_t o) {
  return u16_at(b, o) | (static_cast<uint32_t>(u16_at(b, o + 2)) << 16);
}

// A snapshot of the file taken at construction. Below 44 bytes the fields stay 0 and complete() is
// false, since a riff of 0 cannot equal 0 + 0 - 8.
struct Wav {
  std::string bytes;
  std::size_t header = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t riff = 0;
  uint32_t data = 0;

  explicit Wav(const std::filesystem::path& path) : bytes(read_file(path)) {
    if (bytes.size() < 44) return;
    channels = u16_at(bytes, 22);
    rate = u32_at(bytes, 24);
    // 0xFFFE marks the extensible format, whose fmt chunk is 40 bytes instead of 16: 12 + 8 + 40 +
    // 8 = 68 against 12 + 8 + 16 + 8 = 44. Either way the data size is the header's last four
    // bytes.
    header = u16_at(bytes, 20) == 0xFFFE ? 68 : 44;
    riff = u32_at(bytes, 4);
    data = u32_at(bytes, header - 4);
  }
  // Sizes as a finished file has them: both fields agree with what is on disk.
  bool complete() const {
    // The length test comes first so that the unsigned subtraction cannot wrap. The RIFF size
    // leaves out its own first 8 bytes: 1000 data bytes after a 44-byte header give 1036.
    return bytes.size() >= header && data == bytes.size() - header && riff == data + header - 8;
  }
  // Picks one channel out of interleaved samples: channel 1 of a stereo file is read at bytes 46,
  // 50, 54 and so on. It needs a parsed header, as the step comes from the channel count.
  std::vector<int16_t> channel(uint16_t c) const {
    std::vector<int16_t> out;
    for (std::size_t at = header + 2u * c; at + 2 <= bytes.size(); at += 2u * channels) {
      out.push_back(static_cast<int16_t>(u16_at(bytes, at)));
    }
    return out;
  }
};

// Rising zero crossings per second, from the first sound on.
double tone_frequency(const std::vector<int16_t>& s, uint32_t rate) {
  // Leading silence is skipped because it would add time without crossings and pull the result
  // down. A recording with no sample above 100 gives 0, which fails a check around 1000.
  auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return std::abs(v) > 100; });
  if (first == s.end()) return 0;
  const std::size_t start = static_cast<std::size_t>(first - s.begin());
  std::size_t rising = 0;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) ++rising;
  }
  // For example, 2000 rising crossings in 96000 samples at 48000 Hz give 1000. The divisor is at
  // least 1 because start lies inside the samples.
  return static_cast<double>(rising) * rate / static_cast<double>(s.size() - start);
}

// One run of the audio thread against whatever PULSE_SERVER names.
class AudioRun {
 public:
  explicit AudioRun(std::shared_ptr<const std::atomic<bool>> paused = nullptr)
      : wav_path_(dir_ / "audio_test.wav") {
    session_ = std::make_shared<AudioSession>();
    session_->paused = std::move(paused);
  }
  // Joins here because destroying a joinable std::thread ends the process. This matters when a
  // fatal assertion leaves the test early; after a successful wait the thread is already joined.
  ~AudioRun() {
    session_->stop = true;
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread(audio_capture_thread, platform::make_system_audio(), path_text(wav_path_),
                          session_);
  }
  // Raises the stop flag as the recorder does and waits, bounded, for the finished file.
  bool stop_and_wait() {
    session_->stop = true;
    const bool done = session_->wait_finished(kFinishBound);
    // Joins only after the finished signal, so the bounded wait is not followed by an open-ended
    // one. On a timeout the thread is left to the destructor.
    if (done) thread_.join();
    return done;
  }
  // Leaves the stop flag alone, for runs in which the thread must give up by itself.
  bool wait_on_its_own() {
    const bool done = session_->wait_finished(kFinishBound);
    if (done) thread_.join();
    return done;
  }

  const std::filesystem::path& wav() const { return wav_path_; }
  std::string wav_text() const { return path_text(wav_path_); }
  const log::Capture& log() const { return log_; }
  bool startup_warning(const std::string& text) const {
    return log_.contains(log::Level::Warn, target::kRecorder,
                         "音频采集启动失败（视频录制继续）: " + text);
  }
  bool end_line() const {
    return log_.contains(log::Level::Info, target::kRecorder,
                         "音频线程结束，WAV 已 finalize: " + wav_text());
  }

 private:
  log::Capture log_;
  // Must stay ahead of wav_path_: members are built in declaration order and the path is made from
  // this folder.
  test::TempDir dir_;
  std::filesystem::path wav_path_;
  std::shared_ptr<AudioSession> session_;
  std::thread thread_;
};

std::unique_ptr<PulseServer> start_server(const PulseServer::Options& options = {}) {
  Result<std::unique_ptr<PulseServer>> s = PulseServer::start(options);
  if (!s) {
    // Records the reason here and returns null; the caller's ASSERT_TRUE then ends the test.
    ADD_FAILURE() << "cannot start a private PulseAudio daemon: " << s.error();
    return nullptr;
  }
  return std::move(s.value());
}

TEST(AudioCapture, RecordsTheDefaultSourceAsSixteenBitWav) {
  // Declared before the run, so it is destroyed after it: the capture thread is joined while the
  // daemon still exists.
  auto server = start_server();
  ASSERT_TRUE(server);
  AudioRun run;
  run.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(run.stop_and_wait());

  EXPECT_TRUE(
      run.log().contains(log::Level::Info, target::kRecorder, "音频线程启动: " + run.wav_text()));
  EXPECT_TRUE(run.log().contains(log::Level::Info, target::kAudio, "音频采集: 48000Hz, 2ch, I16"));
  EXPECT_TRUE(run.end_line());
  Wav wav(run.wav());
  ASSERT_EQ(wav.header, 44u);
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.rate, 48000u);
  // Bytes per second: 48000 frames of 2 channels with 2 bytes each.
  EXPECT_EQ(u32_at(wav.bytes, 28), 192000u);
  EXPECT_TRUE(wav.complete()) << "riff " << wav.riff << " data " << wav.data;
  // A stereo frame is 4 bytes, so a remainder would mean the file ends in the middle of one.
  EXPECT_EQ(wav.data % 4, 0u);
  // About two seconds of sound; generous bounds, the point is "most of it, not a 2 s block".
  EXPECT_GT(wav.data, 192000u * 1);
  EXPECT_LT(wav.data, 192000u * 4);

  const std::vector<int16_t> left = wav.channel(0);
  const int16_t peak = *std::max_element(left.begin(), left.end());
  EXPECT_GT(peak, 1000);
  const double frequency = tone_frequency(left, wav.rate);
  EXPECT_NEAR(frequency, 1000.0, 30.0);
}

TEST(AudioCapture, WithoutServerThereIsNoDeviceAndNoFile) {
  test::TempDir nowhere;
  // Names a socket in an empty folder, so nothing can answer. It has to be set before start(), as
  // the thread connects from there on.
  test::ScopedEnv env("PULSE_SERVER", ("unix:" + (nowhere / "native").string()).c_str());
  AudioRun run;
  run.start();
  ASSERT_TRUE(run.wait_on_its_own());
  EXPECT_TRUE(run.startup_warning("未找到音频输入设备"));
  EXPECT_FALSE(run.end_line());
  EXPECT_FALSE(std::filesystem::exists(run.wav()));
}

// sox's view of one channel: its peak (0..1) and its rough frequency. Read independently of our
// own parsing of the file.
struct SoxStat {
  // Stays -1 when sox prints no such line, so a missing value fails the comparison instead of
  // passing for silence.
  double peak = -1;
  double frequency = -1;
};
std::optional<SoxStat> sox_stat(const std::filesystem::path& wav) {
  // The null output -n makes sox only analyse, remix 1 selects the first channel, and stat prints
  // to the error stream, which is why err is parsed.
  Result<platform::ProcessOutput> run =
      platform::run_process({"sox", wav.string(), "-n", "remix", "1", "stat"});
  if (!run || run->exit_code != 0) return std::nullopt;
  SoxStat stat;
  std::istringstream lines(run->err);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string value = line.substr(colon + 1);
    if (line.starts_with("Maximum amplitude")) stat.peak = std::stod(value);
    if (line.starts_with("Rough   frequency")) stat.frequency = std::stod(value);
  }
  return stat;
}

// Sources in the formats that microphones deliver (USB ones often 24 or 32 bits), each fed with
// the 1 kHz tone at half scale, are recorded as 16-bit sound at the same level.
TEST(AudioCapture, WideAndNarrowSourcesAreRecordedAsSixteenBitSound) {
  ASSERT_TRUE(platform::find_program("sox")) << "sox is not installed (package sox)";
  struct Case {
    const char* format;
    uint16_t channels;
    uint32_t rate;
    const char* reported;
  };
  const Case cases[] = {
      {"s24le", 2, 48000, "I32"},    {"s24be", 2, 48000, "I32"}, {"s24-32le", 2, 48000, "I32"},
      {"s24-32be", 2, 48000, "I32"}, {"s32le", 2, 48000, "I32"}, {"s32be", 2, 48000, "I32"},
      {"s24le", 1, 44100, "I32"},    {"u8", 2, 48000, "U8"},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} {}ch {}Hz", c.format, c.channels, c.rate);
    SCOPED_TRACE(what);
    // A source of that format which takes its sound from the tone's sink.
    auto server = start_server(
        {.extra_lines = {fmt::format("load-module module-remap-source source_name=wide "
                                     "master=mic.monitor format={} channels={} rate={}{}",
                                     c.format, c.channels, c.rate,
                                     c.channels == 1 ? " channel_map=mono" : "")},
         .default_source = "wide",
         .expect_sources = {"wide"}});
    ASSERT_TRUE(server);
    AudioRun run;
    run.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(run.stop_and_wait());

    EXPECT_TRUE(run.log().contains(
        log::Level::Info, target::kAudio,
        fmt::format("音频采集: {}Hz, {}ch, {}", c.rate, c.channels, c.reported)));
    EXPECT_TRUE(run.end_line());
    const Wav wav(run.wav());
    ASSERT_EQ(wav.header, 44u);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.rate, c.rate);
    EXPECT_TRUE(wav.complete()) << "riff " << wav.riff << " data " << wav.data;
    // A quarter of the byte rate: 48000 bytes for stereo at 48000 Hz, 22050 for mono at 44100 Hz.
    EXPECT_GT(wav.data, c.rate * 2u * c.channels / 4) << "less than a quarter second of sound";

    // Half scale stays half scale: a lost shift or a swapped byte order shows here.
    const std::vector<int16_t> first = wav.channel(0);
    ASSERT_FALSE(first.empty());
    const int16_t peak = *std::max_element(first.begin(), first.end());
    // Half of 16-bit full scale is about 16384. A 24-bit sample left in the low bits of a 32-bit
    // word would come out 256 times quieter, near 64.
    EXPECT_GT(peak, 15000);
    EXPECT_LT(peak, 17500);
    EXPECT_NEAR(tone_frequency(first, wav.rate), 1000.0, 30.0);
    const std::optional<SoxStat> sox = sox_stat(run.wav());
    ASSERT_TRUE(sox) << "sox cannot read the file";
    EXPECT_NEAR(sox->peak, 0.5, 0.04);
    EXPECT_NEAR(sox->frequency, 1000.0, 30.0);
  }
}

// With no pause between start and stop, the flag may be up before any sound arrives. The amount of
// data is therefore not checked, only that the file is whole.
TEST(AudioCapture, StopRightAfterStartEndsTheThreadWithACompleteFile) {
  auto server = start_server();
  ASSERT_TRUE(server);
  AudioRun run;
  run.start();
  ASSERT_TRUE(run.stop_and_wait());
  EXPECT_TRUE(run.end_line());
  const Wav wav(run.wav());
  EXPECT_EQ(wav.header, 44u);
  EXPECT_TRUE(wav.complete()) << "riff " << wav.riff << " data " << wav.data;
}

TEST(AudioCapture, SixChannelSourceGetsTheExtensibleHeader) {
  auto server = start_server({.default_source = "six.monitor"});
  ASSERT_TRUE(server);
  AudioRun run;
  run.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(run.stop_and_wait());
  EXPECT_TRUE(run.log().contains(log::Level::Info, target::kAudio, "音频采集: 48000Hz, 6ch, I16"));
  const Wav wav(run.wav());
  ASSERT_EQ(wav.header, 68u);
  EXPECT_EQ(wav.channels, 6u);
  // The channel mask of the extensible header: 0x3F sets six bits, one speaker position per
  // channel.
  EXPECT_EQ(u32_at(wav.bytes, 40), 0x3Fu);
  EXPECT_TRUE(wav.complete()) << "riff " << wav.riff << " data " << wav.data;
  EXPECT_GT(wav.data, 0u);
  EXPECT_EQ(wav.data % 12, 0u);
}

TEST(AudioCapture, NothingIsWrittenWhilePaused) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Set before the thread starts and not cleared, so the 44 bytes expected below are a header with
  // no sound.
  auto paused = std::make_shared<std::atomic<bool>>(true);
  AudioRun run(paused);
  run.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(run.stop_and_wait());
  const Wav wav(run.wav());
  EXPECT_EQ(wav.bytes.size(), 44u);
  EXPECT_EQ(wav.data, 0u);
}

TEST(AudioCapture, ADaemonGoingAwayIsLoggedAndTheFileStillCompletes) {
  auto server = start_server();
  ASSERT_TRUE(server);
  AudioRun run;
  run.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The daemon goes while the stop flag is still down, so the thread meets the loss in mid-stream.
  // The pause after it gives the thread time to notice before the normal stop.
  server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(run.stop_and_wait());
  bool stream_error = false;
  // Only the prefix is compared, because the rest of the message is the reason for the failure.
  for (const log::Record& r : run.log().records()) {
    if (r.level == log::Level::Warn && r.target == target::kAudio &&
        r.message.starts_with("音频流错误: ")) {
      stream_error = true;
    }
  }
  EXPECT_TRUE(stream_error);
  EXPECT_TRUE(run.end_line());
  const Wav wav(run.wav());
  EXPECT_TRUE(wav.complete());
  EXPECT_GT(wav.data, 0u);
}

}  // namespace
}  // namespace vidlark::audio
