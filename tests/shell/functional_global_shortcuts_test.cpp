#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/shortcuts/accelerator.h"
#include "platform/process.h"
#include "shell/global_shortcuts.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vidlark::shell {

void PrintTo(ShortcutState state, std::ostream* os) {
  *os << (state == ShortcutState::Pressed ? "Pressed" : "Released");
}

namespace {

using shortcuts::parse_accelerator;
using test::XvfbServer;

// A safety net against a hang, never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(10);

shortcuts::Accelerator accel(const char* text) {
  auto parsed = parse_accelerator(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : shortcuts::Accelerator{};
}

::testing::AssertionResult xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto out = platform::run_process(args);
  if (!out) return ::testing::AssertionFailure() << "xdotool: " << out.error();
  if (out->exit_code != 0)
    return ::testing::AssertionFailure() << "xdotool exit " << out->exit_code << ": " << out->err;
  return ::testing::AssertionSuccess();
}

// Events of one registration, in the order delivered.
struct Recorder {
  std::vector<ShortcutState> states;
  std::function<void(ShortcutState)> handler() {
    return [this](ShortcutState s) { states.push_back(s); };
  }
};

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.start());
    // With no window manager the focus may be None, and then no grab on the root fires.
    Display* helper = xvfb_.connection();
    ASSERT_NE(helper, nullptr);
    XSetInputFocus(helper, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(helper, False);
    shortcuts_ = make_global_shortcuts();
    // Pressed after each action (not a Ctrl+Alt+F key: the keymap turns those into console
    // switches that no client receives): once its press arrives, every earlier key event has been
    // handled, because the server delivers one connection's events in order.
    ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+F9"), [this](ShortcutState s) {
      if (s == ShortcutState::Pressed) ++sentinels_;
    }));
  }

  void TearDown() override { shortcuts_.reset(); }

  // Runs the main loop until `done` holds.
  ::testing::AssertionResult pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure() << "gave up waiting for the main loop";
      if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
  }

  // Everything the server sent before now has reached the handlers.
  ::testing::AssertionResult settle() {
    const int want = sentinels_ + 1;
    auto pressed = xdotool({"key", "ctrl+shift+F9"});
    if (!pressed) return pressed;
    return pump_until([&] { return sentinels_ >= want; });
  }

  XvfbServer xvfb_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  int sentinels_ = 0;
};

using States = std::vector<ShortcutState>;
constexpr auto P = ShortcutState::Pressed;
constexpr auto R = ShortcutState::Released;

TEST_F(GlobalShortcutsTest, AKeystrokeGivesOnePressThenOneReleaseOnlyForItsOwnCombination) {
  struct Case {
    const char* accelerator;
    const char* keys;  // as xdotool names them
    States want;
  };
  const Case cases[] = {
      {"Ctrl+Shift+R", "ctrl+shift+r", {P, R}},
      {"Ctrl+Shift+P", "ctrl+shift+p", {P, R}},
      {"Alt+F5", "alt+F5", {P, R}},
      {"Super+Space", "super+space", {P, R}},
      {"Ctrl+/", "ctrl+slash", {P, R}},
      {"PageDown", "Next", {P, R}},
      // the modifiers must match exactly
      {"Ctrl+Shift+R", "ctrl+r", {}},
      {"Ctrl+Shift+R", "ctrl+shift+alt+r", {}},
      {"Ctrl+Shift+R", "shift+r", {}},
      {"Ctrl+Shift+R", "ctrl+shift+t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accelerator) + " by " + c.keys);
    Recorder rec;
    ASSERT_TRUE(shortcuts_->register_shortcut(accel(c.accelerator), rec.handler()));
    ASSERT_TRUE(xdotool({"key", c.keys}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rec.states, c.want);
    // Start the next case from the sentinel alone.
    shortcuts_->unregister_all();
    ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+F9"), [this](ShortcutState s) {
      if (s == ShortcutState::Pressed) ++sentinels_;
    }));
  }
}

