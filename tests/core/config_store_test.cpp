#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/common/log.h"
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
  TempDir dir_{"vidlark-config"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  ScopedEnv home_{"HOME", "/home/user1"};
  std::filesystem::path file_ = dir_.path() / "vidlark" / "config.json";
};

TEST_F(ConfigStore, PathsFollowTheEnvironment) {
  EXPECT_EQ(config_path(), file_);
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(config_path(), "/home/user1/.config/vidlark/config.json");
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(config_path(), "./vidlark/config.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config_path(), "/home/user1/.config/vidlark/config.json");
  }
  EXPECT_EQ(default_config().output_dir, "/home/user1/Desktop/影雀");
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(default_config().output_dir, "影雀");
}

TEST_F(ConfigStore, FirstStartWritesTheDefaults) {
  AppState state;
  log::Capture logs;
  load_config(state);
  EXPECT_EQ(read_file(file_), config_to_pretty_json(default_config()));
  EXPECT_EQ(state.snapshot(), default_config());
  EXPECT_FALSE(logs.contains_message("配置已加载"));
}

TEST_F(ConfigStore, UnreadableFilesAreReplacedByTheDefaults) {
  const std::string valid = config_to_pretty_json(default_config());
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
  text.insert(1, "\n  \"future_key\": [1, {\"x\": true}],");
  std::filesystem::create_directories(file_.parent_path());
  write_file(file_, text);

  AppState state;
  log::Capture logs;
  load_config(state);
  EXPECT_EQ(state.snapshot(), stored);
  EXPECT_EQ(read_file(file_), text);
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::config", "配置已加载"));

  save_config_file(state, state.snapshot());
  EXPECT_EQ(read_file(file_), config_to_pretty_json(stored));
}

TEST_F(ConfigStore, SaveWritesTheFileAndReplacesTheRecord) {
  AppState state;
  RecordConfig next = default_config();
  next.output_dir = "";
  next.scheduled_start = "09:00";
  log::Capture logs;
  save_config_file(state, next);
  const std::string first = read_file(file_);
  EXPECT_EQ(first, config_to_pretty_json(next));
  EXPECT_EQ(config_snapshot(state), next);
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::config", "配置已保存"));

  save_config_file(state, next);
  EXPECT_EQ(read_file(file_), first);
  // Nothing but the file itself is left in the folder (no temporary files).
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file_.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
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
    save_config_file(state, next);
    EXPECT_EQ(state.snapshot().fps, 15u);
  }

  // A file its user made read-only keeps its content.
  AppState state;
  load_config(state);
  const std::string before = read_file(file_);
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  RecordConfig next = default_config();
  next.fps = 24;
  save_config_file(state, next);
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(state.snapshot().fps, 24u);
}

}  // namespace
}  // namespace vidlark::config
