// The recorder with a fake screen and a clock the test drives, so that minutes of recording pass
// in moments; the frames still go through the real ffmpeg.
#include <sys/stat.h>

#include <future>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "core/recorder/pipeline.h"
#include "core/recorder/recorder.h"
#include "core/recorder/recovery.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/fakes.h"
#include "support/media.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace vidlark::recorder {
namespace {

using namespace std::chrono_literals;
using test::RecordingEvents;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stand-in ffmpeg on PATH that runs the real one, but waits while its folder holds "hold",
// and fails run n (counted from 1, every run) with "boom" on standard error while "fail-<n>"
// exists there, or every run while "fail" exists. Runs may overlap (the recorder's encoding test
// runs beside its encoder): each one appends a line, which no other run can undo.
class StandInFfmpeg {
  // Passes standard input on at the rate given, in bytes a second.
  static constexpr const char* kThrottle =
      "import os, sys, time\n"
      "rate = float(sys.argv[1]); t0 = time.monotonic(); n = 0\n"
      "while True:\n"
      "    b = os.read(0, 65536)\n"
      "    if not b: break\n"
      "    while b: b = b[os.write(1, b):]\n"
      "    n += 65536\n"
      "    d = n / rate - (time.monotonic() - t0)\n"
      "    if d > 0: time.sleep(d)\n";

 public:
  StandInFfmpeg()
      : path_({dir_.path(), std::filesystem::path(test::real_ffmpeg()).parent_path(), "/bin"}) {
    const std::string d = dir_.path().string();
    test::write_file(dir_ / "runs", "");
    test::write_script(
        dir_.path(), "ffmpeg",
        "echo x >> '" + d + "/runs'; n=$(wc -l < '" + d + "/runs')\n" + "while [ -e '" + d +
            "/hold' ]; do sleep 0.02; done\n" + "if [ -e '" + d + "/fail' ] || [ -e '" + d +
            "/fail-'\"$n\" ]; then\n" + "  echo 'ffmpeg version x'; echo boom >&2; exit 1\nfi\n" +
            // A slow encoder: its frames reach it at so many bytes a second.
            "if [ -e '" + d + "/slow' ]; then case \" $* \" in *' pipe:0 '*)\n" + "  python3 -c '" +
            kThrottle + "' \"$(cat '" + d + "/slow')\" | '" + test::real_ffmpeg() +
            "' \"$@\"; exit $?;;\nesac; fi\n" + "exec '" + test::real_ffmpeg() + "' \"$@\"\n");
  }
  void hold(bool on) { flag("hold", on); }
  void slow(uint64_t bytes_per_second) {
    test::write_file(dir_ / "slow", std::to_string(bytes_per_second));
  }
  void fail_all(bool on) { flag("fail", on); }
  void fail_run(int n) { flag("fail-" + std::to_string(n), true); }
  int runs() const {
    const std::string text = test::read_file(dir_ / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  void flag(const std::string& name, bool on) {
    if (on) {
      test::write_file(dir_ / name, "");
    } else {
      std::filesystem::remove(dir_ / name);
    }
  }
  TempDir dir_{"vidlark-standin"};
  test::ScopedPath path_;
};

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.exempt_this_thread();
    auto config = config::default_config();
    config.output_dir = out_.path().string();
    config.record_system_audio = false;
    config.fps = 10;
    config.segment_interval_min = 0;
    config.max_duration_min = 0;
    app_.config = std::make_shared<config::AppState>(config);
    app_.events = events_;
    app_.screen = screen_;
    app_.clock = &clock_;
  }

  void TearDown() override {
    clock_.free_run();
    if (state_->is_recording.load()) (void)stop_recording(app_, state_);
    // The capture thread holds the last other reference until its final cycle ends; it must be
    // gone before the clock and folders of this test are.
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state_.use_count(), 1);
  }

  void configure(const std::function<void(config::RecordConfig&)>& change) {
    auto c = app_.config->snapshot();
    change(c);
    app_.config->replace(c);
  }

  Result<std::string> start() {
    clock_.hold();
    return start_recording(app_, state_);
  }
  // Stops from the test's thread while the capture thread is held at the clock's limit, then
  // lets that thread run out.
  Result<std::string> stop() {
    auto r = stop_recording(app_, state_);
    clock_.free_run();
    return r;
  }

  std::vector<std::string> folders_of_recordings() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path() / "vidlark", ec))
      if (e.is_directory()) names.push_back(e.path().filename().string());
    return names;
  }

  static int64_t frames_of(const std::string& video) {
    auto p = test::probe(video);
    if (!p) return -1;
    return std::stoll(test::stream_of(*p, "video").value("nb_read_frames", "-1"));
  }

  TempDir tmp_{"vidlark-rec-tmp"};
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  TempDir out_{"vidlark-rec-out"};
  test::TestClock clock_;
  std::shared_ptr<test::FakeScreen> screen_ = std::make_shared<test::FakeScreen>(64, 48);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  app::AppHandle app_;
  SharedRecorder state_ = std::make_shared<RecorderState>();
};

