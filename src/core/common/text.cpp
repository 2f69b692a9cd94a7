#include "core/common/text.h"

namespace vidlark {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

// Replaces each maximal invalid subpart with one U+FFFD, the same way browsers decode.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      const auto b = static_cast<unsigned char>(s[j]);
      const unsigned char l = got == 0 ? lo : 0x80;
      const unsigned char h = got == 0 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  // On Linux a path is bytes; on Windows u8string() converts from UTF-16 and cannot fail
  // except for lone surrogates, which the lossy pass covers on the narrow side.
  const auto u8 = path.u8string();
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

}  // namespace vidlark
