// Whole recordings on a private X server and a private sound server, encoded by the real ffmpeg.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "core/recorder/recorder.h"
#include "platform/process.h"
#include "support/fakes.h"
#include "support/media.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

extern char** environ;

namespace vidlark::recorder {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

class RealRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.start());
    auto pulse = test::PulseServer::start();
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    pulse_ = std::move(pulse).value();

    auto config = config::default_config();
    config.output_dir = out_.path().string();
    config.fps = 30;
    config.segment_interval_min = 0;
    config.max_duration_min = 0;
    config.record_system_audio = true;
    app_.config = std::make_shared<config::AppState>(config);
    app_.events = events_;
    app_.screen = platform::make_system_screen();
    app_.audio = platform::make_system_audio();

    // Changing content, so that every frame differs from the one before.
    painter_ = std::thread([this] {
      uint32_t n = 0;
      while (!stop_painting_.load()) {
        (void)xvfb_.fill(0, 0, 640, 480, 0x102030u * (n % 8) + 0x0f0f0fu);
        ++n;
        std::this_thread::sleep_for(50ms);
      }
    });
  }

  void TearDown() override {
    stop_painting_ = true;
    if (painter_.joinable()) painter_.join();
    if (state_->is_recording.load()) (void)stop_recording(app_, state_);
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }

  void configure(const std::function<void(config::RecordConfig&)>& change) {
    auto c = app_.config->snapshot();
    change(c);
    app_.config->replace(c);
  }

  // Records for `length` of real time; gives the final video and how long the recording ran.
  std::pair<std::string, double> record(std::chrono::milliseconds length,
                                        const std::function<void()>& during = {}) {
    auto started = start_recording(app_, state_);
    EXPECT_TRUE(started.ok()) << started.error();
    const auto t0 = std::chrono::steady_clock::now();
    if (during) during();
    std::this_thread::sleep_until(t0 + length);
    const double ran = Seconds(std::chrono::steady_clock::now() - t0).count();
    auto stopped = stop_recording(app_, state_);
    EXPECT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error());
    return {stopped.ok() ? *stopped : std::string(), ran};
  }

  static double duration_of(const nlohmann::json& stream) {
    return std::stod(stream.value("duration", "0"));
  }

  test::XvfbServer xvfb_{test::XvfbOptions{640, 480}};
  std::unique_ptr<test::PulseServer> pulse_;
  test::TempDir tmp_{"vidlark-real-tmp"};
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  test::TempDir out_{"vidlark-real-out"};
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  app::AppHandle app_;
  SharedRecorder state_ = std::make_shared<RecorderState>();
  std::atomic<bool> stop_painting_{false};
  std::thread painter_;
};

TEST_F(RealRecording, PictureAndSoundLastAsLongAsTheRecording) {
  log::Capture logs;
  auto [video, ran] = record(4s);
  // The sound was encoded while it was recorded: the stop only copied it in, by ffmpeg or in this
  // process.
  bool copied = false;
  for (const auto& r : logs.records())
    copied = copied || r.message.starts_with("合并音频（进程内复制）: ") ||
             (r.message.starts_with("合并音频 CMD: ") &&
              r.message.find("-c:a copy") != std::string::npos);
  EXPECT_TRUE(copied);
  // Its index in front, so that it starts playing before it is read whole.
  const auto boxes = test::top_level_boxes(video);
  const auto at = [&](const char* type) { return std::find(boxes.begin(), boxes.end(), type); };
  EXPECT_LT(at("moov"), at("mdat")) << ::testing::PrintToString(boxes);
  EXPECT_EQ(at("moof"), boxes.end()) << "still fragmented";
  auto probed = test::probe(video);
  ASSERT_TRUE(probed) << video;
  const auto v = test::stream_of(*probed, "video");
  const auto a = test::stream_of(*probed, "audio");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["width"], 640);
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_NEAR(duration_of(v), ran, 0.5);
  EXPECT_NEAR(duration_of(a), ran, 0.5);
  EXPECT_NEAR(std::stod(v.value("nb_read_frames", "0")), 30 * ran, 30 * 0.5);
  // The sound file was merged and removed; only the video is in the output folder.
  EXPECT_EQ(test::entries(out_.path()).size(), 1u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path() / "vidlark"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(RealRecording, ASoundServerThatDiesOrFreezesCostsNoPicture) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case c : {Case{"killed", SIGKILL}, Case{"frozen", SIGSTOP}}) {
    SCOPED_TRACE(c.name);
    if (!pulse_) {
      auto pulse = test::PulseServer::start();
      ASSERT_TRUE(pulse.ok()) << pulse.error();
      pulse_ = std::move(pulse).value();
    }
    log::Capture logs;
    auto [video, ran] = record(5s, [&] {
      std::this_thread::sleep_for(2s);
      ::kill(pulse_->pid(), c.signal);
    });
    if (c.signal == SIGSTOP) ::kill(pulse_->pid(), SIGCONT);
    pulse_.reset();
    auto probed = test::probe(video);
    ASSERT_TRUE(probed) << video;
    // The whole picture is there, with as much sound as was recorded and silence after it.
    EXPECT_NEAR(duration_of(test::stream_of(*probed, "video")), ran, 0.5);
    if (test::stream_count(*probed, "audio") == 1) {
      EXPECT_NEAR(duration_of(test::stream_of(*probed, "audio")), ran, 0.5);
    }
    bool said = false;
    for (const auto& r : logs.records())
      said = said ||
             (r.level == log::Level::Warn && (r.message.starts_with("声音比画面短") ||
                                              r.message.starts_with("音频文件中没有这一段的声音")));
    EXPECT_TRUE(said) << "less sound than picture went unsaid";
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    for (const auto& f : std::filesystem::directory_iterator(out_.path()))
      std::filesystem::remove(f.path());
  }
}