TEST_F(Recorder, StateMachineTextsAndEvents) {
  EXPECT_EQ(pause_recording(*state_).error(), "未在录制");
  EXPECT_EQ(resume_recording(*state_).error(), "未在录制");
  EXPECT_EQ(stop().error(), "未在录制");

  log::Capture logs;
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, "录制已开始");
  const auto first_folders = folders_of_recordings();
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::recorder",
                            "开始录制: mode=region, region=none"));
  EXPECT_EQ(start().error(), "已在录制中");
  clock_.run_for(1s);

  EXPECT_EQ(resume_recording(*state_).error(), "未暂停");
  EXPECT_EQ(*pause_recording(*state_), "已暂停");
  EXPECT_EQ(pause_recording(*state_).error(), "已暂停");
  EXPECT_EQ(*resume_recording(*state_), "已恢复");
  EXPECT_EQ(*pause_recording(*state_), "已暂停");

  // A stop from the paused state succeeds and leaves the paused flag as it was.
  auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(state_->is_paused->load());
  EXPECT_FALSE(state_->is_recording.load());
  EXPECT_EQ(pause_recording(*state_).error(), "未在录制");
  EXPECT_EQ(stop().error(), "未在录制");
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::recorder", "停止录制"));

  const auto events = events_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "recording-started");
  EXPECT_TRUE(events.front().payload.is_null());
  EXPECT_EQ(events[events.size() - 2].name, "recording-stopped");
  EXPECT_EQ(events.back().name, "recording-complete");
  EXPECT_EQ(events.back().payload, *stopped);
  EXPECT_EQ(events[events.size() - 2].payload, *stopped);
  EXPECT_EQ(std::filesystem::path(*stopped).parent_path(), out_.path());
  EXPECT_EQ(std::filesystem::path(*stopped).filename().string().rfind("录屏_", 0), 0u);
  EXPECT_FALSE(state_->encoder.get());
  EXPECT_FALSE(state_->start_time.get());

  // A second recording gets its own frames folder, and a stopped one leaves none behind.
  EXPECT_EQ(first_folders.size(), 1u);
  EXPECT_TRUE(folders_of_recordings().empty());
  ASSERT_TRUE(start().ok());
  const auto second_folders = folders_of_recordings();
  EXPECT_EQ(second_folders.size(), 1u);
  EXPECT_NE(second_folders, first_folders);
  clock_.run_for(1s);
  ASSERT_TRUE(stop().ok());
  EXPECT_TRUE(folders_of_recordings().empty());
}

TEST_F(Recorder, StopBeforeAnyFrameFailsToEncodeAndEndsTheRecording) {
  configure([](auto& c) { c.capture_region = config::CaptureRegion{0, 0, 0, 10}; });
  log::Capture logs;
  ASSERT_TRUE(start().ok());
  clock_.run_for(1s);
  auto r = stop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("编码失败: FFmpeg 编码失败: ", 0), 0u) << r.error();
  EXPECT_FALSE(state_->is_recording.load());
  EXPECT_TRUE(state_->encoder.get());  // kept until the next start
  EXPECT_TRUE(state_->start_time.get());
  EXPECT_TRUE(events_->named("recording-stopped").empty());
  EXPECT_TRUE(logs.contains_message("帧采集失败: 录制区域无效"));
  EXPECT_EQ(stop().error(), "未在录制");
}

TEST_F(Recorder, CaptureFailuresAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    std::function<void(config::RecordConfig&)> change;
    int monitors;
    bool fail;
    const char* message;
  };
  const Case cases[] = {
      {"monitor id beyond the list", [](auto& c) { c.monitor_id = 3; }, 1, false,
       "帧采集失败: 显示器 #3 不存在"},
      {"no monitor", [](auto&) {}, 0, false, "帧采集失败: 没有可用的显示器"},
      {"capture fails", [](auto&) {}, 1, true, "帧采集失败: 屏幕捕获失败: fake capture failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen_ = std::make_shared<test::FakeScreen>(64, 48, c.monitors);
    screen_->fail_captures(c.fail);
    app_.screen = screen_;
    configure(c.change);
    log::Capture logs;
    ASSERT_TRUE(start().ok());
    clock_.run_for(2s);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "vidlark_lib::recorder", c.message));
    EXPECT_EQ(state_->frame_count.load(), 0u);
    EXPECT_TRUE(events_->named("recording-progress").empty());
    EXPECT_FALSE(stop().ok());
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    configure([](auto& c) { c.monitor_id.reset(); });
  }
}

