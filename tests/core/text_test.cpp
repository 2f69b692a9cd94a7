/*
 * Runs utf8_lossy over a table of byte strings: valid text and an embedded NUL must come back
 * unchanged, and malformed bytes must turn into U+FFFD, one for a truncated sequence but one per
 * byte for overlong, surrogate and out-of-range forms.
 */
#include <gtest/gtest.h>

#include "core/common/text.h"

namespace vidlark {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"影雀", "影雀"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE5\xBD", r},  // truncated three-byte sequence: one replacement
      {"\xE5\xBD"
       "x",
       r + "x"},
      {"\xC0\x80", r + r},                  // overlong form
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {std::string("\0z", 2), std::string("\0z", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vidlark