TEST_F(RealRecording, WideSampleSourcesNeverCostThePicture) {
  // Many USB microphones default to 24-bit samples. Whether the sound side records them or not,
  // the video keeps its whole picture.
  for (const char* format : {"s24le", "s32le"}) {
    SCOPED_TRACE(format);
    pulse_.reset();
    auto pulse = test::PulseServer::start(
        {.extra_lines = {std::string("load-module module-null-sink sink_name=wide format=") +
                         format + " rate=48000 channels=2"},
         .default_source = "wide.monitor",
         .expect_sources = {"wide.monitor"}});
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    pulse_ = std::move(pulse).value();
    auto [video, ran] = record(3s);
    auto probed = test::probe(video);
    ASSERT_TRUE(probed) << video;
    EXPECT_EQ(test::stream_count(*probed, "video"), 1);
    EXPECT_NEAR(duration_of(test::stream_of(*probed, "video")), ran, 0.5);
    if (test::stream_count(*probed, "audio") == 1) {
      EXPECT_NEAR(duration_of(test::stream_of(*probed, "audio")), ran, 0.5);
    }
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    for (const auto& f : std::filesystem::directory_iterator(out_.path()))
      std::filesystem::remove(f.path());
  }
}

TEST_F(RealRecording, RegionCropsAndOddSizesStillRecord) {
  struct Case {
    config::CaptureRegion region;
    int width, height;
  };
  for (const Case c : {Case{{10, 20, 320, 240}, 320, 240}, Case{{-5, 0, 201, 151}, 202, 152}}) {
    configure([&](auto& cfg) {
      cfg.capture_region = c.region;
      cfg.record_system_audio = false;
    });
    auto [video, ran] = record(1500ms);
    auto probed = test::probe(video);
    ASSERT_TRUE(probed) << video;
    const auto v = test::stream_of(*probed, "video");
    EXPECT_EQ(v["width"], c.width);
    EXPECT_EQ(v["height"], c.height);
    EXPECT_EQ(test::stream_count(*probed, "audio"), 0);
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }
}

TEST_F(RealRecording, APauseIsMissingFromPictureAndSound) {
  auto [video, ran] = record(5s, [this] {
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pause_recording(*state_).ok());
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(resume_recording(*state_).ok());
  });
  auto probed = test::probe(video);
  ASSERT_TRUE(probed);
  EXPECT_NEAR(duration_of(test::stream_of(*probed, "video")), ran - 1.5, 0.5);
  EXPECT_NEAR(duration_of(test::stream_of(*probed, "audio")), ran - 1.5, 0.5);
}

// Onsets of the markers in a recording: the first frame of each flash of the screen (by its mean
// brightness) and the first sample of each burst of sound, in seconds.
struct Onsets {
  std::vector<double> picture;
  std::vector<double> sound;
};

