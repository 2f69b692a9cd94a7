// GIF export against the real ffmpeg, with the temporary folder moved into a private folder so
// that parallel test runs do not share it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "common/targets.h"
#include "core/gif/gif.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidlark::gif {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The text form puts double quotes around the paths and the filter, while argv carries the same
// values bare: "/v/in put.mp4" stays one argument because no shell splits it.
TEST(GifCommands, TextAndArgvDescribeTheSameRun) {
  const auto pass1 = palette_command("ffmpeg", "/v/in put.mp4", 15, 480, "/t/palette.png");
  EXPECT_EQ(pass1.text(),
            "ffmpeg -i \"/v/in put.mp4\" -vf \"fps=15,scale=480:-1:flags=lanczos,palettegen\" "
            "\"/t/palette.png\"");
  EXPECT_THAT(pass1.argv(),
              ElementsAre("ffmpeg", "-i", "/v/in put.mp4", "-vf",
                          "fps=15,scale=480:-1:flags=lanczos,palettegen", "/t/palette.png"));

  // The video is input 0 and the palette input 1, so the filter names the scaled video [x] and
  // pairs it with [1:v]. The argument after -loop is 0, which makes the GIF repeat without end.
  const auto pass2 =
      gif_command("/usr/bin/ffmpeg", "/v/a.mp4", "/t/palette.png", 10, 320, "/o/录屏 1.gif");
  EXPECT_EQ(
      pass2.text(),
      "/usr/bin/ffmpeg -i \"/v/a.mp4\" -i \"/t/palette.png\" -lavfi "
      "\"fps=10,scale=320:-1:flags=lanczos[x];[x][1:v]paletteuse=dither=bayer:bayer_scale=5\" "
      "-loop 0 \"/o/录屏 1.gif\"");
  EXPECT_THAT(pass2.argv(),
              ElementsAre("/usr/bin/ffmpeg", "-i", "/v/a.mp4", "-i", "/t/palette.png", "-lavfi",
                          "fps=10,scale=320:-1:flags=lanczos[x];[x][1:v]paletteuse=dither=bayer:"
                          "bayer_scale=5",
                          "-loop", "0", "/o/录屏 1.gif"));
}

class GifExport : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The folder has to exist before an
  // export, since TMPDIR already points at it. The clip is 20 frames at 10 fps, so two seconds of
  // 64x48 picture.
  void SetUp() override {
    ASSERT_FALSE(test::real_ffmpeg().empty()) << "ffmpeg is needed on PATH";
    ASSERT_FALSE(test::real_ffprobe().empty()) << "ffprobe is needed on PATH";
    fs::create_directories(tmp_);
    ASSERT_TRUE(test::make_video(input_, 20, 10, 64, 48));
  }

  fs::path gif_temp() const { return tmp_ / "vidlark-gif-temp"; }

  // Members are built in this order and destroyed in reverse: tmp_ and input_ need root_, and
  // tmpdir_ needs tmp_, so moving one up would read a path that is not built yet.
  TempDir root_;
  fs::path tmp_ = root_ / "tmp";
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  // Spaces, quotes and a command substitution in one name: a shell given this path unquoted or in
  // double quotes would run the touch and leave a file called marker.
  fs::path input_ = root_ / "in put $(touch marker) 'q'.mp4";
  log::Capture logs_;
};

TEST_F(GifExport, PaletteThenLoopingGif) {
  // A stray touch would write into the working directory, so that is moved to root_, where the
  // check for marker looks.
  test::ScopedCwd cwd(root_.path());
  const std::string out = (root_ / "out \"1\" & 2.gif").string();
  auto r = export_gif(input_.string(), out, 5, 32);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, out);

  auto info = test::probe(out);
  ASSERT_TRUE(info);
  const auto v = test::stream_of(*info, "video");
  EXPECT_EQ(v.value("codec_name", ""), "gif");
  // Height follows from the ratio, 48 * 32 / 64 = 24, and two seconds at 5 fps give 10 frames.
  EXPECT_EQ(v.value("width", 0), 32);
  EXPECT_EQ(v.value("height", 0), 24);
  EXPECT_EQ(v.value("nb_read_frames", ""), "10");
  // This application extension holds the loop count; players show a GIF without it once.
  EXPECT_THAT(read_file(out), HasSubstr("NETSCAPE2.0"));
  EXPECT_FALSE(fs::exists(gif_temp()));
  EXPECT_FALSE(fs::exists(root_ / "marker"));

  const std::string ffmpeg = test::real_ffmpeg();
  const fs::path palette = gif_temp() / "palette.png";
  EXPECT_EQ(palette_path(), palette);
  std::vector<std::string> messages;
  for (const auto& rec : logs_.records()) {
    // Records of other targets are skipped, so that the list below can demand exactly three
    // messages in order.
    if (rec.target != target::kGif) continue;
    EXPECT_EQ(rec.level, log::Level::Info);
    messages.push_back(rec.message);
  }
  EXPECT_THAT(
      messages,
      ElementsAre(
          "GIF 阶段1 - 调色板: " + palette_command(ffmpeg, input_.string(), 5, 32, palette).text(),
          "GIF 阶段2 - 合成: " + gif_command(ffmpeg, input_.string(), palette, 5, 32, out).text(),
          "GIF 转换完成: " + out));
}

