/*
 * Loads and saves config.json and keeps it in step with the record held in AppState. At start-up
 * the file's record replaces the one in memory, or the one in memory is written out; a save writes
 * the file first and then replaces the record.
 */
#include "core/config/store.h"

#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vidlark::config {

namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  // Text that the repair would change is not valid UTF-8 and counts as unreadable.
  if (utf8_lossy(text) != text) return std::nullopt;
  return text;
}

// Failures are ignored by both callers, so nothing is reported.
void write_config_file(const std::filesystem::path& path, const RecordConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)platform::replace_file_contents(path, config_to_pretty_json(config));
}

}  // namespace

std::filesystem::path config_path() {
  return platform::app_data_dir() / "vidlark" / "config.json";
}

void load_config(AppState& state) {
  const auto path = config_path();
  // A file that reads but does not parse also falls through to the write below, which replaces it.
  if (auto text = read_text_file(path)) {
    if (auto parsed = parse_config_json(*text)) {
      state.replace(std::move(parsed).value());
      log::info(target::kConfig, "配置已加载");
      return;
    }
  }
  write_config_file(path, config_snapshot(state));
}

RecordConfig config_snapshot(const AppState& state) {
  return state.snapshot();
}

void save_config_file(AppState& state, RecordConfig config) {
  // The write has to come first, since the next line moves `config` away.
  write_config_file(config_path(), config);
  state.replace(std::move(config));
  log::info(target::kConfig, "配置已保存");
}

}  // namespace vidlark::config
