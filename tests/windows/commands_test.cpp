// The commands that start outside programs, on Windows: the upload through curl.exe and the GIF
// export through ffmpeg, with stand-ins for both that report the argument vectors they got.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "core/commands/upload.h"
#include "core/gif/gif.h"
#include "platform/env.h"
#include "platform/windows/wide_text.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

// Each NUL closes a piece, so empty arguments are kept and bytes after the last NUL are dropped:
// "a\0\0b" gives "a" and "".
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

TEST(WindowsUpload, CurlExeGetsTheFormArguments) {
  test::TempDir dir("vidlark-upload");
  const std::string file = path_text(dir / "录像 1;type=x.mp4");
  test::write_file(path_from_text(file), "video");
  test::ScopedEnv path("PATH", path_text(test::fake_curl_dir()) + ";C:\\windows\\system32");

  const std::string url = "http://127.0.0.1:9/api/upload?a=1&b=影";
  auto sent = commands::upload_recording(file, url);
  ASSERT_TRUE(sent) << sent.error();
  const std::string prefix = "上传成功: ";
  // Searching backwards from position 0 can match only at the start, so this checks the prefix
  // before it is cut off below.
  ASSERT_EQ(sent->rfind(prefix, 0), 0u) << *sent;
  const auto args = split_nul(sent->substr(prefix.size()));
  // Must stay fatal: the checks below read the first four items and args[4], with the URL as a
  // further item at the end.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-sS", "-X", "POST", "-F"}));
  // The file name reaches curl whole, inside the quotes that keep ';' from being read as a part
  // option, where curl reads a backslash as the escape of the next character.
  std::string escaped;
  // A path such as C:\a.mp4 is expected as C:\\a.mp4.
  for (char c : file) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  EXPECT_EQ(args[4], "file=@\"" + escaped + "\"");
  EXPECT_EQ(args.back(), url);
}

// PATH holds just the temporary folder, where the only file is the video, so the search there
// finds no curl. The second upload runs under the same PATH, yet must report the absent video:
// that error takes precedence over the one for curl.
TEST(WindowsUpload, MissingCurlGivesTheSystemText) {
  test::TempDir dir("vidlark-upload");
  const std::string file = path_text(dir / "a.mp4");
  test::write_file(path_from_text(file), "video");
  test::ScopedEnv path("PATH", path_text(dir.path()));
  auto sent = commands::upload_recording(file, "http://127.0.0.1:9/");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "curl 执行失败: " + platform::win::error_text(ERROR_FILE_NOT_FOUND));

  auto missing = commands::upload_recording(path_text(dir / "不存在.mp4"), "http://127.0.0.1:9/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "文件不存在: " + path_text(dir / "不存在.mp4"));
}

TEST(WindowsGif, BothPassesGetTheirArgumentsAndTheTemporaryPalette) {
  test::TempDir dir("vidlark-gif");
  const std::string ffmpeg_dir = path_text(test::fake_ffmpeg_dir());
  test::ScopedEnv path("PATH", ffmpeg_dir + ";C:\\windows\\system32");
  test::ScopedEnv log("VIDLARK_FAKE_FFMPEG_LOG", path_text(dir / "runs.log"));
  const std::string input = path_text(dir / "录屏 输入.mp4");
  const std::string output = path_text(dir / "动图 输出.gif");
  test::write_file(path_from_text(input), "video");

  // The 10 and 480 come back in both filter strings below as fps=10 and scale=480:-1, where -1
  // lets ffmpeg derive the height from the aspect ratio.
  auto made = gif::export_gif(input, output, 10, 480);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, output);
  EXPECT_TRUE(std::filesystem::exists(path_from_text(output)));

  const std::string palette = path_text(platform::temp_dir()) + "\\vidlark-gif-temp\\palette.png";
  const std::string program = ffmpeg_dir + "\\ffmpeg.exe";
  const std::vector<std::vector<std::string>> expected = {
      {program, "-i", input, "-vf", "fps=10,scale=480:-1:flags=lanczos,palettegen", palette},
      {program, "-i", input, "-i", palette, "-lavfi",
       "fps=10,scale=480:-1:flags=lanczos[x];[x][1:v]paletteuse=dither=bayer:bayer_scale=5",
       "-loop", "0", output},
  };
  std::vector<std::vector<std::string>> runs;
  const std::string text = test::read_file(dir / "runs.log");
  size_t start = 0;
  // One line of the log is one run, in the order the runs were made.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::vector<std::string> args;
    std::string line = text.substr(start, end - start);
    size_t a = 0;
    // The byte 0x1F stands between arguments, so spaces in paths do no harm; the last argument has
    // none after it and is added after the loop.
    for (size_t sep; (sep = line.find('\x1f', a)) != std::string::npos; a = sep + 1)
      args.push_back(line.substr(a, sep - a));
    args.push_back(line.substr(a));
    runs.push_back(args);
    start = end + 1;
  }
  // Comparing whole lists also catches a missing, repeated or swapped pass.
  EXPECT_EQ(runs, expected);
  // The temporary folder goes once the GIF is made.
  EXPECT_FALSE(std::filesystem::exists(path_from_text(palette).parent_path()));
}

}  // namespace
}  // namespace vidlark
