// A short real recording through the Windows build: the GDI screen and WASAPI sound under wine,
// ffmpeg played by a stand-in that logs the argument vectors it is given. The temporary folder
// and the output folder hold Chinese text and blanks, so every path has to survive the trip
// through UTF-16, the command line and back.

#include <gtest/gtest.h>
#include <algorithm>

#include <mutex>
#include <regex>
#include <thread>

#include "common/text.h"
#include "core/config/store.h"
#include "core/recorder/recorder.h"
#include "platform/audio_input.h"
#include "platform/screen.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

class RecordingSink final : public app::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    if (event != "recording-progress") events_.emplace_back(event, payload.dump());
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::vector<std::vector<std::string>> read_runs(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::string text = test::read_file(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> args;
    size_t a = start;
    while (true) {
      const size_t sep = text.find('\x1f', a);
      if (sep == std::string::npos || sep > end) {
        args.push_back(text.substr(a, end - a));
        break;
      }
      args.push_back(text.substr(a, sep - a));
      a = sep + 1;
    }
    runs.push_back(std::move(args));
    start = end + 1;
  }
  return runs;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

TEST(WindowsRecorder, ShortRecordingMakesTheVideoWithSound) {
  test::TempDir dir("vidlark-rec");
  const auto temp = dir / "临时 temp";
  const auto output = dir / "录像 输出";
  std::filesystem::create_directories(temp);
  const std::string ffmpeg_dir = path_text(test::fake_ffmpeg_dir());
  test::ScopedEnv tmp("TMP", path_text(temp));
  test::ScopedEnv temp_var("TEMP", path_text(temp));
  test::ScopedEnv path("PATH", ffmpeg_dir + ";C:\\windows\\system32;C:\\windows");
  test::ScopedEnv log("VIDLARK_FAKE_FFMPEG_LOG", path_text(dir / "ffmpeg runs.log"));
  ASSERT_FALSE(std::filesystem::exists(L"C:\\ffmpeg\\bin\\ffmpeg.exe"));

  config::RecordConfig config = config::default_config();
  config.fps = 5;
  config.capture_mode = "fullscreen";
  config.output_dir = path_text(output);
  config.max_duration_min = 0;
  config.record_system_audio = true;

  app::AppHandle app;
  app.config = std::make_shared<config::AppState>(config);
  auto sink = std::make_shared<RecordingSink>();
  app.events = sink;
  app.screen = platform::make_system_screen();
  app.audio = platform::make_system_audio();
  auto state = std::make_shared<recorder::RecorderState>();

  auto started = recorder::start_recording(app, state);
  ASSERT_TRUE(started) << started.error();
  // Until a second of frames is in (the deadline only keeps a hung capture from hanging here).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state->frame_count.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stopped = recorder::stop_recording(app, state);
  ASSERT_TRUE(stopped) << stopped.error();

  // One video named by the UTC start time, holding the frames and the merged sound.
  const std::string out = path_text(output);
  const std::regex name(R"(录屏_\d{8}_\d{6}\.mp4)");
  ASSERT_TRUE(starts_with(*stopped, out + "\\")) << *stopped;
  EXPECT_TRUE(std::regex_match(stopped->substr(out.size() + 1), name)) << *stopped;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(output))
    files.push_back(path_text(e.path()));
  EXPECT_EQ(files, std::vector<std::string>{*stopped});
  const std::string video = test::read_file(path_from_text(*stopped));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(video, m, std::regex(R"(frames (\d+) \+ sound (\d+))"))) << video;
  EXPECT_GE(std::stoi(m[1]), 5);
  EXPECT_GT(std::stoul(m[2]), 44u + 19200u) << "the WAV file holds sound (a tenth of a second)";

  // The argument vectors as ffmpeg received them.
  const std::string program = ffmpeg_dir + "\\ffmpeg.exe";
  const std::string recording_temp = path_text(temp / "vidlark") + "\\";
  const auto runs = read_runs(dir / "ffmpeg runs.log");
  ASSERT_GE(runs.size(), 2u);
  const auto& encode = runs.front();
  ASSERT_EQ(encode.size(), 13u);
  EXPECT_EQ(encode[0], program);
  EXPECT_EQ(std::vector<std::string>(encode.begin() + 1, encode.begin() + 5),
            (std::vector<std::string>{"-y", "-framerate", "5", "-i"}));
  EXPECT_TRUE(starts_with(encode[5], recording_temp)) << encode[5];
  EXPECT_TRUE(encode[5].ends_with("\\frame_%06d.bmp")) << encode[5];
  EXPECT_EQ(
      std::vector<std::string>(encode.begin() + 6, encode.begin() + 12),
      (std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
  EXPECT_TRUE(encode[12].ends_with(".mp4")) << encode[12];

  // The merge is the last run given two inputs (the runs after it only measure its result).
  auto merge_run = std::find_if(runs.rbegin(), runs.rend(), [](const auto& run) {
    return std::count(run.begin(), run.end(), std::string("-i")) == 2;
  });
  ASSERT_NE(merge_run, runs.rend());
  std::vector<std::string> merge = *merge_run;
  // The sound's span within the WAV file may be given; the rest is the merge command line.
  for (const char* option : {"-ss", "-t"}) {
    auto at = std::find(merge.begin(), merge.end(), option);
    if (at != merge.end() && at + 1 != merge.end()) merge.erase(at, at + 2);
  }
  ASSERT_EQ(merge.size(), 13u);
  EXPECT_EQ(merge[0], program);
  EXPECT_EQ(merge[1], "-y");
  EXPECT_EQ(merge[2], "-i");
  EXPECT_EQ(merge[3], *stopped);
  EXPECT_EQ(merge[4], "-i");
  EXPECT_TRUE(starts_with(merge[5], recording_temp) && merge[5].ends_with(".wav")) << merge[5];
  // Sound shorter than the picture is padded with silence, never cutting the picture.
  EXPECT_EQ(std::vector<std::string>(merge.begin() + 6, merge.begin() + 11),
            (std::vector<std::string>{"-c:v", "copy", "-c:a", "aac", "-af"}));
  EXPECT_TRUE(starts_with(merge[11], "apad=whole_dur=")) << merge[11];
  EXPECT_EQ(merge[12], stopped->substr(0, stopped->size() - 4) + ".merged.mp4");

  const auto events = sink->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().first, "recording-started");
  EXPECT_EQ(events[events.size() - 2].first, "recording-stopped");
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"recording-complete",
                                                                nlohmann::json(*stopped).dump()}));
}

}  // namespace
}  // namespace vidlark
