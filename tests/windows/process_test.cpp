// Child processes of the Windows build: every argument reaches the child's CommandLineToArgvW
// byte for byte, standard input is empty, both output streams are captured whole, the exit code
// comes back, and programs are found on the search path and at ffmpeg's fixed places.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "core/commands/upload.h"
#include "core/encoder/encoder.h"
#include "core/gif/gif.h"
#include "platform/process.h"
#include "platform/windows/child_start.h"
#include "platform/windows/wide_text.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

// Undoes the probe's "echo" output: each NUL closes one string, so "a\0\0" gives {"a", ""} and
// empty arguments keep their place. Bytes after the last NUL are left out of the result but fail
// the test, as a cut-off output would.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::string current;
  for (char c : bytes) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  EXPECT_TRUE(current.empty()) << "output not NUL-terminated";
  return out;
}

TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing two\\\\",
      "C:\\Program Files\\ffmpeg\\",
      "slash before quote\\\"",
      "\\\\server\\share\\",
      "a\\\\\\\"b",
      "& | < > ^ %PATH% !PATH! ( ) ,;=",
      "cmd /C echo pwned & exit 1",
      "中文 参数 影雀",
      "tab\there",
      "-i \"C:\\frames dir\\frame_%06d.bmp\"",
      "😀 emoji",
  };
  // The probe leaves out its own path and the mode word when it echoes, so the output holds args
  // alone and can be compared with it directly.
  std::vector<std::string> argv = {path_text(test::child_probe()), "echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_process(argv);
  ASSERT_TRUE(run) << run.error();
  // 7 is what the probe returns at the end of "echo"; it returns 2 for a mode it does not know, so
  // a mangled first argument shows here as well.
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(split_nul(run->out), args);
  // The probe reads its input to the end before it writes this, so an input left open would hang
  // the run and one with data would give a number above 0.
  EXPECT_EQ(run->err, "stdin 0");
}