TEST_F(Recorder, PictureTimeFollowsTheClockAlsoWhenCapturesRunLate) {
  struct Case {
    uint32_t fps;
    std::chrono::milliseconds capture_cost;
  };
  for (const Case c : {Case{10, 0ms}, Case{30, 0ms}, Case{10, 250ms}, Case{30, 45ms}}) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps, " << c.capture_cost.count() << " ms");
    configure([&](auto& cfg) { cfg.fps = c.fps; });
    screen_->set_capture_cost(&clock_, c.capture_cost);
    ASSERT_TRUE(start().ok());
    clock_.run_for(10s);
    auto path = stop();
    ASSERT_TRUE(path.ok()) << path.error();
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    // Ten seconds of picture, within one frame: the video's length equals the time recorded.
    EXPECT_NEAR(frames_of(*path), 10 * c.fps, 1);
    if (c.capture_cost > 1000ms / c.fps) {
      EXPECT_LT(screen_->captures(), 10u * c.fps);
    }
    screen_ = std::make_shared<test::FakeScreen>(64, 48);
    app_.screen = screen_;
  }
}

TEST_F(Recorder, ZeroFpsRecordsAtThirty) {
  configure([](auto& c) { c.fps = 0; });
  log::Capture logs;
  ASSERT_TRUE(start().ok());
  clock_.run_for(2s);
  auto path = stop();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, "vidlark_lib::recorder", "帧率为 0，按默认 30 帧录制"));
  auto p = test::probe(*path);
  ASSERT_TRUE(p);
  EXPECT_EQ(test::stream_of(*p, "video")["r_frame_rate"], "30/1");
  EXPECT_NEAR(frames_of(*path), 60, 1);
}

TEST_F(Recorder, SegmentsAreCutOnTimeWhileCaptureGoesOn) {
  configure([](auto& c) {
    c.fps = 2;
    c.segment_interval_min = 1;
  });
  log::Capture logs;
  ASSERT_TRUE(start().ok());
  clock_.run_for(150s);
  ASSERT_TRUE(events_->wait_for("segment-saved", 2));
  auto last = stop();
  ASSERT_TRUE(last.ok()) << last.error();

  const auto saved = events_->named("segment-saved");
  ASSERT_EQ(saved.size(), 2u);
  const std::string first = saved[0].payload.get<std::string>();
  const std::string second = saved[1].payload.get<std::string>();
  const std::string base = std::filesystem::path(first).stem().string();
  EXPECT_EQ(std::filesystem::path(second).filename().string(), base + "_seg2.mp4");
  EXPECT_EQ(std::filesystem::path(*last).filename().string(), base + "_seg3.mp4");
  EXPECT_EQ(frames_of(first), 120);
  EXPECT_EQ(frames_of(second), 120);
  EXPECT_NEAR(frames_of(*last), 60, 1);
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::recorder", "分段时间到，编码当前段"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::recorder", "分段已保存: " + first));

  // The frame index starts again with each segment while the elapsed time keeps counting.
  const auto progress = events_->named("recording-progress");
  bool restarted = false;
  for (size_t i = 1; i < progress.size(); ++i) {
    if (progress[i].payload["frame"] == 0) {
      EXPECT_EQ(progress[i].payload["elapsed_secs"], 60);
      EXPECT_EQ(progress[i - 1].payload["frame"], 119);
      restarted = true;
      break;
    }
  }
  EXPECT_TRUE(restarted);
  EXPECT_EQ(progress.front().payload.dump(), R"({"elapsed_secs":0,"frame":0})");

  // No frames are left behind: only the empty frames folder of the recording.
  for (const auto& rec : std::filesystem::directory_iterator(tmp_.path() / "vidlark"))
    EXPECT_TRUE(std::filesystem::is_empty(rec.path() / "frames")) << rec.path();
}

