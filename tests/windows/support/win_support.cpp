/*
 * Gives the Windows tests their surroundings: folders of their own, environment variables changed
 * for a while, whole-file reading and writing, and the paths of the helper programs. TempDir and
 * ScopedEnv act in the constructor and undo it in the destructor, so a test that returns early
 * still cleans up, in reverse order of declaration. The program paths come from build macros and
 * pass through from_build_path.
 */
#include "support/win_support.h"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/env.h"
#include "platform/windows/wide_text.h"

namespace vidlark::test {

namespace {

// The build passes Unix paths of the build tree; wine maps the root file system to drive Z:.
std::filesystem::path from_build_path(const char* unix_path) {
  std::string p = unix_path;
  // "/build/probe.exe" becomes "Z:\build\probe.exe"; a path that starts with a drive only has its
  // slashes turned.
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p)
    if (c == '/') c = '\\';
  return path_from_text(p);
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  uint64_t tag = 0;
  if (!platform::random_bytes(&tag, sizeof tag)) throw std::runtime_error("no random source");
  // The mask keeps 48 bits, which fill the 12 hex digits. CreateDirectoryW fails on a name already
  // there, so two tests never share a folder.
  path_ = platform::temp_dir() /
          path_from_text(fmt::format("{}.{:012x}", prefix, tag & 0xffffffffffff));
  if (!::CreateDirectoryW(path_.c_str(), nullptr))
    throw std::runtime_error("cannot create " + path_text(path_));
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::operator/(const std::string& utf8_name) const {
  return path_ / path_from_text(utf8_name);
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value)
    : name_(platform::win::widen(name)) {
  wchar_t buffer[32768];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
  // A length of 0 means either an empty or a missing variable; only the error code, reset
  // beforehand, tells them apart. An empty one is kept as an empty string, a missing one leaves
  // old_ unset and is removed again at the end.
  if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buffer, n);
  if (value) {
    ::SetEnvironmentVariableW(name_.c_str(), platform::win::widen(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(name_.c_str(), nullptr);
  }
}

ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path child_probe() {
  return from_build_path(VIDLARK_CHILD_PROBE);
}

std::filesystem::path screen_probe() {
  return from_build_path(VIDLARK_SCREEN_PROBE);
}

std::filesystem::path fake_curl_dir() {
  return from_build_path(VIDLARK_FAKE_CURL_DIR);
}

std::filesystem::path fake_ffmpeg_dir() {
  return from_build_path(VIDLARK_FAKE_FFMPEG_DIR);
}

}  // namespace vidlark::test