TEST(WindowsProcess, ProgramInAFolderWithBlanksAndChinese) {
  test::TempDir dir("vidlark-proc");
  // Blanks and non-ASCII letters in the program's own path, which has to survive the command line
  // just as the arguments do.
  const auto folder = dir / "程序 folder";
  std::filesystem::create_directories(folder);
  const auto copy = folder / "probe copy.exe";
  std::filesystem::copy_file(test::child_probe(), copy);
  auto run = platform::run_process({path_text(copy), "echo", "x y"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 7);
  // The length is given because a plain literal would end at the first NUL: three characters and
  // the terminator make 4.
  EXPECT_EQ(run->out, std::string("x y\0", 4));
}

TEST(WindowsProcess, BothStreamsAreDrainedWhole) {
  // Far beyond a pipe's buffer on both streams at once: a reader of one stream alone would
  // leave the child blocked on the other.
  auto run = platform::run_process({path_text(test::child_probe()), "flood", "3000000"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  // The probe writes chunks of 4096 bytes, and 3000000 is 732 of them and 1728 bytes more, so a
  // lost short last chunk changes the size.
  EXPECT_EQ(run->out.size(), 3000000u);
  EXPECT_EQ(run->err.size(), 3000000u);
  // Each stream carries a letter of its own, so bytes that land in the wrong string are found even
  // when the sizes agree.
  EXPECT_EQ(run->out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(run->err.find_first_not_of('e'), std::string::npos);
}

TEST(WindowsProcess, MissingProgramGivesTheSystemText) {
  test::TempDir dir("vidlark-proc");
  struct Case {
    std::string program;
    DWORD code;
  };
  // A bare name and a full path in a folder that exists: both have to end in the same system
  // error.
  const Case cases[] = {
      {"vidlark-no-such-program", ERROR_FILE_NOT_FOUND},
      {path_text(dir / "missing.exe"), ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    auto run = platform::run_process({c.program, "x"});
    // Stops here on an unexpected success, since error() below is meant for a failed run.
    ASSERT_FALSE(run) << c.program;
    EXPECT_EQ(run.error(), platform::win::error_text(c.code)) << c.program;
    EXPECT_FALSE(run.error().empty());
  }
}

TEST(WindowsProcess, BareNamesAreFoundOnTheSearchPath) {
  const std::string dir = path_text(test::fake_ffmpeg_dir());
  test::ScopedEnv path("PATH", dir + ";C:\\windows\\system32;C:\\windows");
  auto found = platform::find_program("ffmpeg");
  ASSERT_TRUE(found);
  // The name was given without an extension; the result has to carry ".exe" and the folder it was
  // found in.
  EXPECT_EQ(path_text(*found), dir + "\\ffmpeg.exe");
  EXPECT_FALSE(platform::find_program("vidlark-no-such-program"));

  auto run = platform::run_process({"ffmpeg", "-version"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
}

TEST(WindowsProcess, FfmpegFixedPlacesComeFirstAndAFolderCounts) {
  const std::filesystem::path first = L"C:\\ffmpeg\\bin\\ffmpeg.exe";
  const std::filesystem::path second = L"C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe";
  // Has to come before anything is created: the end of this test removes both ffmpeg folders
  // whole, and a real installation would go with them.
  if (std::filesystem::exists(L"C:\\ffmpeg") ||
      std::filesystem::exists(second.parent_path().parent_path()))
    GTEST_SKIP() << "ffmpeg is installed at a fixed place on this system";
  const std::string dir = path_text(test::fake_ffmpeg_dir());
  test::ScopedEnv path("PATH", dir + ";C:\\windows\\system32;C:\\windows");

  // The places are filled from the weakest to the strongest: first only the search path has a
  // match, then the one under Program Files wins over it, then C:\ffmpeg wins over both.
  EXPECT_EQ(encoder::find_ffmpeg(), dir + "\\ffmpeg.exe");
  std::filesystem::create_directories(second);  // a folder with the program's name
  EXPECT_EQ(encoder::find_ffmpeg(), "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe");
  std::filesystem::create_directories(first);
  EXPECT_EQ(encoder::find_ffmpeg(), "C:\\ffmpeg\\bin\\ffmpeg.exe");

  // The checks above are EXPECTs, so a failed one still gets here and the folders do not stay
  // behind for other tests. The error code keeps remove_all from throwing.
  std::error_code ec;
  std::filesystem::remove_all(L"C:\\ffmpeg", ec);
  std::filesystem::remove_all(second.parent_path().parent_path(), ec);
  test::ScopedEnv no_path("PATH", "C:\\windows\\system32");
  EXPECT_EQ(encoder::find_ffmpeg(), std::nullopt);
}

TEST(WindowsProcess, AFolderNamedLikeTheProgramDoesNotHideItFurtherOn) {
  test::TempDir dir("vidlark-proc");
  const auto decoy = dir / "decoy";
  // A folder, not a file, named exactly as the program; it stands first on the path, so a search
  // that only asks whether the name exists would stop at it.
  std::filesystem::create_directories(decoy / "ffmpeg.exe");
  const std::string real = path_text(test::fake_ffmpeg_dir());
  test::ScopedEnv path("PATH", path_text(decoy) + ";" + real + ";C:\\windows\\system32");

  auto found = platform::find_program("ffmpeg");
  ASSERT_TRUE(found);
  EXPECT_EQ(path_text(*found), real + "\\ffmpeg.exe");
  if (!std::filesystem::exists(L"C:\\ffmpeg") &&
      !std::filesystem::exists(L"C:\\Program Files\\ffmpeg")) {
    // Checked only without an ffmpeg at a fixed place, because such a place comes before the
    // search path.
    EXPECT_EQ(encoder::find_ffmpeg(), real + "\\ffmpeg.exe");
  }
  // Starting by bare name has to pass over the folder too, not just find_program.
  auto run = platform::run_process({"ffmpeg", "-version"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);

  // Only the folder on the search path: nothing to run.
  test::ScopedEnv only_decoy("PATH", path_text(decoy) + ";C:\\windows\\system32");
  EXPECT_FALSE(platform::find_program("ffmpeg"));
  auto missing = platform::run_process({"ffmpeg", "-version"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), platform::win::error_text(ERROR_FILE_NOT_FOUND));
}

// The creation flags of every child, as the program asked for them.
std::vector<DWORD> g_flags;
// Notes the flags and hands every argument on unchanged to the real CreateProcessW, so the
// children really run and their results can be checked as well.
BOOL WINAPI recording_create_process(LPCWSTR program, LPWSTR line, LPSECURITY_ATTRIBUTES pa,
                                     LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags,
                                     LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                                     LPPROCESS_INFORMATION pi) {
  g_flags.push_back(flags);
  return ::CreateProcessW(program, line, pa, ta, inherit, flags, env, dir, si, pi);
}

TEST(WindowsProcess, NoChildGetsAConsoleWindow) {
  // A console program started from a program of the Windows subsystem gets a console window of
  // its own unless it is asked for none; wine shows no such window, so the request is checked.
  test::TempDir dir("vidlark-proc");
  test::ScopedEnv path("PATH", path_text(test::fake_ffmpeg_dir()) + ";" +
                                   path_text(test::fake_curl_dir()) + ";C:\\windows\\system32");
  // A temporary folder of its own: the GIF's working folder is there, and other tests use theirs.
  test::ScopedEnv tmp("TMP", path_text(dir.path()));
  test::ScopedEnv temp("TEMP", path_text(dir.path()));
  const auto video = dir / "影片.mp4";
  test::write_file(video, "frames 3");
  g_flags.clear();
  const auto previous = platform::win::set_create_process(&recording_create_process);
  struct Run {
    const char* what;
    std::function<bool()> run;
    // The exact number of children expected. Without it a run that recorded no flags would pass,
    // as the loop over them would have nothing to check.
    size_t children;
  };
  const Run runs[] = {
      {"run_process",
       [] {
         return platform::run_process({path_text(test::child_probe()), "echo"}).ok();
       },
       1},
      {"export_gif",
       [&] { return gif::export_gif(path_text(video), path_text(dir / "动图.gif"), 15, 480).ok(); },
       2},
      {"upload",
       [&] { return commands::upload_recording(path_text(video), "http://127.0.0.1:9/up").ok(); },
       1},
  };
  for (const auto& r : runs) {
    g_flags.clear();
    EXPECT_TRUE(r.run()) << r.what;
    ASSERT_EQ(g_flags.size(), r.children) << r.what;
    // Tests the one bit, so a child may be started with other creation flags besides.
    for (DWORD flags : g_flags) EXPECT_TRUE(flags & CREATE_NO_WINDOW) << r.what;
  }
  platform::win::set_create_process(previous);
}

}  // namespace
}  // namespace vidlark
