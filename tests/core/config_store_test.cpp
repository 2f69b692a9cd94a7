/*
 * Checks where the settings file lives, what happens when it is loaded in good, broken or absent
 * form, and how saving treats the file and the record in memory. The fixture points
 * XDG_CONFIG_HOME into a temporary folder and HOME at a fixed path, so both the file's place and
 * the default output folder are known. Most tests load or save through an AppState, then compare
 * its snapshot with the bytes on disk. The log line for a loaded configuration tells a file that
 * was accepted from one that was replaced by the defaults.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "core/config/store.h"
#include "support/temp_dir.h"

namespace vidlark::config {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

class ConfigStore : public ::testing::Test {
 protected:
  // Declared before xdg_ and file_, which are both built from its path.
  TempDir dir_{"vidlark-config"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  // Needed for exact comparisons, because the default output folder is derived from HOME.
  ScopedEnv home_{"HOME", "/home/user1"};
  // Where config_path() is expected to point. Neither the file nor its folder exists at the start
  // of a test.
  std::filesystem::path file_ = dir_.path() / "vidlark" / "config.json";
};

TEST_F(ConfigStore, PathsFollowTheEnvironment) {
  EXPECT_EQ(config_path(), file_);
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(config_path(), "/home/user1/.config/vidlark/config.json");
    // With both variables of no use, the path falls back to the current folder, and without the
    // .config part.
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(config_path(), "./vidlark/config.json");
  }
  {
    // An empty variable counts as unset; taken literally, it would give the path
    // /vidlark/config.json.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config_path(), "/home/user1/.config/vidlark/config.json");
  }
  EXPECT_EQ(default_config().output_dir, "/home/user1/Desktop/影雀");
  // Without HOME the default is the bare folder name, a relative path with no Desktop part.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(default_config().output_dir, "影雀");
}

TEST_F(ConfigStore, FirstStartWritesTheDefaults) {
  AppState state;
  log::Capture logs;
  load_config(state);
  EXPECT_EQ(read_file(file_), config_to_pretty_json(default_config()));
  EXPECT_EQ(state.snapshot(), default_config());
  // The message belongs to a file that was read, so a first start must not log it even though the
  // defaults are now on disk.
  EXPECT_FALSE(logs.contains_message("配置已加载"));
}

TEST_F(ConfigStore, UnreadableFilesAreReplacedByTheDefaults) {
  const std::string valid = config_to_pretty_json(default_config());
  // The variants are cut from the valid text so that each has one defect. The first "30" is the
  // value of fps. The first "影雀" is the watermark text, and the 6 skipped bytes are its two
  // characters of three bytes each.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"syntax error", "{\"fps\": }"},
      {"missing field", "{\"fps\": 30}"},
      {"wrong type",
       valid.substr(0, valid.find("30")) + "\"30\"" + valid.substr(valid.find("30") + 2)},
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"text after the brace", valid + "x"},
      {"not UTF-8",
       valid.substr(0, valid.find("影雀")) + "\xFF" + valid.substr(valid.find("影雀") + 6)},
  };
  for (const auto& [name, text] : cases) {
    std::filesystem::create_directories(file_.parent_path());
    // Overwrites the defaults that the previous case put back, so each case starts from its own
    // broken text.
    write_file(file_, text);
    RecordConfig initial = default_config();
    AppState state(initial);
    log::Capture logs;
    load_config(state);
    EXPECT_EQ(read_file(file_), valid) << name;
    EXPECT_EQ(state.snapshot(), initial) << name;
    EXPECT_FALSE(logs.contains_message("配置已加载")) << name;
  }
}

TEST_F(ConfigStore, ValidFileWithExtraKeysIsLoadedAndLeftAlone) {
  RecordConfig stored = default_config();
  stored.fps = 60;
  stored.capture_region = CaptureRegion{1, 2, 3, 4};
  std::string text = config_to_pretty_json(stored);
  // Position 1 is right after the opening brace, so the new key comes first and its trailing comma
  // leads on to fps.
  text.insert(1, "\n  \"future_key\": [1, {\"x\": true}],");
  std::filesystem::create_directories(file_.parent_path());
  write_file(file_, text);

  AppState state;
  log::Capture logs;
  load_config(state);
  EXPECT_EQ(state.snapshot(), stored);
  // Loading a valid file must not rewrite it, or keys this program does not know would be lost
  // just by starting it.
  EXPECT_EQ(read_file(file_), text);
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::config", "配置已加载"));

  // Saving writes the known fields and nothing else, so the extra key is gone from here on.
  save_config_file(state, state.snapshot());
  EXPECT_EQ(read_file(file_), config_to_pretty_json(stored));
}

TEST_F(ConfigStore, SaveWritesTheFileAndReplacesTheRecord) {
  AppState state;
  RecordConfig next = default_config();
  // An empty folder name is a value like any other and is stored as it is, not replaced by the
  // default.
  next.output_dir = "";
  next.scheduled_start = "09:00";
  log::Capture logs;
  save_config_file(state, next);
  const std::string first = read_file(file_);
  EXPECT_EQ(first, config_to_pretty_json(next));
  EXPECT_EQ(config_snapshot(state), next);
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::config", "配置已保存"));

  // A second save of the same record has to give the same bytes, with nothing appended or left
  // over.
  save_config_file(state, next);
  EXPECT_EQ(read_file(file_), first);
  // Nothing but the file itself is left in the folder (no temporary files).
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file_.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

// A folder name from the system is bytes; the file must stay UTF-8, or the next start would find
// it unreadable and put the defaults over every setting.
TEST_F(ConfigStore, FolderThatIsNotUtf8IsSavedAsTextAndTheOtherSettingsSurvive) {
  RecordConfig other;  // every field away from its default
  other.fps = 60;
  other.bitrate_kbps = 8000;
  other.codec = "h265";
  other.capture_mode = "fullscreen";
  other.capture_region = CaptureRegion{-10, 20, 1280, 720};
  other.monitor_id = 1;
  other.resolution = "4k";
  other.record_system_audio = false;
  other.record_microphone = true;
  other.record_webcam = true;
  other.webcam_pip = true;
  other.pip_position = "top-left";
  other.pip_size = 0.35f;
  other.enable_annotation = false;
  other.enable_watermark = true;
  other.watermark_text = "水印 \"x\"";
  other.output_format = "mkv";
  other.max_duration_min = 0;
  other.segment_interval_min = 1;
  other.scheduled_start = "09:00";
  other.scheduled_end = "17:30";
  other.hotkey_start = "Alt+F9";
  other.hotkey_stop = "Alt+F10";
  other.hotkey_pause = "Alt+F11";

  // U+FFFD in UTF-8. The number expected depends on how the sequence breaks: FF and FE can never
  // start a character and give one each, while E5 BD is the proper start of a three-byte character
  // and gives one for both bytes together.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/\xFF\xFEvideos", "/home/u/" + fffd + fffd + "videos"},
      {"/home/u/\xE5\xBD", "/home/u/" + fffd},                // cut inside a character
      {"/home/u/\xC0\xAFx", "/home/u/" + fffd + fffd + "x"},  // overlong "/"
      {"/home/u/\xED\xA0\x80/影雀", "/home/u/" + fffd + fffd + fffd + "/影雀"},  // surrogate
  };
  for (const auto& [raw, text] : cases) {
    // Uses the cleaned text, since the raw name is not valid UTF-8 and would garble the test
    // output.
    SCOPED_TRACE(text);
    RecordConfig saved = other;
    saved.output_dir = raw;
    AppState state;
    save_config_file(state, saved);

    // A new state does the loading, so the values can have come from nowhere but the file.
    AppState next;
    log::Capture logs;
    load_config(next);
    EXPECT_TRUE(logs.contains_message("配置已加载"));
    RecordConfig expected = other;
    expected.output_dir = text;
    EXPECT_EQ(next.snapshot(), expected) << read_file(file_);
  }
}

// Settings kept elsewhere (a dotfiles folder) and linked into place stay linked.
TEST_F(ConfigStore, LinkedFileIsReadAndWrittenThroughTheLink) {
  const std::filesystem::path kept = dir_ / "dotfiles" / "vidlark.json";
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::create_directories(file_.parent_path());
  RecordConfig stored = default_config();
  stored.fps = 15;
  write_file(kept, config_to_pretty_json(stored));
  // A relative target is resolved from the folder that holds the link, so ../dotfiles leads from
  // vidlark to its sibling folder.
  std::filesystem::create_symlink("../dotfiles/vidlark.json", file_);

  AppState state;
  load_config(state);
  EXPECT_EQ(state.snapshot(), stored);
  RecordConfig next = stored;
  next.segment_interval_min = 1;
  save_config_file(state, next);

  // Saving by renaming a new file over the path would turn the link into a regular file and leave
  // the linked one outdated. These checks rule that out.
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(std::filesystem::read_symlink(file_), "../dotfiles/vidlark.json");
  EXPECT_EQ(read_file(kept), config_to_pretty_json(next));
}

TEST_F(ConfigStore, UnwritablePlacesAreIgnoredButTheRecordIsReplaced) {
  // A folder that cannot be created: its parent is a regular file.
  write_file(dir_ / "blocker", "x");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir_.path() / "blocker").c_str());
    AppState state;
    load_config(state);  // no crash, no exception
    RecordConfig next = default_config();
    next.fps = 15;
    // The save cannot reach the disk, yet the record in memory must change, so that the running
    // program uses the new settings.
    save_config_file(state, next);
    EXPECT_EQ(state.snapshot().fps, 15u);
  }

  // A file its user made read-only keeps its content.
  AppState state;
  // The outer environment applies again here, so this load creates the file with the defaults that
  // the next step makes read-only.
  load_config(state);
  const std::string before = read_file(file_);
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  RecordConfig next = default_config();
  next.fps = 24;
  save_config_file(state, next);
  // The folder is still writable, so a save that replaced the file instead of writing into it
  // could get past the file's mode. The unchanged content shows that this does not happen.
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(state.snapshot().fps, 24u);
}

}  // namespace
}  // namespace vidlark::config
