// Where the Windows build keeps its settings and puts its videos, worked out from APPDATA and
// USERPROFILE as they are set, empty, unset or not valid Unicode, and the settings file written
// and read back through the Win32 file calls.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.h"
#include "core/config/config.h"
#include "core/config/store.h"
#include "platform/env.h"
#include "shell/scopes.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

// A value that no UTF-8 text can stand for: a lone high surrogate.
const std::string kLoneSurrogate = "<lone surrogate>";

// Puts a value into an environment variable for the life of the object, including one that UTF-8
// text cannot carry. The marker string first goes in as ordinary text through scoped_, then the
// constructor body overwrites it with the raw UTF-16 value. There is no destructor here, so
// putting the variable back is left to scoped_.
class ScopedRawEnv {
 public:
  ScopedRawEnv(const std::string& name, const std::optional<std::string>& value)
      : scoped_(name, value) {
    // An empty optional compares unequal to the marker, so the unset cases skip this branch.
    if (value == kLoneSurrogate) {
      // Widening char by char is right only for ASCII names, such as APPDATA and USERPROFILE.
      const std::wstring wide(name.begin(), name.end());
      const wchar_t bad[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xD800), L'\0'};
      ::SetEnvironmentVariableW(wide.c_str(), bad);
    }
  }

 private:
  test::ScopedEnv scoped_;
};

// In value, nullopt means the variable is unset and "" means it is set but empty; the two give
// different paths below. expected is UTF-8 text.
struct PathCase {
  const char* what;
  std::optional<std::string> value;
  std::string expected;
};

TEST(WindowsPaths, ConfigFileFollowsAppdata) {
  // An empty APPDATA is still used as the base and leaves a bare relative path, while an unset one
  // falls back to ".\". Text that is not valid Unicode counts as unset.
  const PathCase cases[] = {
      {"set", "C:\\Users\\user1\\AppData\\Roaming",
       "C:\\Users\\user1\\AppData\\Roaming\\vidlark\\config.json"},
      {"set, Chinese and blanks", "D:\\用户 数据\\漫游",
       "D:\\用户 数据\\漫游\\vidlark\\config.json"},
      {"empty", "", "vidlark\\config.json"},
      {"unset", std::nullopt, ".\\vidlark\\config.json"},
      {"not Unicode", kLoneSurrogate, ".\\vidlark\\config.json"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's value is undone before the next is set.
    ScopedRawEnv env("APPDATA", c.value);
    EXPECT_EQ(path_text(config::config_path()), c.expected) << c.what;
  }
}

TEST(WindowsPaths, DefaultOutputFolderFollowsUserprofile) {
  // An empty USERPROFILE keeps the Desktop part and yields a path from the drive's root; an unset
  // one drops Desktop and leaves the bare folder name.
  const PathCase cases[] = {
      {"set", "C:\\Users\\user1", "C:\\Users\\user1\\Desktop\\影雀"},
      {"set, Chinese", "C:\\Users\\小明", "C:\\Users\\小明\\Desktop\\影雀"},
      {"empty", "", "\\Desktop\\影雀"},
      {"unset", std::nullopt, "影雀"},
      {"not Unicode", kLoneSurrogate, "影雀"},
  };
  for (const auto& c : cases) {
    ScopedRawEnv env("USERPROFILE", c.value);
    EXPECT_EQ(config::default_config().output_dir, c.expected) << c.what;
    EXPECT_EQ(platform::default_output_dir(), c.expected) << c.what;
  }
}

TEST(WindowsPaths, EnvironmentTextIsUtf8AndUnsetIsNone) {
  // The quotes and %PATH% must come back literally, with no expansion.
  test::ScopedEnv set("VIDLARK_PROBE", "影雀 \"x\" %PATH%");
  EXPECT_EQ(platform::env_var("VIDLARK_PROBE"), "影雀 \"x\" %PATH%");
  test::ScopedEnv unset("VIDLARK_PROBE_UNSET", std::nullopt);
  EXPECT_EQ(platform::env_var("VIDLARK_PROBE_UNSET"), std::nullopt);
  test::ScopedEnv empty("VIDLARK_PROBE_EMPTY", "");
  EXPECT_EQ(platform::env_var("VIDLARK_PROBE_EMPTY"), "");
}

TEST(WindowsPaths, PathTextReplacesLoneSurrogates) {
  // 0xDC00 has no high surrogate before it, so it becomes U+FFFD, bytes EF BF BD. 0xD83D 0xDE00 is
  // a valid pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, bytes F0 9F 98 80.
  const wchar_t raw[] = {L'a',  static_cast<wchar_t>(0xDC00), L'\\',
                         L'影', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00),
                         L'\0'};
  EXPECT_EQ(path_text(std::filesystem::path(raw)), "a\xEF\xBF\xBD\\影\xF0\x9F\x98\x80");
}

