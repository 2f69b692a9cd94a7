// The tray icon and the global hotkeys of the Windows build. The tray is driven through the
// window messages that the notification area sends (menu commands, mouse messages of the icon);
// the hotkeys through typed keyboard input, which the system matches against the registrations.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <thread>

#include "common/text.h"
#include "core/config/store.h"
#include "core/recorder/recorder.h"
#include "core/shortcuts/accelerator.h"
#include "platform/screen.h"
#include "shell/app.h"
#include "shell/global_shortcuts.h"
#include "shell/tray.h"
#include "shell/windows/shell_windows.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

void pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// Types the combination as the keyboard would: wine's server matches hardware input against the
// registered hotkeys and posts WM_HOTKEY, as Windows does.
void type_combination(std::initializer_list<WORD> modifiers, WORD key) {
  std::vector<INPUT> typed;
  auto push = [&typed](WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    typed.push_back(in);
  };
  for (WORD m : modifiers) push(m, false);
  push(key, false);
  push(key, true);
  for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) push(*it, true);
  ASSERT_EQ(::SendInput(static_cast<UINT>(typed.size()), typed.data(), sizeof(INPUT)),
            typed.size());
  // The hotkey message is posted to this thread's queue; a few rounds let it arrive.
  for (int i = 0; i < 10; ++i) {
    pump();
    ::Sleep(10);
  }
}

shell::TrayOptions tray_options(std::vector<std::string>& chosen,
                                std::vector<shell::TrayEvent>& events) {
  shell::TrayOptions options;
  options.id = "main";
  options.tooltip = "影雀 Vidlark";
  options.menu = {{"show", "显示主窗口"}, {"record", "开始录制"}, {"", ""}, {"quit", "退出"}};
  options.on_menu = [&chosen](const std::string& id) { chosen.push_back(id); };
  options.on_icon = [&events](const shell::TrayEvent& e) { events.push_back(e); };
  return options;
}

TEST(WindowsTray, MenuCommandsReachTheMenuHandler) {
  std::vector<std::string> chosen;
  std::vector<shell::TrayEvent> events;
  auto tray = shell::make_tray_icon(tray_options(chosen, events));
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->id(), "main");
  HWND window = ::FindWindowW(shell::win::kTrayWindowClass, L"main");
  ASSERT_TRUE(window);

  // Command ids by menu row: the separator and unknown ids choose nothing.
  for (UINT command : {1u, 2u, 3u, 4u, 99u})
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(shell::win::kFirstMenuCommand + command - 1, 0),
                   0);
  EXPECT_EQ(chosen, (std::vector<std::string>{"show", "record", "quit"}));
  (*tray)->activate_menu_item("record");
  (*tray)->activate_menu_item("nothing");
  EXPECT_EQ(chosen.back(), "record");
  EXPECT_EQ(chosen.size(), 4u);
  EXPECT_TRUE(events.empty());
}

HWND g_menu_seen = nullptr;
void CALLBACK close_menu(HWND, UINT, UINT_PTR, DWORD) {
  // Runs inside the menu's own message loop, while the menu is up.
  if (HWND menu = ::FindWindowW(L"#32768", nullptr); menu && ::IsWindowVisible(menu)) {
    g_menu_seen = menu;
    ::EndMenu();
  }
}

