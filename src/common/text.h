#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vidlark {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 as UTF-8 text, each lone surrogate replaced by U+FFFD.
std::string utf16_lossy(std::u16string_view units);

// Appends the code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t code_point);

// Text (UTF-8) as a path; the narrow path constructor would read it in the system's code page.
std::filesystem::path path_from_text(std::string_view text);

// A path as text for log lines, command lines, events and results.
std::string path_text(const std::filesystem::path& path);

}  // namespace vidlark
