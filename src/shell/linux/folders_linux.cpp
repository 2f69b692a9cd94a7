// The XDG base directories for the application's folders.
#include <cstdlib>

#include "platform/env.h"
#include "shell/scopes.h"

namespace vidlark::shell {

namespace {
std::filesystem::path base(const char* var, const char* fallback_under_home) {
  // An empty or relative value counts as unset, so the result then comes from HOME.
  if (auto v = platform::env_var(var); v && !v->empty() && (*v)[0] == '/') return *v;
  auto home = platform::env_var("HOME");
  return std::filesystem::path(home && !home->empty() ? *home : "/") / fallback_under_home;
}
}  // namespace

// Only computes paths: no folder is created here. The identifier must be relative, since joining
// an absolute path would discard the base.
AppFolders app_folders(const std::string& identifier) {
  AppFolders f;
  f.config = base("XDG_CONFIG_HOME", ".config") / identifier;
  f.data = base("XDG_DATA_HOME", ".local/share") / identifier;
  f.local_data = f.data;
  f.cache = base("XDG_CACHE_HOME", ".cache") / identifier;
  // With HOME=/home/u, XDG_DATA_HOME unset and identifier "app": /home/u/.local/share/app/logs.
  f.log = f.data / "logs";
  return f;
}

}  // namespace vidlark::shell