TEST(WindowsPaths, SettingsSurviveSaveAndLoad) {
  test::TempDir dir("vidlark-paths");
  const std::filesystem::path appdata = dir / "应用 数据";
  // Both variables must be set before load_config: APPDATA decides where the file goes,
  // USERPROFILE the default output folder written into it.
  test::ScopedEnv env("APPDATA", path_text(appdata));
  test::ScopedEnv profile("USERPROFILE", "C:\\Users\\小明");
  const std::filesystem::path file = appdata / "vidlark" / "config.json";

  // First start: no file, so the folder and the defaults are written.
  config::AppState first;
  config::load_config(first);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(test::read_file(file), config::config_to_pretty_json(config::default_config()));
  // JSON doubles each backslash and the C++ literal doubles it again, so four here are two in the
  // file and one in the path.
  EXPECT_NE(test::read_file(file).find("\"C:\\\\Users\\\\小明\\\\Desktop\\\\影雀\""),
            std::string::npos);

  config::RecordConfig changed = config::config_snapshot(first);
  // Values that break careless escaping: quotes, a trailing backslash before the closing quote, a
  // negative coordinate and a line break.
  changed.output_dir = "E:\\录像 \"新\"\\";
  changed.fps = 60;
  changed.capture_region = config::CaptureRegion{-20, 10, 1280, 720};
  changed.watermark_text = "line\nbreak";
  config::save_config_file(first, changed);

  // A fresh state, so the values compared below can only have come from the file.
  config::AppState second;
  config::load_config(second);
  const config::RecordConfig loaded = config::config_snapshot(second);
  EXPECT_EQ(config::config_to_pretty_json(loaded), config::config_to_pretty_json(changed));
  EXPECT_EQ(loaded.output_dir, "E:\\录像 \"新\"\\");

  // A read-only file keeps its content; the record in memory is replaced all the same.
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  config::RecordConfig third = changed;
  third.fps = 15;
  config::save_config_file(second, third);
  EXPECT_EQ(config::config_snapshot(second).fps, 15u);
  EXPECT_EQ(test::read_file(file), config::config_to_pretty_json(changed));
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(WindowsPaths, ApplicationFoldersAndScopedPathsKeepTheirNames) {
  // Text is UTF-8 inside the program; a path built from it by the narrow constructor reads each
  // byte as a character of its own ("漫游" would become "æ¼«æ¸¸").
  test::TempDir dir("vidlark-paths");
  const std::filesystem::path roaming = dir / "漫游 数据";
  const std::filesystem::path local = dir / "本地";
  const std::string id = "com.qorvath.vidlark";
  {
    test::ScopedEnv appdata("APPDATA", path_text(roaming));
    test::ScopedEnv localdata("LOCALAPPDATA", path_text(local));
    const shell::AppFolders f = shell::app_folders(id);
    // Comparing native() checks the UTF-16 itself, so a wrong conversion cannot be hidden by
    // converting back the same way.
    EXPECT_EQ(f.config.native(), (roaming / id).native());
    EXPECT_EQ(f.cache.native(), (local / id).native());
    EXPECT_EQ(f.log.native(), (local / id / "logs").native());

    struct Case {
      std::string text;
      std::filesystem::path expected;
    };
    const Case cases[] = {
        {"$APPDATA/录像/设置.json",
         roaming / id / path_from_text("录像") / path_from_text("设置.json")},
        {"$APPLOG", local / id / "logs"},
        {path_text(dir / "影雀" / "a.txt"), dir / "影雀" / "a.txt"},
    };
    for (const auto& c : cases) {
      auto real = shell::normalise_path(c.text, f);
      ASSERT_TRUE(real) << c.text << ": " << real.error();
      EXPECT_EQ(real->native(), c.expected.lexically_normal().native()) << c.text;
    }
  }
  test::ScopedEnv no_appdata("APPDATA", std::nullopt);
  test::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv profile("USERPROFILE", "C:\\Users\\小明");
  // With APPDATA unset the folder is built from USERPROFILE, unlike config_path(), which falls
  // back to the current folder.
  EXPECT_EQ(path_text(shell::app_folders(id).config),
            "C:\\Users\\小明\\AppData\\Roaming\\com.qorvath.vidlark");
}

}  // namespace
}  // namespace vidlark