TEST_F(Recorder, ThePictureHoldsTheSlotsTheRecordingCovered) {
  // A slot's picture counts when the recording runs past the middle of the slot: 5.0 s at one
  // frame a second are five pictures, not the sixth whose slot had only begun.
  struct Case {
    uint32_t fps;
    std::chrono::milliseconds length;
    int64_t frames;
  };
  for (const Case c : {Case{1, 5000ms, 5}, Case{1, 5600ms, 6}, Case{30, 5000ms, 150}}) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps, " << c.length.count() << " ms");
    configure([&](auto& cfg) { cfg.fps = c.fps; });
    ASSERT_TRUE(start().ok());
    clock_.run_for(c.length);
    auto path = stop();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(frames_of(*path), c.frames);
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Recorder, EverySegmentButTheLastHoldsExactlyItsMinuteOfFrames) {
  // Late captures repeat their picture for the slots that passed; those repeats must not run
  // over a segment's end.
  for (const auto cost : {0ms, 45ms}) {
    SCOPED_TRACE(testing::Message() << "capture " << cost.count() << " ms");
    configure([](auto& c) {
      c.fps = 30;
      c.segment_interval_min = 1;
    });
    events_ = std::make_shared<RecordingEvents>();
    app_.events = events_;
    screen_ = std::make_shared<test::FakeScreen>(64, 48);
    screen_->set_capture_cost(&clock_, cost);
    app_.screen = screen_;
    ASSERT_TRUE(start().ok());
    clock_.run_for(150s);
    ASSERT_TRUE(events_->wait_for("segment-saved", 2));
    auto last = stop();
    ASSERT_TRUE(last.ok()) << last.error();
    const auto saved = events_->named("segment-saved");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(frames_of(saved[0].payload.get<std::string>()), 1800);
    EXPECT_EQ(frames_of(saved[1].payload.get<std::string>()), 1800);
    EXPECT_NEAR(frames_of(*last), 900, 1);
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Recorder, APauseTakesFromThePictureExactlyTheTimeItLasted) {
  // The sound stops and starts again at the moments of the pause and the resume; the picture
  // must lose the same stretch, not the stretch until the capture thread next looks.
  configure([](auto& c) { c.fps = 30; });
  ASSERT_TRUE(start().ok());
  clock_.run_for(5s);
  ASSERT_TRUE(pause_recording(*state_).ok());
  clock_.run_for(2050ms);  // not a whole number of the paused thread's polls
  ASSERT_TRUE(resume_recording(*state_).ok());
  clock_.run_for(5s);
  auto path = stop();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(frames_of(*path), 300);
}

TEST_F(Recorder, MaximumDurationStopsInTheFirstCycleAfterIt) {
  configure([](auto& c) {
    c.fps = 1;
    c.max_duration_min = 1;
  });
  log::Capture logs;
  ASSERT_TRUE(start().ok());
  clock_.run_for(59s);
  EXPECT_TRUE(state_->is_recording.load());
  clock_.run_for(20s, [&] { return !state_->is_recording.load(); });
  ASSERT_TRUE(events_->wait_for("recording-complete"));
  EXPECT_FALSE(state_->is_recording.load());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "vidlark_lib::recorder",
                            "达到最大录制时长 1 分钟，自动停止"));
  const std::string path = events_->named("recording-complete")[0].payload;
  EXPECT_EQ(frames_of(path), 61);  // slots 0 to 60 s: the stop comes at the cycle after 60 s
}