TEST_F(GlobalShortcutsTest, FiresWhateverLockKeysAreOn) {
  struct Case {
    std::vector<std::string> locks;  // keys toggled on before, and off again after
    unsigned int locked_mask;        // what the server must then report as locked
  };
  const Case cases[] = {
      {{"Num_Lock"}, Mod2Mask},
      {{"Caps_Lock"}, LockMask},
      {{"Num_Lock", "Caps_Lock"}, Mod2Mask | LockMask},
  };
  Recorder rec;
  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), rec.handler()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locks.size() == 1 ? c.locks[0] : "both");
    for (const auto& key : c.locks) ASSERT_TRUE(xdotool({"key", key}));
    XkbStateRec state{};
    XkbGetState(xvfb_.connection(), XkbUseCoreKbd, &state);
    ASSERT_EQ(state.locked_mods & c.locked_mask, c.locked_mask) << "the lock did not engage";
    rec.states.clear();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rec.states, (States{P, R}));
    for (const auto& key : c.locks) ASSERT_TRUE(xdotool({"key", key}));
  }
}

TEST_F(GlobalShortcutsTest, FollowsTheKeyWhenTheKeyboardLayoutChanges) {
  Recorder rec;
  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), rec.handler()));
  Display* helper = xvfb_.connection();
  const KeyCode r_before = XKeysymToKeycode(helper, XK_r);
  // Dvorak puts R where O was and P where R was.
  auto switched = platform::run_process({"setxkbmap", "-layout", "us", "-variant", "dvorak"});
  ASSERT_TRUE(switched && switched->exit_code == 0)
      << (switched ? switched->err : switched.error());
  Display* fresh = XOpenDisplay(nullptr);
  ASSERT_NE(fresh, nullptr);
  const KeyCode r_after = XKeysymToKeycode(fresh, XK_r);
  XCloseDisplay(fresh);
  ASSERT_NE(r_after, r_before) << "the layout did not move the key";
  // The new map reaches us as events; once the sentinel's press (sent after them) is in, they
  // have been handled.
  ASSERT_TRUE(settle());

  struct Case {
    const char* keys;
    States want;
  };
  const Case cases[] = {{"ctrl+shift+r", {P, R}}, {"ctrl+shift+p", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    rec.states.clear();
    ASSERT_TRUE(xdotool({"key", c.keys}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rec.states, c.want);
  }
}

TEST_F(GlobalShortcutsTest, AHeldCombinationActsOnceDespiteAutoRepeat) {
  Display* helper = xvfb_.connection();
  // Fast repeat so that holding briefly gives many repeats.
  ASSERT_TRUE(XkbSetAutoRepeatRate(helper, XkbUseCoreKbd, 20, 10));
  XSync(helper, False);

  // First make sure this server repeats at all: a focused window of our own sees several
  // presses of one held key.
  Window window = XCreateSimpleWindow(helper, DefaultRootWindow(helper), 0, 0, 50, 50, 0, 0, 0);
  XSelectInput(helper, window, KeyPressMask);
  XMapWindow(helper, window);
  XSync(helper, False);
  XSetInputFocus(helper, window, RevertToPointerRoot, CurrentTime);
  XSync(helper, False);
  ASSERT_TRUE(xdotool({"keydown", "q"}));
  int presses = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (presses < 3 && std::chrono::steady_clock::now() < deadline) {
    while (XPending(helper) > 0) {
      XEvent event;
      XNextEvent(helper, &event);
      if (event.type == KeyPress) ++presses;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(xdotool({"keyup", "q"}));
  ASSERT_GE(presses, 3) << "the server does not auto-repeat held keys";
  XDestroyWindow(helper, window);
  XSetInputFocus(helper, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(helper, False);

  Recorder rec;
  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), rec.handler()));
  ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+r"}));
  // Holding time only: at a 10 ms interval this is dozens of repeats.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(pump_until([&] { return !rec.states.empty(); }));
  ASSERT_TRUE(xdotool({"keyup", "r"}));
  ASSERT_TRUE(xdotool({"keyup", "shift"}));
  ASSERT_TRUE(xdotool({"keyup", "ctrl"}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(rec.states, (States{P, R}));
}

TEST_F(GlobalShortcutsTest, ACombinationAnotherClientHoldsIsRefusedAndTheHolderKeepsIt) {
  Recorder first;
  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), first.handler()));

  // A second instance of the program, on a connection of its own.
  auto second = make_global_shortcuts();
  Recorder second_rec;
  EXPECT_FALSE(second->register_shortcut(accel("Ctrl+Shift+R"), second_rec.handler()));
  // It goes on working for combinations nobody holds.
  Recorder other;
  EXPECT_TRUE(second->register_shortcut(accel("Ctrl+Shift+P"), other.handler()));

  ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+p"}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(first.states, (States{P, R}));
  EXPECT_TRUE(second_rec.states.empty());
  EXPECT_EQ(other.states, (States{P, R}));
}

