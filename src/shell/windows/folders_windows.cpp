// The per-user application folders of Windows: roaming settings and data under %APPDATA%, the
// machine-local rest under %LOCALAPPDATA%.
#include "common/text.h"
#include "platform/env.h"
#include "shell/scopes.h"

namespace vidlark::shell {

namespace {
// The environment's text is UTF-8; the narrow path constructor would read it in the code page.
std::filesystem::path base(const char* var, const char* under_profile) {
  if (auto v = platform::env_var(var); v && !v->empty()) return path_from_text(*v);
  auto profile = platform::env_var("USERPROFILE");
  return path_from_text(profile && !profile->empty() ? *profile : "C:\\") / under_profile;
}
}  // namespace

AppFolders app_folders(const std::string& identifier) {
  AppFolders f;
  const auto roaming = base("APPDATA", "AppData\\Roaming") / path_from_text(identifier);
  const auto local = base("LOCALAPPDATA", "AppData\\Local") / path_from_text(identifier);
  f.config = roaming;
  f.data = roaming;
  f.local_data = local;
  f.cache = local;
  f.log = local / "logs";
  return f;
}

}  // namespace vidlark::shell