TEST_F(Recorder, APauseHoldsBackTheTimersUntilTheResume) {
  configure([](auto& c) {
    c.fps = 2;
    c.segment_interval_min = 1;
    c.max_duration_min = 2;
  });
  ASSERT_TRUE(start().ok());
  clock_.run_for(10s);
  ASSERT_TRUE(pause_recording(*state_).ok());
  clock_.run_for(125s);  // past a segment and past the maximum, all in the pause
  EXPECT_TRUE(events_->named("segment-saved").empty());
  EXPECT_TRUE(state_->is_recording.load());
  ASSERT_TRUE(resume_recording(*state_).ok());
  log::Capture logs;
  clock_.run_for(1s, [&] { return !state_->is_recording.load(); });
  // The first cycle after the resume cuts the segment and then stops at the maximum, before a
  // frame of the next segment is taken (so that last segment has nothing to encode).
  ASSERT_TRUE(events_->wait_for("segment-saved"));
  for (int i = 0; i < 2000 && state_->is_recording.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(state_->is_recording.load());
  EXPECT_TRUE(logs.contains_message("达到最大录制时长 2 分钟，自动停止"));
  // The paused time is not in the picture: ten seconds before it, nothing after.
  EXPECT_NEAR(frames_of(events_->named("segment-saved")[0].payload), 20, 1);
}

TEST_F(Recorder, AFullTemporaryDiskEndsNoProcessAndTheStopSaysFramesWereLost) {
  struct Case {
    const char* name;
    uint64_t bytes;
    std::optional<uint64_t> files;
  };
  // 320×240 frames take 230 kB; 20 s at 10 fps would need 46 MB.
  const Case cases[] = {{"out of space", 12'000'000, std::nullopt},
                        {"out of files", 64'000'000, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto disk = test::SmallDisk::mount(c.bytes, c.files, &why);
    if (!disk) GTEST_SKIP() << "no small disk can be mounted here: " << why;
    StandInFfmpeg ffmpeg;
    test::ScopedEnv tmpdir("TMPDIR", disk->path().c_str());
    // No ffmpeg can be fed, so that the frames go to files and really fill the disk before any
    // is encoded.
    ffmpeg.fail_all(true);
    screen_ = std::make_shared<test::FakeScreen>(320, 240);
    app_.screen = screen_;
    events_ = std::make_shared<RecordingEvents>();
    app_.events = events_;
    log::Capture logs;
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error();
    clock_.run_for(20s);
    ffmpeg.fail_all(false);
    auto r = stop();

    // The video is saved and announced, and the answer says that its picture is not whole.
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("录制已保存，但有 "));
    EXPECT_THAT(r.error(), HasSubstr("No space left on device"));
    const auto stopped = events_->named("recording-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    const std::string video = stopped[0].payload;
    EXPECT_TRUE(r.error().ends_with(": " + video)) << r.error();
    const auto frames = frames_of(video);
    EXPECT_GT(frames, 20);
    EXPECT_LE(frames, 201);
    int warned = 0;
    for (const auto& rec : logs.records())
      if (rec.level == log::Level::Warn && rec.message.starts_with("帧写入失败: ")) ++warned;
    EXPECT_EQ(warned, 1) << "a failing write is said once, not once a frame";
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Recorder, TooLittleFreeSpaceRefusesTheStart) {
  std::string why;
  auto disk = test::SmallDisk::mount(2'000'000, std::nullopt, &why);
  if (!disk) GTEST_SKIP() << "no small disk can be mounted here: " << why;
  screen_ = std::make_shared<test::FakeScreen>(320, 240);
  app_.screen = screen_;
  struct Case {
    const char* name;
    bool temp_on_disk;
    const char* error;
  };
  for (const Case c : {Case{"temporary folder", true, "临时目录空间不足: "},
                       Case{"output folder", false, "输出目录空间不足: "}}) {
    SCOPED_TRACE(c.name);
    std::optional<test::ScopedEnv> tmpdir;
    if (c.temp_on_disk) {
      tmpdir.emplace("TMPDIR", disk->path().c_str());
    } else {
      configure([&](auto& cfg) { cfg.output_dir = (disk->path() / "videos").string(); });
    }
    auto r = start();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.error));
    EXPECT_THAT(r.error(), HasSubstr("录制至少需要 7 MB"));  // 3 s of 230 kB frames at 10 fps
    EXPECT_FALSE(state_->is_recording.load());
    EXPECT_TRUE(events_->events().empty());
  }
  // Nothing of the refused recordings is left in the temporary folder.
  EXPECT_TRUE(!std::filesystem::exists(disk->path() / "vidlark") ||
              test::entries(disk->path() / "vidlark").empty());
}

TEST_F(Recorder, AStartDuringTheMaximumDurationStopIsRefusedAndSpoilsNothing) {
  configure([](auto& c) {
    c.fps = 1;
    c.max_duration_min = 1;
  });
  StandInFfmpeg ffmpeg;
  ASSERT_TRUE(start().ok());
  clock_.run_for(59s);
  // Just past the maximum the capture thread is inside its own stop, which waits for the
  // (held) encoder to finish the last segment.
  ffmpeg.hold(true);
  clock_.run_for(2200ms, [&] { return !state_->is_recording.load(); });
  ASSERT_FALSE(state_->is_recording.load());
  // The start hotkey toggles: pressed now, it sees no recording and starts one.
  auto second = start_recording(app_, state_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "已在录制中");
  ffmpeg.hold(false);
  clock_.run_for(20s, [&] { return !events_->named("recording-complete").empty(); });
  ASSERT_TRUE(events_->wait_for("recording-complete"));
  clock_.free_run();
  // The first recording's own frames, whole; one start, one end.
  const std::string path = events_->named("recording-complete")[0].payload;
  EXPECT_EQ(frames_of(path), 61);
  EXPECT_EQ(events_->named("recording-started").size(), 1u);
  EXPECT_FALSE(state_->is_recording.load());
  // Once that stop is over, a start works again.
  for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(start().ok());
  clock_.run_for(3s);
  auto third = stop();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_NEAR(frames_of(*third), 3, 1);
}

TEST_F(Recorder, TheCaptureThreadOfAnEndedRecordingNeverFeedsTheNextOne) {
  struct Case {
    const char* name;
    uint32_t fps;
    std::chrono::milliseconds capture_cost;  // a stalled capture
  };
  for (const Case c : {Case{"one frame a second", 1, 0ms}, Case{"stalled capture", 10, 2500ms}}) {
    SCOPED_TRACE(c.name);
    configure([&](auto& cfg) { cfg.fps = c.fps; });
    screen_ = std::make_shared<test::FakeScreen>(64, 48);
    screen_->set_capture_cost(&clock_, c.capture_cost);
    app_.screen = screen_;
    ASSERT_TRUE(start().ok());
    clock_.run_for(3500ms);
    // Stopped while the capture thread waits for its next slot (or inside a capture), and
    // started again at once.
    auto first = stop_recording(app_, state_);
    ASSERT_TRUE(first.ok()) << first.error();
    screen_->set_capture_cost(&clock_, 0ms);
    auto starting = std::async(std::launch::async, [&] { return start_recording(app_, state_); });
    while (starting.wait_for(1ms) != std::future_status::ready) clock_.run_for(3s);
    ASSERT_TRUE(starting.get().ok());
    clock_.run_for(6s);
    const auto began = state_->start_time.get();
    ASSERT_TRUE(began);
    const double recorded = std::chrono::duration<double>(clock_.now() - *began).count();
    auto second = stop();
    ASSERT_TRUE(second.ok()) << second.error();
    // As much picture as the second recording lasted, from one capture thread; with two of them
    // it became about twice as long.
    EXPECT_NEAR(frames_of(*second), recorded * c.fps, c.fps + 1);
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Recorder, WithoutAnEncoderTheCaptureThreadStillKeepsItsPace) {
  configure([](auto& c) { c.fps = 10; });
  // A recording whose encoder is gone (as after a failed stop): the thread must still sleep
  // between slots.
  state_->is_recording.exchange(true);
  clock_.hold();
  std::thread capture([this] { capture_loop(app_, state_, app_.config->snapshot()); });
  clock_.run_for(2s, [&] { return screen_->captures() > 1000; });
  state_->is_recording.exchange(false);
  clock_.free_run();
  capture.join();
  EXPECT_LE(screen_->captures(), 22u);
  EXPECT_TRUE(events_->named("recording-progress").empty());
}

TEST_F(Recorder, FailedCapturesKeepPictureAndSoundOnOneTimeline) {
  struct Case {
    const char* name;
    std::chrono::seconds fail_from;
  };
  for (const Case c : {Case{"failing from the start", 0s}, Case{"failing midway", 10s}}) {
    SCOPED_TRACE(c.name);
    configure([](auto& cfg) {
      cfg.fps = 2;
      cfg.segment_interval_min = 1;
    });
    events_ = std::make_shared<RecordingEvents>();
    app_.events = events_;
    ASSERT_TRUE(start().ok());
    if (c.fail_from.count()) clock_.run_for(c.fail_from);
    screen_->fail_captures(true);
    clock_.run_for(2s);
    screen_->fail_captures(false);
    clock_.run_for(70s - c.fail_from - 2s);
    ASSERT_TRUE(events_->wait_for("segment-saved"));
    auto last = stop();
    ASSERT_TRUE(last.ok()) << last.error();
    // The failed two seconds are in the picture (as repeated frames), as they are in the sound:
    // the first segment lasts its whole minute, so the second one's sound starts at 60 s.
    EXPECT_EQ(frames_of(events_->named("segment-saved")[0].payload), 120);
    EXPECT_NEAR(frames_of(*last), 20, 1);
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Recorder, ASoundThreadThatCannotStartCostsTheStopNothing) {
  configure([](auto& c) { c.record_system_audio = true; });
  app_.spawn = [](const std::string& name, std::function<void()> body) -> Result<void> {
    if (name == "vidlark-audio") return make_error("Resource temporarily unavailable");
    return platform::spawn_detached(name, std::move(body));
  };
  log::Capture logs;
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "vidlark_lib::recorder",
                            "音频采集启动失败（视频录制继续）: Resource temporarily unavailable"));
  EXPECT_FALSE(state_->audio_path.get());
  clock_.run_for(2s);
  auto r = stop();
  ASSERT_TRUE(r.ok()) << r.error();
  // No wait for a sound file that nobody writes, and no merge of it.
  for (const auto& rec : logs.records())
    EXPECT_FALSE(rec.message.starts_with("音频合并")) << rec.message;
  EXPECT_NEAR(frames_of(*r), 20, 1);
}

TEST_F(Recorder, StartRefusesWhatWouldOnlyFailAtTheStop) {
  std::string why;
  auto disk = test::SmallDisk::mount(64'000'000, std::nullopt, &why);
  const bool read_only = disk && disk->set_read_only(true);
  struct Case {
    const char* name;
    std::string output_dir;
    bool no_ffmpeg;
    std::string error;
  };
  std::vector<Case> cases = {
      {"an output folder that cannot be made", "/dev/null/videos", false,
       "输出目录无法写入: /dev/null/videos: Not a directory"},
      {"no ffmpeg", out_.path().string(), true,
       "未找到 FFmpeg，无法录制：请安装 FFmpeg 并确保它在 PATH 中"},
  };
  if (read_only)
    cases.push_back({"a read-only output folder", disk->path().string(), false,
                     "输出目录无法写入: " + disk->path().string() + ": Read-only file system"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure([&](auto& cfg) { cfg.output_dir = c.output_dir; });
    std::optional<test::ScopedPath> path;
    if (c.no_ffmpeg) path.emplace();
    auto r = start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(state_->is_recording.load());
  }
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(test::entries(tmp_.path() / "vidlark").empty());
  if (!read_only) GTEST_SKIP() << "no read-only disk can be mounted here: " << why;
}

TEST_F(Recorder, FailedFfmpegRunsLoseNoRecordedPicture) {
  struct Case {
    const char* name;
    std::function<void(StandInFfmpeg&)> before;         // at the start
    std::function<void(StandInFfmpeg&)> after_seconds;  // once 7 s are recorded
    bool saved;                                         // a video comes out
    int runs_by_then;  // ffmpeg runs that the first seven seconds take
  };
  const Case cases[] = {
      {"the encoder dies once at the start", [](auto& f) { f.fail_run(1); }, [](auto&) {}, true, 2},
      {"ffmpeg missing for a while", [](auto& f) { f.fail_all(true); },
       [](auto& f) { f.fail_all(false); }, true, 4},
      {"ffmpeg failing for good", [](auto& f) { f.fail_all(true); }, [](auto&) {}, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFfmpeg ffmpeg;
    c.before(ffmpeg);
    ASSERT_TRUE(start().ok());
    clock_.run_for(7s);
    // The failing runs of the first seven seconds have been tried.
    for (int i = 0; i < 3000 && ffmpeg.runs() < c.runs_by_then; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_GE(ffmpeg.runs(), c.runs_by_then);
    c.after_seconds(ffmpeg);
    clock_.run_for(3s);
    auto r = stop();
    for (int i = 0; i < 2000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    if (c.saved) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_NEAR(frames_of(*r), 100, 1);
      continue;
    }
    // Everything recorded is kept, and the error says where, with ffmpeg's cause.
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("编码失败: FFmpeg 编码失败: boom（已录制的画面保存在: "));
    const std::string prefix = "已录制的画面保存在: ";
    const size_t at = r.error().find(prefix) + prefix.size();
    const std::filesystem::path kept = r.error().substr(at, r.error().rfind("）") - at);
    size_t frames = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kept))
      if (e.path().extension() == ".bmp") ++frames;
    EXPECT_NEAR(frames, 100, 1) << kept;
  }
}

TEST_F(Recorder, AnOutputFolderTurnedReadOnlyLosesNoSegment) {
  std::string why;
  auto disk = test::SmallDisk::mount(64'000'000, std::nullopt, &why);
  if (!disk) GTEST_SKIP() << "no small disk can be mounted here: " << why;
  configure([&](auto& c) {
    c.fps = 2;
    c.segment_interval_min = 1;
    c.output_dir = disk->path().string();
  });
  ASSERT_TRUE(start().ok());
  clock_.run_for(5s);
  if (!disk->set_read_only(true)) GTEST_SKIP() << "the disk cannot be made read-only";
  log::Capture logs;
  clock_.run_for(70s);
  auto r = stop();
  disk->set_read_only(false);
  ASSERT_FALSE(r.ok());
  // Both segments are kept as parts in folders the errors name: the timed segment's is said
  // when it fails and again at the stop, the last one's by the stop.
  EXPECT_THAT(r.error(), StartsWith("编码失败: "));
  bool warned = false;
  for (const auto& rec : logs.records())
    warned = warned || (rec.level == log::Level::Warn && rec.message.starts_with("编码失败: ") &&
                        rec.message.find("unfinished_segment_1") != std::string::npos);
  EXPECT_TRUE(warned);
  int64_t frames = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path() / "vidlark"))
    if (e.path().extension() == ".mp4" &&
        e.path().parent_path().filename().string().starts_with("unfinished_segment_"))
      frames += frames_of(e.path().string());
  EXPECT_NEAR(frames, 150, 1);
}