TEST(WindowsTray, ButtonReleasesReportTheClickAndOpenTheMenu) {
  std::vector<std::string> chosen;
  std::vector<shell::TrayEvent> events;
  auto tray = shell::make_tray_icon(tray_options(chosen, events));
  ASSERT_TRUE(tray) << tray.error();
  HWND window = ::FindWindowW(shell::win::kTrayWindowClass, L"main");
  ASSERT_TRUE(window);

  struct Case {
    UINT mouse;
    shell::TrayEvent::Kind kind;
    shell::MouseButton button;
    shell::ButtonState state;
    bool menu;
  };
  using K = shell::TrayEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  const Case cases[] = {
      {WM_LBUTTONDOWN, K::Click, B::Left, S::Down, false},
      {WM_LBUTTONUP, K::Click, B::Left, S::Up, true},
      {WM_RBUTTONUP, K::Click, B::Right, S::Up, true},
      {WM_MBUTTONUP, K::Click, B::Middle, S::Up, false},
      {WM_LBUTTONDBLCLK, K::DoubleClick, B::Left, S::Down, false},
  };
  for (const auto& c : cases) {
    events.clear();
    g_menu_seen = nullptr;
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 100, &close_menu);
    ::SendMessageW(window, shell::win::kTrayCallbackMessage, 1, c.mouse);
    ::KillTimer(nullptr, timer);
    pump();
    ASSERT_EQ(events.size(), 1u) << c.mouse;
    EXPECT_EQ(events[0].kind, c.kind) << c.mouse;
    EXPECT_EQ(events[0].button, c.button) << c.mouse;
    EXPECT_EQ(events[0].state, c.state) << c.mouse;
    EXPECT_EQ(g_menu_seen != nullptr, c.menu) << c.mouse;
  }
  EXPECT_TRUE(chosen.empty());
}

// Whether the notification area holds the icon: wine's, like Explorer's, refuses to modify an
// icon it does not know.
bool icon_shown(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  std::wcscpy(data.szTip, L"影雀 Vidlark");
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(WindowsTray, IconComesBackWhenExplorerRestarts) {
  std::vector<std::string> chosen;
  std::vector<shell::TrayEvent> events;
  auto tray = shell::make_tray_icon(tray_options(chosen, events));
  ASSERT_TRUE(tray) << tray.error();
  HWND window = ::FindWindowW(shell::win::kTrayWindowClass, L"main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(icon_shown(window));

  // A restarted Explorer starts with an empty notification area, then tells every top-level
  // window so.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof gone;
  gone.hWnd = window;
  gone.uID = 1;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &gone));
  ASSERT_FALSE(icon_shown(window));
  ::SendMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(icon_shown(window));
  // It still answers as before.
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(shell::win::kFirstMenuCommand + 1, 0), 0);
  EXPECT_EQ(chosen, std::vector<std::string>{"record"});
}

// What the event loop asked of the system about the session's end, in order.
std::vector<std::string> g_session_calls;
HWND g_blocked_window = nullptr;
BOOL WINAPI note_block_create(HWND window, LPCWSTR reason) {
  g_blocked_window = window;
  g_session_calls.push_back(std::string("block: ") + (reason && *reason ? "reason" : "none"));
  return TRUE;
}
BOOL WINAPI note_block_destroy(HWND window) {
  g_session_calls.push_back(window == g_blocked_window ? "unblock" : "unblock another window");
  return TRUE;
}

