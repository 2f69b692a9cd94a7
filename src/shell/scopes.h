#pragma once
// What the file-system and opener plugins may touch, beyond the command gate: every path is
// normalised (".." folded, links followed) before it is matched, so a path that merely names an
// allowed folder cannot lead out of it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vidlark::shell {

// The per-user application folders that the scope variables name, all absolute.
struct AppFolders {
  std::filesystem::path config;      // $APPCONFIG
  std::filesystem::path data;        // $APPDATA
  std::filesystem::path local_data;  // $APPLOCALDATA
  std::filesystem::path cache;       // $APPCACHE
  std::filesystem::path log;         // $APPLOG
};

// This system's folders for the identifier (XDG base directories on Linux).
AppFolders app_folders(const std::string& identifier);

// The folder where the web view keeps its website data (cookies, storage, caches); the file-system
// scope denies it to the page.
std::filesystem::path webview_data_dir(const AppFolders& folders);
// Its caches (HSTS store, cache storage), denied to the page as well.
std::filesystem::path webview_cache_dir(const AppFolders& folders);

// A path with its variables expanded, ".." and "." folded and every symbolic link on it resolved,
// the last component's included, even when its target does not exist. Fails for a relative path
// or an unknown variable.
Result<std::filesystem::path> normalise_path(std::string_view path, const AppFolders& folders);

class FsScope {
 public:
  // `scope` is {"allow": [{"path": ...}], "deny": [{"path": ...}]}.
  FsScope(const nlohmann::json& scope, AppFolders folders);

  // Admitted when the normalised path matches an allow entry and no deny entry. A pattern ending
  // in "/**" matches its folder and everything below it; any other pattern matches that path only.
  bool allows(std::string_view path) const;
  // The path as `allows` matched it.
  Result<std::filesystem::path> resolve(std::string_view path) const {
    return normalise_path(path, folders_);
  }

 private:
  struct Pattern {
    std::filesystem::path base;
    bool below = false;
  };
  static bool matches(const Pattern& pattern, const std::filesystem::path& path);
  AppFolders folders_;
  std::vector<Pattern> allow_;
  std::vector<Pattern> deny_;
};

class OpenerScope {
 public:
  // `scope` is {"allow": [{"url": "https://*"}, ...], "deny": [...]}.
  explicit OpenerScope(const nlohmann::json& scope);
  bool allows(std::string_view url) const;

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

}  // namespace vidlark::shell