TEST_F(GlobalShortcutsTest, ARefusalGivesBackTheVariantsItHadGrabbed) {
  Display* holder = xvfb_.connection();
  const KeyCode r = XKeysymToKeycode(holder, XK_r);
  // Another program holds only the NumLock variant.
  XGrabKey(holder, r, ControlMask | ShiftMask | Mod2Mask, DefaultRootWindow(holder), False,
           GrabModeAsync, GrabModeAsync);
  XSync(holder, False);

  Recorder rec;
  EXPECT_FALSE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), rec.handler()));

  // Nothing of it is left with us: the holder releases its grab, and a third client can then
  // take every variant.
  XUngrabKey(holder, r, ControlMask | ShiftMask | Mod2Mask, DefaultRootWindow(holder));
  XSync(holder, False);
  auto third = make_global_shortcuts();
  Recorder third_rec;
  EXPECT_TRUE(third->register_shortcut(accel("Ctrl+Shift+R"), third_rec.handler()));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(rec.states.empty());
  EXPECT_EQ(third_rec.states, (States{P, R}));
}

TEST_F(GlobalShortcutsTest, UnregisterAllAndDestructionReleaseTheCombinations) {
  Recorder rec;
  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), rec.handler()));
  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+P"), rec.handler()));
  shortcuts_->unregister_all();

  auto other = make_global_shortcuts();
  Recorder other_rec;
  EXPECT_TRUE(other->register_shortcut(accel("Ctrl+Shift+R"), other_rec.handler()));
  EXPECT_TRUE(other->register_shortcut(accel("Ctrl+Shift+F9"), [this](ShortcutState s) {
    if (s == ShortcutState::Pressed) ++sentinels_;
  }));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+p"}));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(rec.states.empty());
  EXPECT_EQ(other_rec.states, (States{P, R}));

  // Destroying the holder frees its combinations as well.
  other.reset();
  auto third = make_global_shortcuts();
  EXPECT_TRUE(third->register_shortcut(accel("Ctrl+Shift+R"), [](ShortcutState) {}));
}

TEST_F(GlobalShortcutsTest, AHandlerMayReleaseOrDestroyTheShortcuts) {
  int presses = 0;
  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), [&](ShortcutState s) {
    if (s != ShortcutState::Pressed) return;
    ++presses;
    shortcuts_->unregister_all();
  }));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
  ASSERT_TRUE(pump_until([&] { return presses == 1; }));

  ASSERT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+P"), [&](ShortcutState s) {
    if (s != ShortcutState::Pressed) return;
    ++presses;
    shortcuts_.reset();
  }));
  // Two strokes queued at once: the second arrives after the owner is gone.
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+p", "ctrl+shift+p"}));
  ASSERT_TRUE(pump_until([&] { return shortcuts_ == nullptr; }));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(presses, 2);
}

TEST_F(GlobalShortcutsTest, TheSameCombinationTwiceIsRefusedAndUnknownKeysToo) {
  EXPECT_TRUE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), [](ShortcutState) {}));
  EXPECT_FALSE(shortcuts_->register_shortcut(accel("Ctrl+Shift+R"), [](ShortcutState) {}));
  shortcuts::Accelerator unknown;
  unknown.ctrl = true;
  unknown.key = "NoSuchKey";
  EXPECT_FALSE(shortcuts_->register_shortcut(unknown, [](ShortcutState) {}));
}

TEST(GlobalShortcutsWithoutDisplay, RefusesEveryRegistration) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  auto shortcuts = make_global_shortcuts();
  ASSERT_NE(shortcuts, nullptr);
  EXPECT_FALSE(shortcuts->register_shortcut(accel("Ctrl+Shift+R"), [](ShortcutState) {}));
  shortcuts->unregister_all();
}

}  // namespace
}  // namespace vidlark::shell
