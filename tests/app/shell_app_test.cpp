/*
 * Drives the application's event handlers against a fake shell that records window calls, trays,
 * hotkeys, exits and emitted events instead of performing them. A test puts state into the fake,
 * calls one handler as the shell would, then compares the recorded calls and captured log lines
 * with what is expected. Setup runs are confined to a temporary folder through environment
 * variables. Tests that go through a table build a new fake for each row, because recorded calls
 * accumulate.
 */
#include "app/shell_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.h"
#include "core/config/store.h"
#include "support/fake_app.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidlark::app {
namespace {

using shell::ButtonState;
using shell::MouseButton;
using shell::TrayEvent;

// Gives each test its own folder, environment, fake application and log capture. The two managed
// states must be in place before a handler runs, since the handlers look them up in the
// application.
class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    app_.manage(std::make_shared<config::AppState>());
    app_.manage(std::make_shared<recorder::RecorderState>());
    // Four recognisable bytes, not a real image: the setup test only checks that they reach the
    // tray unchanged.
    app_.context_.default_icon_png = std::string("\x89PNG", 4);
  }

  // Declared before the two variables below because members are built in this order and both take
  // their value from its path.
  test::TempDir dir_{"vidlark-shell-app"};
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  // The setup looks for killed recordings in the temporary folder: this test's own.
  test::ScopedEnv tmpdir_{"TMPDIR", dir_.path().c_str()};
  test::FakeApp app_;
  log::Capture log_;
};

// One run through the whole start, checked in turn: log lines, tray, configuration file, hotkeys.
TEST_F(Handlers, SetupLogsBuildsTheTrayLoadsTheConfigurationAndRegistersHotkeys) {
  test::write_file(dir_ / "vidlark/config.json", "");  // unreadable: defaults are written back
  ASSERT_TRUE(setup_app(app_).ok());
  const auto records = log_.records();
  // An assertion rather than an expectation, as indexing records that are not there would be
  // undefined.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, "影雀 Vidlark 启动");
  EXPECT_EQ(records[0].target, "vidlark_lib");
  EXPECT_TRUE(log_.contains(log::Level::Info, "vidlark_lib::shortcuts",
                            "全局快捷键已注册: start=Ctrl+Shift+R, pause=Ctrl+Shift+P"));

  ASSERT_EQ(app_.trays.size(), 1u);
  const auto& tray = app_.trays[0]->options;
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "影雀 Vidlark");
  EXPECT_EQ(tray.icon_png, std::string("\x89PNG", 4));
  // The pair of empty strings is the separator: the Windows tray draws one where both id and text
  // are empty.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"show", "显示主窗口"}, {"record", "开始录制"}, {"", ""}, {"quit", "退出"}};
  ASSERT_EQ(tray.menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(std::make_pair(tray.menu[i].id, tray.menu[i].text), expected[i]);
  // The file was written empty above, so finding the default start hotkey in it proves that setup
  // saved the defaults.
  EXPECT_NE(test::read_file(dir_ / "vidlark/config.json").find("Ctrl+Shift+R"), std::string::npos);

  ASSERT_EQ(app_.shortcuts.registered.size(), 2u);
  // The flags stand for ctrl, shift, alt and super, followed by the key, so this is Ctrl+Shift+R.
  EXPECT_EQ(app_.shortcuts.registered[0], (shortcuts::Accelerator{true, true, false, false, "R"}));
  EXPECT_EQ(app_.shortcuts.registered[1], (shortcuts::Accelerator{true, true, false, false, "P"}));
}