TEST_F(Recorder, AnEncoderSlowerThanRealTimeCostsRepeatsThatTheStopCounts) {
  screen_ = std::make_shared<test::FakeScreen>(640, 480);
  app_.screen = screen_;
  StandInFfmpeg ffmpeg;
  // Four frames a second, while the recording makes ten.
  ffmpeg.slow(4 * 640 * 480 * 3 / 2);
  log::Capture logs;
  ASSERT_TRUE(start().ok());
  // Twelve seconds of slots in about real time, so that the pictures really wait for the
  // encoder as they would on a machine that cannot encode them in time.
  for (int i = 0; i < 120; ++i) {
    clock_.run_for(100ms);
    std::this_thread::sleep_for(100ms);
  }
  // Nothing piles up on the disk behind the encoder.
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path() / "vidlark"))
    if (e.path().extension() == ".bmp") ++files;
  EXPECT_EQ(files, 0u);
  int warned = 0;
  for (const auto& rec : logs.records())
    if (rec.level == log::Level::Warn && rec.message.starts_with("编码速度跟不上录制")) ++warned;
  EXPECT_EQ(warned, 1);
  const auto began = std::chrono::steady_clock::now();
  auto r = stop();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("stop after a slow encoder: %.2f s\n", took);
  // The stop waits only for the little the encoder was given ahead, not for the recording's
  // slots to be encoded one by one.
  EXPECT_LT(took, 2.0);
  ASSERT_FALSE(r.ok());
  const auto video = events_->named("recording-stopped").at(0).payload.get<std::string>();
  std::smatch m;
  const std::string answer = r.error();
  ASSERT_TRUE(std::regex_match(
      answer, m, std::regex("录制已保存，但有 (\\d+) 帧画面因编码跟不上而重复: (.*)")))
      << answer;
  EXPECT_GT(std::stoi(m[1]), 30);
  EXPECT_EQ(m[2].str(), video);
  // The picture keeps its time: twelve seconds, though far fewer pictures were encoded.
  auto probed = test::probe(video);
  ASSERT_TRUE(probed);
  const auto v = test::stream_of(*probed, "video");
  EXPECT_NEAR(std::stod(v.value("duration", "0")), 12.0, 0.05);
  EXPECT_LT(frames_of(video), 90);
}

