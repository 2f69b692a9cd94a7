/*
 * Checks the parser that turns hotkey text from the configuration into modifier flags and one key
 * name. One table lists accepted texts with the exact result, the other lists texts that must give
 * no result. The accepted table also fixes the canonical key names, which the platform's hotkey
 * code looks up by exact spelling.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/shortcuts/accelerator.h"

namespace vidlark::shortcuts {
namespace {

// Builds the expected value by naming each field, so the rows do not depend on the order in which
// the struct declares them.
Accelerator make(bool ctrl, bool shift, bool alt, bool super, std::string key) {
  Accelerator a;
  a.ctrl = ctrl;
  a.shift = shift;
  a.alt = alt;
  a.super = super;
  a.key = std::move(key);
  return a;
}

// Different spellings must end in one form: "q" becomes "Q", "esc" becomes "Escape" and "Minus"
// becomes "-". Repeating a modifier is harmless, so "Ctrl+Ctrl+R" equals "Ctrl+R".
TEST(ParseAccelerator, ReadsTheDefaultsAndTheUsualSpellings) {
  struct Case {
    const char* text;
    Accelerator want;
  };
  // "CmdOrCtrl" sets ctrl, while "Cmd" alone sets super; the two must not be confused when aliases
  // are added.
  const Case cases[] = {
      // the configuration's three defaults
      {"Ctrl+Shift+R", make(true, true, false, false, "R")},
      {"Ctrl+Shift+P", make(true, true, false, false, "P")},
      {"Ctrl+Shift+S", make(true, true, false, false, "S")},
      // modifier spellings, in any case and any order
      {"Control+Shift+R", make(true, true, false, false, "R")},
      {"CmdOrCtrl+Shift+R", make(true, true, false, false, "R")},
      {"CommandOrControl+R", make(true, false, false, false, "R")},
      {"shift+ctrl+r", make(true, true, false, false, "R")},
      {"CTRL+ALT+DELETE", make(true, false, true, false, "Delete")},
      {"Option+Space", make(false, false, true, false, "Space")},
      {"Super+E", make(false, false, false, true, "E")},
      {"Meta+E", make(false, false, false, true, "E")},
      {"Cmd+E", make(false, false, false, true, "E")},
      {"Command+E", make(false, false, false, true, "E")},
      {"Win+E", make(false, false, false, true, "E")},
      {"Ctrl+Shift+Alt+Super+Z", make(true, true, true, true, "Z")},
      {"Ctrl+Ctrl+R", make(true, false, false, false, "R")},
      {" Ctrl + Shift + R ", make(true, true, false, false, "R")},
      // a key alone
      {"F12", make(false, false, false, false, "F12")},
      {"q", make(false, false, false, false, "Q")},
      // key names and their aliases
      {"Alt+F4", make(false, false, true, false, "F4")},
      {"ctrl+f24", make(true, false, false, false, "F24")},
      {"Ctrl+5", make(true, false, false, false, "5")},
      {"Ctrl+KeyR", make(true, false, false, false, "R")},
      {"Ctrl+Digit0", make(true, false, false, false, "0")},
      {"Ctrl+Return", make(true, false, false, false, "Enter")},
      {"Ctrl+esc", make(true, false, false, false, "Escape")},
      {"Ctrl+PgDn", make(true, false, false, false, "PageDown")},
      {"Ctrl+ArrowLeft", make(true, false, false, false, "Left")},
      {"Shift+PrintScreen", make(false, true, false, false, "PrintScreen")},
      {"Ctrl+-", make(true, false, false, false, "-")},
      {"Ctrl+Minus", make(true, false, false, false, "-")},
      {"Ctrl+/", make(true, false, false, false, "/")},
      {"Ctrl+Backslash", make(true, false, false, false, "\\")},
      {"Ctrl+`", make(true, false, false, false, "`")},
  };
  for (const auto& c : cases) {
    const auto got = parse_accelerator(c.text);
    // Stops at the first refused text, as the comparison below reads the value.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text << " gave key " << got->key;
  }
}

// The key has to come last and stand alone, and one unknown part refuses the whole text instead of
// being dropped. Otherwise "Ctrl+Hyper+R" would quietly become Ctrl+R, a different hotkey from the
// one written.
TEST(ParseAccelerator, RefusesTextThatDoesNotNameExactlyOneKey) {
  // Numbers are matched strictly: "F1" is a key, but "F01" is not, and "Digit" needs its digit
  // just as "KeyRR" has one letter too many.
  const char* cases[] = {
      "",              // nothing
      "Ctrl+",         // dangling plus, no key
      "+R",            // empty modifier
      "Ctrl++R",       // doubled plus
      "Ctrl+Shift",    // modifiers only
      "Shift",         //
      "Ctrl+R+S",      // two keys
      "R+Ctrl",        // a modifier after the key
      "Ctrl+Hyper+R",  // unknown modifier
      "Ctrl+Foo",      // unknown key
      "Ctrl+F0",       // function keys run from 1
      "Ctrl+F25",      //   to 24
      "Ctrl+F01",      //
      "Ctrl+KeyRR",    //
      "Ctrl+Digit",    //
      "Ctrl+é",        // non-ASCII
      "Ctrl Shift R",  // no separators
  };
  // The text is quoted in the failure message so that the empty case can be seen.
  for (const char* text : cases)
    EXPECT_EQ(parse_accelerator(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace vidlark::shortcuts