// Needs a real ffmpeg, as the leftover piece must be a playable video; without one the test is
// skipped, not failed.
TEST_F(Handlers, SetupRecoversARecordingKilledLastTimeWithoutWaitingForIt) {
  if (test::real_ffmpeg().empty()) GTEST_SKIP() << "no ffmpeg";
  // What a killed recording leaves: its note, naming a process that is gone, and a hidden piece
  // of picture beside the videos.
  const auto out = dir_ / "videos";
  // Lies under the same temporary folder that TMPDIR names, which is where setup searches.
  const auto work = dir_ / "vidlark" / "0f0e0d0c-killed";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(work / "frames");
  const std::string base = "录屏_20250314_081502";
  ASSERT_TRUE(test::make_video(out / ("." + base + ".part000001.mp4"), 20, 10));
  // The note begins with the process id, the output folder and the base name. The base must match
  // the hidden piece made above, or the two would not belong together.
  test::write_file(work / "recording.txt", "2147483000\n" + out.string() + "\n" + base +
                                               "\n1\n0\n\n10\n-c:v libx264 -preset ultrafast\n");
  ASSERT_TRUE(setup_app(app_).ok());
  const auto video = out / (base + "_recovered.mp4");
  // Setup returns while recovery is still running, so the test polls every 20 ms for the working
  // folder to vanish. The 30-second limit turns a recovery that never ends into a failure instead
  // of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(work) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(std::filesystem::exists(work)) << "the leftovers are removed once recovered";
  EXPECT_TRUE(log_.contains(log::Level::Warn, "vidlark_lib::recorder",
                            "已恢复上次中断的录制: " + video.string()));
  auto probed = test::probe(video);
  ASSERT_TRUE(probed);
  // The piece was made with 20 frames, and all of them must survive the recovery.
  EXPECT_EQ(test::stream_of(*probed, "video")["nb_read_frames"], "20");
  // Comparing the full listing also proves that the hidden piece is gone and that no half-made
  // file stays beside the result.
  EXPECT_EQ(test::entries(out), std::vector<std::string>{base + "_recovered.mp4"});
}

// Fixes the order inside setup: the tray comes before the hotkeys, so a refused tray ends setup
// with an error and no hotkey has been attempted.
TEST_F(Handlers, SetupStopsAtATrayThatCannotBeMade) {
  app_.refuse_tray = true;
  auto r = setup_app(app_);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(app_.shortcuts.registered.empty());
}

// Each hotkey is handled by itself: a start text that does not parse must not keep the pause
// hotkey from being tried.
TEST_F(Handlers, HotkeyTextsThatDoNotParseAreSkippedButNamed) {
  auto config = app_.state<config::AppState>();
  auto c = config->snapshot();
  c.hotkey_start = "Ctrl+";
  c.hotkey_pause = "Alt+F9";
  // A valid combination, yet neither registered nor logged: only start and pause become
  // system-wide hotkeys, as the count of one below confirms.
  c.hotkey_stop = "Ctrl+Shift+Q";
  config->replace(c);
  app_.shortcuts.refuse_all = true;  // another program holds them: nothing is said
  register_shortcuts(app_);
  // The fake notes an attempt even when it refuses it, so the single entry is the pause hotkey;
  // "Ctrl+" never got as far as the shell.
  ASSERT_EQ(app_.shortcuts.registered.size(), 1u);
  EXPECT_EQ(app_.shortcuts.registered[0].key, "F9");
  EXPECT_TRUE(log_.contains_message("全局快捷键已注册: start=Ctrl+, pause=Alt+F9"));
  // The summary line is the only record: neither the skipped text nor the refused combination adds
  // a warning.
  EXPECT_EQ(log_.records().size(), 1u);
}

// Hidden, main comes back only through a tray icon that a host shows; otherwise it is minimised.
TEST_F(Handlers, ClosingMainHidesOrMinimisesItAndOtherWindowsCloseNormally) {
  // Three states, because a tray icon that exists but is not shown by a host must count the same
  // as having none.
  enum class Tray { None, Shown, NotShown };
  struct Case {
    const char* label;
    shell::WindowEventKind kind;
    Tray tray;
    bool prevented;
    std::vector<std::string> calls;
  } cases[] = {
      {"main", shell::WindowEventKind::CloseRequested, Tray::Shown, true, {"hide"}},
      {"main", shell::WindowEventKind::CloseRequested, Tray::NotShown, true, {"minimize"}},
      {"main", shell::WindowEventKind::CloseRequested, Tray::None, true, {"minimize"}},
      {"annotation", shell::WindowEventKind::CloseRequested, Tray::Shown, false, {}},
      {"annotation", shell::WindowEventKind::CloseRequested, Tray::NotShown, false, {}},
      {"main", shell::WindowEventKind::Focused, Tray::NotShown, false, {}},
      {"main", shell::WindowEventKind::Destroyed, Tray::Shown, false, {}},
  };
  for (const auto& c : cases) {
    // A new fake for each row, so that neither a tray nor a recorded call carries over.
    test::FakeApp app;
    if (c.tray != Tray::None) {
      shell::TrayOptions options;
      options.id = "main";
      ASSERT_TRUE(app.add_tray(options).ok());
      app.trays.back()->host = c.tray == Tray::Shown;
    }
    // The event works in both directions: the handler answers by setting close_prevented, and an
    // untouched event lets the window close.
    shell::WindowEvent e{c.kind};
    on_window_event(app, app.fake(c.label), e);
    EXPECT_EQ(e.close_prevented, c.prevented) << c.label;
    EXPECT_EQ(app.fake(c.label).calls, c.calls) << c.label;
  }
}