Onsets onsets_in(const std::string& video, uint32_t fps) {
  Onsets o;
  auto frames =
      platform::run_process({test::real_ffmpeg(), "-nostdin", "-v", "error", "-i", video, "-map",
                             "0:v:0", "-vf", "scale=8:8,format=gray", "-f", "rawvideo", "-"});
  if (frames) {
    bool lit = false;
    for (size_t i = 0; i + 64 <= frames->out.size(); i += 64) {
      int sum = 0;
      for (size_t j = 0; j < 64; ++j) sum += static_cast<uint8_t>(frames->out[i + j]);
      const bool now = sum / 64 > 128;
      if (now && !lit) o.picture.push_back(static_cast<double>(i / 64) / fps);
      lit = now;
    }
  }
  auto sound =
      platform::run_process({test::real_ffmpeg(), "-nostdin", "-v", "error", "-i", video, "-map",
                             "0:a:0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  if (sound) {
    int64_t quiet_since = -100000;
    bool loud = false;
    const auto* samples = reinterpret_cast<const int16_t*>(sound->out.data());
    const size_t n = sound->out.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      const bool now = std::abs(samples[i]) > 8000;
      if (now && !loud && static_cast<int64_t>(i) - quiet_since > 4800)
        o.sound.push_back(static_cast<double>(i) / 48000);
      if (now) quiet_since = static_cast<int64_t>(i);
      loud = now || static_cast<int64_t>(i) - quiet_since < 4800;
    }
  }
  return o;
}