// What ended recordings left in the temporary folder goes once nothing has touched it for a while,
// but never picture that reached no video, nor what a running recording still uses.
TEST(Leftovers, GoOnlyWhenUnclaimedOldAndHoldingNoPicture) {
  namespace fs = std::filesystem;
  TempDir root{"vidlark-leftovers"};
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto make = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    test::write_file(file, "x");
  };
  make(root / "ended/last_frame.bmp");
  fs::create_directories(root / "ended/frames");
  make(root / "batches/batch_000001/frame_000000.bmp");
  fs::create_directories(root / "just-made/frames");
  make(root / "audio_ended.wav");
  make(root / "audio_just-made.wav");
  make(root / "audio_running.wav");
  fs::create_directories(root / "running");
  test::write_file(
      root / "running" / kRecordingNote,
      fmt::format("{}\n{}\n录屏_x\n1\n0\n{}\n30\n-c:v libx264\n", platform::current_process_id(),
                  root.path().string(), (root / "audio_running.wav").string()));
  for (const char* aged : {"ended/frames", "ended/last_frame.bmp", "ended", "batches",
                           "audio_ended.wav", "audio_running.wav", "running"})
    fs::last_write_time(root / aged, old);

  EXPECT_TRUE(recover_abandoned_recordings("ffmpeg", root.path()).empty());
  struct Case {
    const char* path;
    bool stays;
  };
  for (const Case& c :
       {Case{"ended", false}, Case{"audio_ended.wav", false},
        Case{"batches/batch_000001/frame_000000.bmp", true}, Case{"just-made/frames", true},
        Case{"audio_just-made.wav", true}, Case{"audio_running.wav", true}, Case{"running", true}})
    EXPECT_EQ(fs::exists(root / c.path), c.stays) << c.path;
}

TEST(BaseName, IsTheUtcStartTime) {
  // 16:15:02 at UTC+8 on 14 March 2025.
  const auto t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 8h + 15min + 2s;
  EXPECT_EQ(base_name_for(t), "录屏_20250314_081502");
}

TEST(BaseName, ARecordingOfTheSameSecondNeverTakesAnEarlierOnesName) {
  // A quick stop and start lands in the same second; the second video must not overwrite the
  // first. Only a video of that name counts: later segments and other files are no clash.
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  };
  const std::string base = "录屏_20250314_081502";
  const Case cases[] = {
      {{}, base},
      {{base + ".mp4"}, base + "_2"},
      {{base + ".mp4", base + "_2.mp4"}, base + "_3"},
      {{base + "_seg2.mp4", base + ".gif"}, base},
  };
  for (const auto& c : cases) {
    TempDir dir("vidlark-names");
    for (const auto& name : c.present) test::write_file(dir / name, "x");
    EXPECT_EQ(unused_base_name(dir.path(), base), c.expected) << c.present.size();
  }
}

}  // namespace
}  // namespace vidlark::recorder
