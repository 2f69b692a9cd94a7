/*
 * Checks which windows may call which plugin commands, first with the rows built from the real
 * manifest and then with small hand-made rows. Rows go into a gate, which is asked about a command
 * together with the label and origin of its caller. A call is admitted when one row fits all three
 * at once. The glob matching behind the window labels is also tested alone.
 */
#include "shell/gate.h"

#include <set>

#include <gtest/gtest.h>

#include "shell/app.h"

namespace vidlark::shell {
namespace {

const Context& built() {
  // A function-local static is set up on first use, so the tests that call this share one context
  // and must treat it as read-only.
  static const Context c = [] {
    auto r = build_context();
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
  }();
  return c;
}

TEST(CommandGate, GrantTableOfTheManifest) {
  // A set folds commands granted by two rows, so 125 rows leave 122 names.
  std::set<std::string> names;
  for (const auto& row : built().grants) {
    names.insert(row.command);
    EXPECT_EQ(row.windows, (std::vector<std::string>{"main", "annotation"})) << row.command;
    EXPECT_TRUE(row.local_only) << row.command;
  }
  EXPECT_EQ(names.size(), 122u);
  // Three commands are granted by two permissions each.
  EXPECT_EQ(built().grants.size(), 125u);
}

TEST(CommandGate, AdmitsGrantedCommandsFromOurWindowsOnly) {
  const CommandGate gate(built().grants);
  // Names are compared whole: the label "mainx" and the command with a trailing space are both
  // refused.
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool admitted;
  } cases[] = {
      {"plugin:window|show", "main", true, true},
      {"plugin:window|show", "annotation", true, true},
      {"plugin:window|set_fullscreen", "annotation", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:dialog|open", "annotation", true, true},
      {"plugin:fs|read_text_file_lines_next", "main", true, true},
      // wrong window label
      {"plugin:window|show", "settings", true, false},
      {"plugin:window|show", "", true, false},
      {"plugin:window|show", "mainx", true, false},
      // a page that is not our own
      {"plugin:window|show", "main", false, false},
      {"plugin:app|version", "annotation", false, false},
      // not granted
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_size", "annotation", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:window|show ", "main", true, false},
      {"get_config", "main", true, false},  // our own commands are not in the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.admits(c.command, CallOrigin{c.window, c.local}), c.admitted)
        << c.command << " from " << c.window << (c.local ? "" : " (remote)");
  }
}

TEST(CommandGate, WindowPatterns) {
  // A star may stand for nothing and a question mark takes exactly one character. "a?n" fails on
  // "ab" because b is used up by the question mark and no n follows; "*a*b" fails on "xxaxxbx"
  // because an x remains after the last b.
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},        {"main", "Main", false},
      {"main", "main2", false},      {"*", "", true},
      {"*", "anything", true},       {"ann*", "annotation", true},
      {"*tion", "annotation", true}, {"a?n*", "annotation", true},
      {"a?n", "ab", false},          {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(CommandGate, RowsWithOtherWindowsOrRemoteContext) {
  // Two rows share a command but differ in window and origin. A remote call from main is refused
  // although main and remote each occur in some row.
  const CommandGate gate({{"plugin:x|a", {"main"}, true},
                          {"plugin:x|a", {"other"}, false},
                          {"plugin:x|b", {"win-*"}, true}});
  EXPECT_TRUE(gate.admits("plugin:x|a", {"main", true}));
  EXPECT_FALSE(gate.admits("plugin:x|a", {"main", false}));
  EXPECT_TRUE(gate.admits("plugin:x|a", {"other", false}));
  EXPECT_TRUE(gate.admits("plugin:x|b", {"win-7", true}));
  EXPECT_FALSE(gate.admits("plugin:x|b", {"main", true}));
  // Three rows, but two distinct commands.
  EXPECT_EQ(gate.command_count(), 2u);
}

}  // namespace
}  // namespace vidlark::shell
