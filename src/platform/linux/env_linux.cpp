#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "platform/env.h"

namespace vidlark::platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (utf8_lossy(value) != value) return std::nullopt;
  return value;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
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

Result<void> random_bytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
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
