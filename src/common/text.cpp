/*
 * Converts text between UTF-8, UTF-16 and filesystem paths, putting U+FFFD in place of what cannot
 * be decoded. utf16_lossy joins surrogate pairs into code points and encodes them through
 * append_utf8. path_text picks its decoder by the width of the platform's path character, so its
 * result is valid UTF-8 for any path.
 */
#include "common/text.h"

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
    // Bounds for the first continuation byte only; later ones take 80 to BF. The narrower bounds
    // rule out overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF
    // (after F4).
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
      // The byte that broke the sequence is not consumed: E2 82 41 gives one U+FFFD for the first
      // two bytes, and the next round reads 41 as "A".
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// Does not check the value: callers must keep surrogates and anything above U+10FFFF out. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // step of i below skips the low half, which would otherwise be replaced as a lone surrogate.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
  // A Windows path is UTF-16 and may hold a lone surrogate, on which u8string() throws.
  if constexpr (sizeof(std::filesystem::path::value_type) == sizeof(char16_t)) {
    const auto& native = path.native();
    return utf16_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  }
  // On Linux a path is bytes.
  const auto u8 = path.u8string();
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

}  // namespace vidlark
