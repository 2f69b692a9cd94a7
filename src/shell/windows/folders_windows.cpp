// The per-user application folders of Windows: roaming settings and data under %APPDATA%, the
// machine-local rest under %LOCALAPPDATA%.
#include "platform/env.h"
#include "shell/scopes.h"

namespace vidlark::shell {

namespace {
std::filesystem::path base(const char* var, const char* under_profile) {
  if (auto v = platform::env_var(var); v && !v->empty()) return std::filesystem::path(*v);
  auto profile = platform::env_var("USERPROFILE");
  return std::filesystem::path(profile && !profile->empty() ? *profile : "C:\\") / under_profile;
}
}  // namespace

AppFolders app_folders(const std::string& identifier) {
  AppFolders f;
  const auto roaming = base("APPDATA", "AppData\\Roaming") / identifier;
  const auto local = base("LOCALAPPDATA", "AppData\\Local") / identifier;
  f.config = roaming;
  f.data = roaming;
  f.local_data = local;
  f.cache = local;
  f.log = local / "logs";
  return f;
}

}  // namespace vidlark::shell
