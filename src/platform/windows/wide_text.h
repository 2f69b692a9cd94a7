#pragma once
// UTF-8 inside the program, UTF-16 at every Win32 call. What one side cannot represent (invalid
// UTF-8, a lone surrogate) becomes U+FFFD on the other.

#include <windows.h>

#include <string>
#include <string_view>

namespace vidlark::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// True when the UTF-16 text holds no lone surrogate, so that it converts to UTF-8 unchanged.
bool is_valid_utf16(std::wstring_view utf16);

// The system's message for an error code, without the trailing line break.
std::string error_text(DWORD code);
inline std::string last_error_text() {
  return error_text(::GetLastError());
}

}  // namespace vidlark::platform::win
