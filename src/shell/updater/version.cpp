/*
 * Turns release version text into a comparable Version and orders two of them. parse_version peels
 * the text from its outer parts inward: a leading v, the build part after a plus, the pre-release
 * part after the first dash, then the three core numbers. Any malformed part makes the whole parse
 * return nothing. compare_versions relies on what parsing enforced, above all that numeric
 * identifiers carry no leading zeros.
 */
#include <algorithm>
#include <charconv>

#include "shell/updater/updater.h"

namespace vidlark::shell::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part without leading zeros, as semantic versions require.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes, while "01" and the empty string are refused.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number above 18446744073709551615 does not fit and is refused rather than wrapped.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(separator, start);
    // Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks then refuse
    // the empty one.
    parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The build part goes first because it may hold dashes itself: in "1.2.3+a-b" the dash must not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version version;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (!pre.empty()) {
    for (auto part : split(pre, '.')) {
      if (!is_identifier(part)) return std::nullopt;
      if (is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      // Numeric identifiers stay text, so their length is not bound by an integer type.
      version.pre_release.emplace_back(part);
    }
  }
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  // The first differing identifier decides: "beta.2" is older than "beta.11", since "2" has fewer
  // digits than "11".
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare like their numbers.
      if (int c = three_way(x.size(), y.size())) return c;
      if (int c = three_way(x.compare(y), 0)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come first
    } else if (int c = three_way(x.compare(y), 0)) {
      return c;
    }
  }
  // With all shared identifiers equal, the shorter list is older: "alpha" comes before "alpha.1".
  return three_way(a.pre_release.size(), b.pre_release.size());
}

}  // namespace vidlark::shell::updater
