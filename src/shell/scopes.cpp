#include "shell/scopes.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "shell/gate.h"

namespace vidlark::shell {

namespace fs = std::filesystem;

std::filesystem::path webview_data_dir(const AppFolders& folders) {
  return folders.local_data / "webview";
}

std::filesystem::path webview_cache_dir(const AppFolders& folders) {
  return folders.cache / "webview";
}

namespace {

// Every link on the way is followed, the last component's too, whether its target exists or not:
// a dangling link must be matched where writing through it would create the file. ".." is folded
// after the links before it are resolved, as the system does.
Result<fs::path> resolve_links(const fs::path& absolute) {
  const fs::path relative = absolute.relative_path();
  std::vector<fs::path> pending(relative.begin(), relative.end());
  std::reverse(pending.begin(), pending.end());
  fs::path real = absolute.root_path();
  int hops = 0;
  bool exists = true;  // below a missing folder nothing can be a link
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      real = real.parent_path();
      continue;
    }
    fs::path next = real / part;
    std::error_code ec;
    const fs::file_status st = exists ? fs::symlink_status(next, ec) : fs::file_status{};
    if (exists && ec && st.type() != fs::file_type::not_found) return make_error(ec.message());
    if (!exists || st.type() == fs::file_type::not_found) {
      exists = false;
      real = std::move(next);
      continue;
    }
    if (st.type() != fs::file_type::symlink) {
      real = std::move(next);
      continue;
    }
    if (++hops > 40) return make_error("too many levels of symbolic links");
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return make_error(ec.message());
    if (target.is_absolute()) real = target.root_path();
    const fs::path rel = target.relative_path();
    std::vector<fs::path> parts(rel.begin(), rel.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
  }
  return real;
}

}  // namespace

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
  auto real = resolve_links(p);
  if (!real) return make_error(fmt::format("cannot resolve {}: {}", path_text(p), real.error()));
  return *real;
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
  // "**" matches any depth, none included: a denied folder/** refuses the folder itself too.
  auto b = pattern.base.begin();
  auto p = path.begin();
  for (; b != pattern.base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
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