TEST_F(GifExport, ExistingOutputFailsInPassTwoAndStaysUntouched) {
  const std::string out = (root_ / "twice.gif").string();
  auto first = export_gif(input_.string(), out, 10, 48);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string bytes = read_file(out);

  logs_.clear();
  // Rate and width differ from the first export, so an overwrite would change the bytes compared
  // below. Neither command passes -y, so ffmpeg refuses an existing output; the palette is made
  // first and the refusal comes in pass two.
  auto second = export_gif(input_.string(), out, 5, 32);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error(), StartsWith("GIF 转换失败: "));
  EXPECT_THAT(second.error(), HasSubstr("already exists"));
  EXPECT_TRUE(logs_.contains(log::Level::Warn, target::kGif, second.error()));
  EXPECT_TRUE(logs_.contains_message(
      "GIF 阶段2 - 合成: " +
      gif_command(test::real_ffmpeg(), input_.string(), palette_path(), 5, 32, out).text()));
  EXPECT_EQ(read_file(out), bytes);
  // The failed export leaves its folder with the palette for the next one to clear.
  EXPECT_TRUE(fs::exists(gif_temp() / "palette.png"));

  // With the output gone, the leftover palette.png is the only obstacle. Pass one would refuse to
  // overwrite it too, so success shows that an export clears the folder before it starts.
  fs::remove(out);
  auto third = export_gif(input_.string(), out, 5, 32);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_FALSE(fs::exists(gif_temp()));
}

TEST_F(GifExport, FailedPassOneStopsTheExport) {
  const std::string out = (root_ / "x.gif").string();
  // The first input cannot be opened; the second is a good file, but its rate becomes fps=0, which
  // the filter rejects.
  const std::pair<std::string, uint32_t> cases[] = {{(root_ / "missing.mp4").string(), 10},
                                                    {input_.string(), 0}};
  for (const auto& [input, fps] : cases) {
    SCOPED_TRACE(input);
    logs_.clear();
    auto r = export_gif(input, out, fps, 32);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("GIF 转换失败: "));
    // ffmpeg's cause, without its banner and build configuration.
    EXPECT_THAT(r.error(), Not(HasSubstr("ffmpeg version")));
    EXPECT_THAT(r.error(), Not(HasSubstr("configuration:")));
    // Two line breaks leave room for three lines of ffmpeg's output at most.
    EXPECT_LE(std::count(r.error().begin(), r.error().end(), '\n'), 2);
    EXPECT_FALSE(logs_.contains_message(
        gif_command(test::real_ffmpeg(), input, palette_path(), fps, 32, out).text()));
    EXPECT_FALSE(fs::exists(out));
    // The folder outlives the failure, so the second case also starts with one left behind.
    EXPECT_TRUE(fs::is_directory(gif_temp()));
  }
}

TEST_F(GifExport, MissingFfmpegCannotStart) {
  test::ScopedPath empty_path;
  const std::string out = (root_ / "x.gif").string();
  auto r = export_gif(input_.string(), out, 10, 32);
  ASSERT_FALSE(r.ok());
  // A program that cannot be started gets its own prefix, unlike one that runs and fails. The
  // logged command then names plain ffmpeg instead of a full path.
  EXPECT_EQ(r.error(), "命令执行失败: No such file or directory");
  EXPECT_TRUE(logs_.contains_message("GIF 阶段1 - 调色板: ffmpeg -i \"" + input_.string() +
                                     "\" -vf \"fps=10,scale=32:-1:flags=lanczos,palettegen\" \"" +
                                     (gif_temp() / "palette.png").string() + "\""));
  for (const auto& rec : logs_.records()) EXPECT_NE(rec.level, log::Level::Warn) << rec.message;
}

}  // namespace
}  // namespace vidlark::gif