TEST(WindowsEventLoop, EndOfSessionRunsTheExitPathWhileTheEndWaits) {
  const auto previous =
      shell::win::set_shutdown_block_calls({&note_block_create, &note_block_destroy});
  g_session_calls.clear();
  shell::Builder builder;
  auto app = builder.build(shell::Context{});
  ASSERT_TRUE(app) << app.error();
  LRESULT query = FALSE;
  HWND loop = nullptr;
  const int code = (*app)->run([&](shell::App&, const shell::RunEvent& e) {
    if (e.kind == shell::RunEventKind::Ready) {
      // As Windows does at log-off: ask, then tell; the process ends once the second returns.
      loop = ::FindWindowW(shell::win::kLoopWindowClass, nullptr);
      if (!loop) return;
      query = ::SendMessageW(loop, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
      ::SendMessageW(loop, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
      g_session_calls.push_back("session ended");
    } else if (e.kind == shell::RunEventKind::Exit) {
      g_session_calls.push_back("exit path");
    }
  });
  shell::win::set_shutdown_block_calls(previous);
  ASSERT_TRUE(loop) << "no top-level window of the event loop hears of the session's end";
  EXPECT_EQ(query, TRUE);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_session_calls,
            (std::vector<std::string>{"block: reason", "exit path", "unblock", "session ended"}));
  EXPECT_EQ(g_blocked_window, loop);
}

TEST(WindowsHotkeys, RegisteredHotkeyTogglesARecording) {
  test::TempDir dir("vidlark-hotkey");
  test::ScopedEnv path("PATH", path_text(test::fake_ffmpeg_dir()) + ";C:\\windows\\system32");
  config::RecordConfig config = config::default_config();
  config.fps = 5;
  config.output_dir = path_text(dir / "输出");
  config.record_system_audio = false;
  app::AppHandle app;
  app.config = std::make_shared<config::AppState>(config);
  app.screen = platform::make_system_screen();
  auto state = std::make_shared<recorder::RecorderState>();

  auto shortcuts = shell::make_global_shortcuts();
  const auto start_key = shortcuts::parse_accelerator(config.hotkey_start);
  ASSERT_TRUE(start_key);
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(shortcuts->register_shortcut(*start_key, [&](shell::ShortcutState s) {
    threads.push_back(std::this_thread::get_id());
    if (s != shell::ShortcutState::Pressed) return;
    if (state->is_recording.load()) {
      (void)recorder::stop_recording(app, state);
    } else {
      (void)recorder::start_recording(app, state);
    }
  }));
  const auto pause_key = shortcuts::parse_accelerator(config.hotkey_pause);
  ASSERT_TRUE(pause_key);
  int pauses = 0;
  ASSERT_TRUE(shortcuts->register_shortcut(*pause_key, [&](shell::ShortcutState) { ++pauses; }));

  // A second holder of the same combination is refused, quietly.
  auto second = shell::make_global_shortcuts();
  EXPECT_FALSE(second->register_shortcut(*start_key, [](shell::ShortcutState) {}));

  type_combination({VK_CONTROL, VK_SHIFT}, 'R');
  EXPECT_TRUE(state->is_recording.load());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state->frame_count.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  type_combination({VK_CONTROL, VK_SHIFT}, 'R');
  EXPECT_FALSE(state->is_recording.load());
  type_combination({VK_CONTROL, VK_SHIFT}, 'P');
  type_combination({VK_CONTROL}, 'P');  // not the registered combination
  type_combination({VK_CONTROL, VK_SHIFT, VK_MENU}, 'P');
  EXPECT_EQ(pauses, 1);
  // Each press ran its handler once, on this (the event loop's) thread.
  EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));

  size_t videos = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "输出"))
    videos += e.path().extension() == ".mp4";
  EXPECT_EQ(videos, 1u);

  // Released combinations can be taken by another holder.
  shortcuts->unregister_all();
  EXPECT_TRUE(second->register_shortcut(*start_key, [](shell::ShortcutState) {}));
}

TEST(WindowsHotkeys, EveryKeyOfTheNotationCanBeRegistered) {
  std::vector<std::string> keys = {
      "Space", "Enter",       "Tab",    "Escape",   "Backspace", "Delete", "Insert",
      "Home",  "End",         "PageUp", "PageDown", "Up",        "Down",   "Left",
      "Right", "PrintScreen", "Pause",  "-",        "=",         "[",      "]",
      ";",     "'",           ",",      ".",        "/",         "\\",     "`"};
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int f = 1; f <= 24; ++f) keys.push_back("F" + std::to_string(f));
  auto shortcuts = shell::make_global_shortcuts();
  for (const auto& key : keys) {
    const auto accelerator = shortcuts::parse_accelerator("Ctrl+Alt+Shift+" + key);
    ASSERT_TRUE(accelerator) << key;
    EXPECT_TRUE(shortcuts->register_shortcut(*accelerator, [](shell::ShortcutState) {})) << key;
  }
  // Each registration holds its combination until released.
  auto other = shell::make_global_shortcuts();
  EXPECT_FALSE(other->register_shortcut(*shortcuts::parse_accelerator("Ctrl+Alt+Shift+F7"),
                                        [](shell::ShortcutState) {}));
  shortcuts->unregister_all();
  EXPECT_TRUE(other->register_shortcut(*shortcuts::parse_accelerator("Ctrl+Alt+Shift+F7"),
                                       [](shell::ShortcutState) {}));
}

}  // namespace
}  // namespace vidlark
