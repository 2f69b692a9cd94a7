#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vidlark {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for log lines, command lines, events and results.
std::string path_text(const std::filesystem::path& path);

}  // namespace vidlark