TEST_F(RealRecording, APauseKeepsTheSoundWhereThePictureIs) {
#if defined(__SANITIZE_THREAD__)
  // A measurement of milliseconds: under ThreadSanitizer's slowdown the sound player and the
  // capture miss markers, which says nothing of the recorder's threads.
  GTEST_SKIP() << "timing measurement, not run under ThreadSanitizer";
#endif
  // Markers: the screen flashes white while a burst of sound plays into the recorded sink, ten
  // times before a pause and ten times after it. Each offset is quantised by a frame, so the
  // offsets are averaged over the markers.
  stop_painting_ = true;
  painter_.join();
  ASSERT_TRUE(xvfb_.fill(0, 0, 640, 480, 0));
  ASSERT_TRUE(pulse_->pactl({"set-default-source", "sys.monitor"}));
  auto player =
      platform::FedProcess::start({"pacat", "--playback", "--device=sys", "--format=s16le",
                                   "--rate=48000", "--channels=1", "--latency-msec=20"});
  ASSERT_TRUE(player) << player.error();
  std::atomic<bool> burst{false};
  std::atomic<bool> playing{true};
  // Sound paced by the clock, 10 ms at a time, so that the player's latency stays the same.
  std::thread feeder([&] {
    std::vector<int16_t> chunk(480);
    auto next = std::chrono::steady_clock::now();
    int burst_left = 0;
    while (playing.load()) {
      if (burst.exchange(false)) burst_left = 3;
      for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = burst_left > 0 ? static_cast<int16_t>(i % 24 < 12 ? 20000 : -20000) : 0;
      if (burst_left > 0) --burst_left;
      if (!(*player)->write(chunk.data(), chunk.size() * 2)) break;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  auto marker = [&] {
    burst = true;
    (void)xvfb_.fill(0, 0, 640, 480, 0xffffff);
    std::this_thread::sleep_for(100ms);
    (void)xvfb_.fill(0, 0, 640, 480, 0);
    std::this_thread::sleep_for(213ms);  // not a whole number of frames
  };
  std::this_thread::sleep_for(1s);  // the player's stream settles
  auto [video, ran] = record(9s, [&] {
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 10; ++i) marker();
    ASSERT_TRUE(pause_recording(*state_).ok());
    std::this_thread::sleep_for(1333ms);
    ASSERT_TRUE(resume_recording(*state_).ok());
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 10; ++i) marker();
  });
  playing = false;
  feeder.join();
  (void)(*player)->finish();
  ASSERT_FALSE(video.empty());
  const Onsets o = onsets_in(video, 30);
  ASSERT_EQ(o.picture.size(), 20u);
  ASSERT_EQ(o.sound.size(), 20u);
  double before = 0, after = 0;
  for (size_t i = 0; i < 10; ++i) {
    before += (o.sound[i] - o.picture[i]) / 10;
    after += (o.sound[i + 10] - o.picture[i + 10]) / 10;
  }
  std::printf("sound minus picture: %.1f ms before the pause, %.1f ms after\n", before * 1000,
              after * 1000);
  EXPECT_NEAR(after, before, 0.015);
}

TEST_F(RealRecording, ASegmentBoundaryLosesNoPictureAndBothFilesHaveSound) {
  configure([](auto& c) {
    c.segment_interval_min = 1;
    c.fps = 10;
  });
  auto [last, ran] = record(68s);
  ASSERT_TRUE(events_->wait_for("segment-saved"));
  const std::string first = events_->named("segment-saved")[0].payload;
  auto p1 = test::probe(first);
  auto p2 = test::probe(last);
  ASSERT_TRUE(p1 && p2);
  const double d1 = duration_of(test::stream_of(*p1, "video"));
  const double d2 = duration_of(test::stream_of(*p2, "video"));
  EXPECT_NEAR(d1, 60.0, 0.1 + 1e-6);  // one frame interval at 10 fps
  EXPECT_NEAR(d1 + d2, ran, 0.5);
  EXPECT_EQ(test::stream_of(*p1, "audio")["codec_name"], "aac");
  EXPECT_EQ(test::stream_of(*p2, "audio")["codec_name"], "aac");
  EXPECT_NEAR(duration_of(test::stream_of(*p1, "audio")), d1, 0.3);
  EXPECT_NEAR(duration_of(test::stream_of(*p2, "audio")), d2, 0.5);
  for (const auto& rec : std::filesystem::directory_iterator(tmp_.path() / "vidlark")) {
    if (!rec.is_directory()) continue;
    EXPECT_TRUE(std::filesystem::is_empty(rec.path() / "frames")) << rec.path();
  }
}

// The recording that the next test kills: run as a program of its own (this test program again),
// with the test's servers and folders in its environment.
TEST(RealRecordingChild, DISABLED_RecordsUntilKilled) {
  const char* out = std::getenv("VIDLARK_TEST_RECORD_TO");
  if (!out) GTEST_SKIP() << "run by AKilledRecordingComesBackWithItsSoundAtTheNextStart";
  auto config = config::default_config();
  config.output_dir = out;
  config.fps = 30;
  config.segment_interval_min = 0;
  config.max_duration_min = 0;
  config.record_system_audio = true;
  app::AppHandle app;
  app.config = std::make_shared<config::AppState>(config);
  app.events = std::make_shared<test::RecordingEvents>();
  app.screen = platform::make_system_screen();
  app.audio = platform::make_system_audio();
  auto state = std::make_shared<RecorderState>();
  ASSERT_TRUE(start_recording(app, state).ok());
  while (true) std::this_thread::sleep_for(1s);
}

TEST_F(RealRecording, AKilledRecordingComesBackWithItsSoundAtTheNextStart) {
  // The recording runs in a process of its own, killed as a crash or the task manager would.
  test::ScopedEnv target("VIDLARK_TEST_RECORD_TO", out_.path().c_str());
  std::vector<std::string> argv = {"/proc/self/exe",
                                   "--gtest_filter=RealRecordingChild.DISABLED_RecordsUntilKilled",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ), 0);
  std::this_thread::sleep_for(14s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recording process ended by itself";
  // Its ffmpeg children see the end of their input and finish what they hold.
  std::this_thread::sleep_for(1s);

  log::Capture logs;
  auto started = start_recording(app_, state_);
  ASSERT_TRUE(started.ok()) << started.error();
  std::vector<std::filesystem::path> recovered;
  for (const auto& e : std::filesystem::directory_iterator(out_.path()))
    if (e.path().filename().string().ends_with("_recovered.mp4")) recovered.push_back(e.path());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "vidlark_lib::recorder",
                            "已恢复上次中断的录制: " + recovered[0].string()));
  auto probed = test::probe(recovered[0].string());
  ASSERT_TRUE(probed);
  EXPECT_GE(duration_of(test::stream_of(*probed, "video")), 12.0);
  ASSERT_EQ(test::stream_count(*probed, "audio"), 1);
  EXPECT_GE(duration_of(test::stream_of(*probed, "audio")), 12.0);
  ASSERT_TRUE(stop_recording(app_, state_).ok());

  // Nothing of the killed recording is left: no hidden pieces beside the videos, no folder or
  // sound in the temporary folder (the new recording, stopped, leaves none either).
  for (const auto& e : std::filesystem::directory_iterator(out_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  EXPECT_TRUE(test::entries(tmp_.path() / "vidlark").empty());
}

}  // namespace
}  // namespace vidlark::recorder
