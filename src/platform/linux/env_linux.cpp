/*
 * Finds the per-user folders from environment variables and draws random bytes from the kernel.
 * Folder lookups go from the most specific variable to a fallback; only the runtime folder is also
 * checked on disk and created when needed.
 */
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "platform/env.h"

namespace vidlark::platform {

namespace {
std::string fmt_error(const char* what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}
}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  // A value that the lossy conversion would alter is not valid UTF-8 and counts as unset.
  if (utf8_lossy(value) != value) return std::nullopt;
  return value;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

Result<std::filesystem::path> runtime_dir() {
  struct stat st {};
  // A relative path is ignored, since its meaning would change with the working directory.
  if (auto xdg = env_var("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && (*xdg)[0] == '/' &&
                                             ::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::filesystem::path(*xdg);
  std::filesystem::path cache;
  if (auto x = env_var("XDG_CACHE_HOME"); x && !x->empty() && (*x)[0] == '/')
    cache = *x;
  else if (auto home = env_var("HOME"); home && !home->empty())
    cache = std::filesystem::path(*home) / ".cache";
  else
    return make_error("no runtime folder: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME");
  const std::filesystem::path dir = cache / "vidlark-runtime";
  std::error_code ec;
  // The error is dropped because a missing cache folder makes the mkdir below fail, and that
  // failure is reported.
  std::filesystem::create_directories(cache, ec);
  // An existing entry is no error yet: the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error(fmt_error("cannot create the runtime folder", dir, errno));
  // Ours alone, as a runtime folder must be: no link, our owner, no access for others.
  if (::lstat(dir.c_str(), &st) != 0)
    return make_error(fmt_error("cannot read the runtime folder", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return make_error(fmt_error("the runtime folder is not ours", dir, EPERM));
  // Reached for a folder that already existed with wider access, say 0755, or one whose mode the
  // umask narrowed.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return make_error(fmt_error("cannot make the runtime folder private", dir, errno));
  return dir;
}

std::filesystem::path app_data_dir() {
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = env_var("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".config";
  return ".";
}

std::string default_output_dir() {
  if (auto home = env_var("HOME"); home && !home->empty())
    return path_text(std::filesystem::path(*home) / "Desktop" / "影雀");
  return "影雀";
}

// Fills the whole buffer or fails; a size of 0 succeeds without asking the kernel.
Result<void> random_bytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // moves on by what came and retries on EINTR.
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vidlark::platform
