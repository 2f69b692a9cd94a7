#include "shell/scopes.h"

#include <fmt/format.h>

#include "common/text.h"
#include "shell/gate.h"

namespace vidlark::shell {

namespace fs = std::filesystem;

std::filesystem::path webview_data_dir(const AppFolders& folders) {
  return folders.local_data / "webview";
}

Result<fs::path> normalise_path(std::string_view path, const AppFolders& folders) {
  const std::string text(path);
  if (text.find('\0') != std::string::npos) return make_error("path holds a NUL character");
  // The text is UTF-8: a path made from it by the narrow constructor would be read in the system's
  // code page on Windows.
  fs::path p = path_from_text(text);
  if (!text.empty() && text[0] == '$') {
    const auto slash = text.find('/');
    const std::string var = text.substr(0, slash);
    const std::string rest = slash == std::string::npos ? "" : text.substr(slash);
    const fs::path* base = nullptr;
    if (var == "$APPCONFIG")
      base = &folders.config;
    else if (var == "$APPDATA")
      base = &folders.data;
    else if (var == "$APPLOCALDATA")
      base = &folders.local_data;
    else if (var == "$APPCACHE")
      base = &folders.cache;
    else if (var == "$APPLOG")
      base = &folders.log;
    if (!base) return make_error(fmt::format("unknown path variable {}", var));
    p = *base;
    p += path_from_text(rest);
  }
  if (!p.is_absolute()) return make_error(fmt::format("path is not absolute: {}", path_text(p)));
  std::error_code ec;
  // Resolves the links of the part that exists and folds ".." textually in the rest, so a link
  // inside an allowed folder that points elsewhere is matched where it points.
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return make_error(fmt::format("cannot resolve {}: {}", path_text(p), ec.message()));
  real = real.lexically_normal();
  if (real.has_filename() == false && real != real.root_path()) real = real.parent_path();
  return real;
}

FsScope::FsScope(const nlohmann::json& scope, AppFolders folders) : folders_(std::move(folders)) {
  auto load = [&](const char* key, std::vector<Pattern>& out) {
    if (!scope.contains(key)) return;
    for (const auto& entry : scope.at(key)) {
      std::string text = entry.at("path").get<std::string>();
      Pattern pattern;
      if (text.size() >= 3 && text.compare(text.size() - 3, 3, "/**") == 0) {
        pattern.below = true;
        text.resize(text.size() - 3);
      }
      auto base = normalise_path(text, folders_);
      if (!base) continue;  // an entry that cannot be resolved admits nothing
      pattern.base = *base;
      out.push_back(std::move(pattern));
    }
  };
  load("allow", allow_);
  load("deny", deny_);
}

bool FsScope::matches(const Pattern& pattern, const fs::path& path) {
  if (!pattern.below) return path == pattern.base;
  auto b = pattern.base.begin();
  auto p = path.begin();
  for (; b != pattern.base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return p != path.end();  // strictly below the folder
}

bool FsScope::allows(std::string_view path) const {
  auto real = normalise_path(path, folders_);
  if (!real) return false;
  for (const auto& d : deny_)
    if (matches(d, *real)) return false;
  for (const auto& a : allow_)
    if (matches(a, *real)) return true;
  return false;
}

OpenerScope::OpenerScope(const nlohmann::json& scope) {
  for (const char* key : {"allow", "deny"}) {
    if (!scope.contains(key)) continue;
    auto& out = key[0] == 'a' ? allow_ : deny_;
    for (const auto& entry : scope.at(key)) out.push_back(entry.at("url").get<std::string>());
  }
}

bool OpenerScope::allows(std::string_view url) const {
  // Control characters and spaces never belong in an address handed to the desktop's handler.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  for (const auto& d : deny_)
    if (glob_match(d, url)) return false;
  for (const auto& a : allow_) {
    // "http://*" needs something after the scheme's slashes.
    if (glob_match(a, url) && url.size() > a.size() - 1) return true;
  }
  return false;
}

}  // namespace vidlark::shell
