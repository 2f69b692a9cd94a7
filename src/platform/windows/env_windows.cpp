/*
 * Answers questions about the environment: variables, the temporary, data and output folders, and
 * random bytes. Variables are read through valid_wide_env, which treats ill-formed UTF-16 like an
 * unset variable, so env_var gives none and the folder functions use their fallback paths. Nothing
 * is cached; each call asks the system again.
 */
#include <windows.h>

#include <bcrypt.h>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/env.h"
#include "platform/windows/wide_text.h"

namespace vidlark::platform {

namespace {

// The raw UTF-16 value; none when unset.
std::optional<std::wstring> wide_env(const wchar_t* name) {
  std::wstring value(256, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    // The result is the length without the terminator when the value fits, but the size including
    // it when it does not. A value of 300 characters first gives 301, the buffer grows to 301, and
    // the next pass gives 300. The loop also covers a value that grows between two calls.
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // Zero stands for both unset and empty; the error code, cleared before the call, tells them
    // apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

std::optional<std::wstring> valid_wide_env(const wchar_t* name) {
  auto value = wide_env(name);
  if (!value || !win::is_valid_utf16(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  auto value = valid_wide_env(win::widen(name).c_str());
  if (!value) return std::nullopt;
  return win::narrow(*value);
}

Result<std::filesystem::path> runtime_dir() {
  return temp_dir();
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring dir(buffer, n);
  // GetTempPathW ends the folder with a separator; without it the joins read better in logs.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return std::filesystem::path(dir);
}

std::filesystem::path app_data_dir() {
  // An empty value is kept: the file then lies at vidlark\config.json, relative.
  if (auto appdata = valid_wide_env(L"APPDATA")) return std::filesystem::path(*appdata);
  return std::filesystem::path(L".");
}

std::string default_output_dir() {
  if (auto profile = valid_wide_env(L"USERPROFILE"))
    return win::narrow(*profile) + "\\Desktop\\影雀";
  return "影雀";
}

Result<void> random_bytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // The count is 32 bits wide, so 600 MiB goes as 256, 256 and 88 MiB.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)
      return make_error(fmt::format("BCryptGenRandom: 0x{:08x}", static_cast<uint32_t>(status)));
    p += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace vidlark::platform
