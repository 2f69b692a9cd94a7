/*
 * Checks the text conversions at their edges: malformed UTF-8 and UTF-16 must give replacement
 * characters, and paths must keep their UTF-8 text.
 */
#include <gtest/gtest.h>

#include "common/text.h"

namespace vidlark {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD in UTF-8, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape would swallow a following "b". In "\xC0\x80"
  // neither byte can start a sequence, so each gets its own replacement.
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

TEST(Utf16Lossy, PairsBecomeOneCharacterAndLoneSurrogatesAReplacement) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // In the row with two high surrogates, only the first is replaced; the second pairs with the low
  // one.
  const Case cases[] = {
      {u"plain", "plain"},
      {u"影雀 é", "影雀 é"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},                // a surrogate pair
      {std::u16string(1, char16_t(0xD83D)), r},           // high surrogate at the end
      {std::u16string{char16_t(0xDE00), u'a'}, r + "a"},  // low surrogate first
      {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       r + "\xF0\x9F\x98\x80"},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_lossy(c.in), c.out);
}

// The round trip must return the same bytes, including for non-ASCII names and the empty path.
TEST(PathFromText, KeepsUtf8TextAsThePath) {
  for (const std::string text : {"plain", "录像 输出/录屏_20250314_081502.mp4", ""})
    EXPECT_EQ(path_text(path_from_text(text)), text);
}

}  // namespace
}  // namespace vidlark
