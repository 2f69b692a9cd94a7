/*
 * Converts between UTF-8 and the UTF-16 of Windows calls, and turns system error codes into UTF-8
 * text. widen cleans bad input instead of failing; is_valid_utf16 detects it on the UTF-16 side.
 * error_text passes the system's message through narrow.
 */
#include "platform/windows/wide_text.h"

#include "common/text.h"

namespace vidlark::platform::win {

namespace {

constexpr bool is_high(wchar_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool is_low(wchar_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // MultiByteToWideChar's handling of invalid input differs between systems; cleaning first
  // gives the same U+FFFD everywhere.
  const std::string clean = utf8_lossy(utf8);
  // Measures first; the explicit length means no terminator is counted, so out gets exactly n
  // units.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

bool is_valid_utf16(std::wstring_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // A high unit directly before a low one, such as D83D DE00, is one character, so both are
    // skipped. Any other surrogate is unpaired.
    if (is_high(s[i]) && i + 1 < s.size() && is_low(s[i + 1])) {
      ++i;
    } else if (is_high(s[i]) || is_low(s[i])) {
      return false;
    }
  }
  return true;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  // Without system text, code 5 would give "error 5"; hr_text in wasapi_audio.cpp tests for this
  // prefix.
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

}  // namespace vidlark::platform::win
