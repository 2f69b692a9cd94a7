#pragma once
// Helpers for the tests of the Windows build. Environment changes go through the Win32
// environment block, which is what the program reads and what children inherit.

#include <filesystem>
#include <optional>
#include <string>

namespace vidlark::test {

// A fresh folder under the system temporary folder (its name may hold any UTF-8 text), removed
// with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vidlark-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& utf8_name) const;

 private:
  std::filesystem::path path_;
};

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

std::filesystem::path child_probe();
std::filesystem::path screen_probe();
std::filesystem::path fake_ffmpeg_dir();
std::filesystem::path fake_curl_dir();

}  // namespace vidlark::test