// A second start of the program brings the running one's main window forward.
TEST_F(Handlers, SecondInstanceShowsAndFocusesMain) {
  // The recorded order matters: the window is shown first and focused after, since it may have
  // been hidden by closing it.
  on_run_event(app_, shell::RunEvent{shell::RunEventKind::SecondInstance, 0});
  EXPECT_EQ(app_.fake("main").calls, (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_TRUE(app_.exits.empty());
  EXPECT_TRUE(log_.records().empty());
}

// Each other row differs from the accepted one in the kind, the button or the state, so a handler
// that drops one of the three checks fails here. Reacting to presses as well would show the window
// twice for a single click.
TEST_F(Handlers, OnlyALeftButtonReleaseOnTheIconShowsMain) {
  struct Case {
    TrayEvent event;
    bool shows;
  } cases[] = {
      {{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{TrayEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    test::FakeApp app;
    on_tray_icon(app, c.event);
    const std::vector<std::string> shown = {"show", "set_focus"};
    EXPECT_EQ(app.fake("main").calls, c.shows ? shown : std::vector<std::string>());
  }
}

TEST_F(Handlers, MenuItems) {
  on_tray_menu(app_, "show");
  EXPECT_EQ(app_.fake("main").calls, (std::vector<std::string>{"show", "set_focus"}));
  // Unknown ids are ignored, and so is the empty id, which is what the separator carries.
  on_tray_menu(app_, "nothing");
  on_tray_menu(app_, "");
  EXPECT_TRUE(app_.exits.empty());
  on_tray_menu(app_, "quit");
  EXPECT_EQ(app_.exits, (std::vector<int>{0}));
  EXPECT_TRUE(app_.emitted.empty());
}

// Releases are ignored by both hotkeys, and a pause press with no recording must not leave the
// paused flag set for the next one.
TEST_F(Handlers, PauseHotkeyWithoutARecordingDoesNothingVisible) {
  on_pause_hotkey(app_, shell::ShortcutState::Released);
  on_pause_hotkey(app_, shell::ShortcutState::Pressed);
  on_start_hotkey(app_, shell::ShortcutState::Released);
  EXPECT_FALSE(recorder_of(app_)->is_paused->load());
  EXPECT_FALSE(recorder_of(app_)->is_recording.load());
  EXPECT_TRUE(log_.records().empty());
  EXPECT_TRUE(app_.emitted.empty());
}

TEST_F(Handlers, ExitLogsTwoLinesAndReleasesTheHotkeys) {
  // Neither being ready nor a request to exit may release the hotkeys; that waits for the final
  // Exit event below.
  for (auto kind : {shell::RunEventKind::Ready, shell::RunEventKind::ExitRequested})
    on_run_event(app_, shell::RunEvent{kind, 0});
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(app_.shortcuts.unregistered, 0);
  on_run_event(app_, shell::RunEvent{shell::RunEventKind::Exit, 0});
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "影雀退出");
  EXPECT_EQ(records[0].target, "vidlark_lib");
  EXPECT_EQ(records[1].message, "全局快捷键已注销");
  EXPECT_EQ(records[1].target, "vidlark_lib::shortcuts");
  EXPECT_EQ(app_.shortcuts.unregistered, 1);
}

}  // namespace
}  // namespace vidlark::app
