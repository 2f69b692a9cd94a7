// The Windows program itself, vidlark.exe, started as a child with its own settings folder and
// the stand-in ffmpeg on its search path, driven as a user would: the tray menu through the
// window messages the notification area sends, the hotkeys through typed keyboard input. What it
// did is read from its log and its output folder.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/text.h"
#include "core/config/config.h"
#include "core/shortcuts/accelerator.h"
#include "platform/windows/wide_text.h"
#include "shell/global_shortcuts.h"
#include "shell/windows/shell_windows.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program() {
  std::string p = VIDLARK_APP_EXE;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p)
    if (c == '/') c = '\\';
  return path_from_text(p);
}

// Menu rows as the program lays them out: show, record, separator, quit.
constexpr UINT kShow = shell::win::kFirstMenuCommand + 0;
constexpr UINT kRecord = shell::win::kFirstMenuCommand + 1;
constexpr UINT kQuit = shell::win::kFirstMenuCommand + 3;

// One run of the program: its settings in <dir>\appdata, its temporary files in <dir>\temp, its
// log (standard output and error) in <dir>\log.txt.
class Program {
 public:
  Program(const test::TempDir& dir, const config::RecordConfig& config)
      : dir_(dir), log_(dir / "log.txt") {
    std::filesystem::create_directories(dir / "appdata" / "vidlark");
    std::filesystem::create_directories(dir / "temp");
    test::write_file(dir / "appdata" / "vidlark" / "config.json",
                     config::config_to_pretty_json(config));
    test::ScopedEnv appdata("APPDATA", path_text(dir / "appdata"));
    test::ScopedEnv tmp("TMP", path_text(dir / "temp"));
    test::ScopedEnv temp("TEMP", path_text(dir / "temp"));
    test::ScopedEnv path("PATH",
                         path_text(test::fake_ffmpeg_dir()) + ";C:\\windows\\system32;C:\\windows");
    test::ScopedEnv colour("NO_COLOR", "1");

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(log_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the log file");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
    std::wstring line = L"\"" + program().wstring() + L"\"";
    PROCESS_INFORMATION info{};
    const BOOL started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         nullptr, nullptr, &startup, &info);
    ::CloseHandle(out);
    if (!started) throw std::runtime_error("cannot start " + path_text(program()));
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
  }

  ~Program() {
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
  }

  std::string log() const { return test::read_file(log_); }

  // True once the log holds `text`; false when the program ended or a minute passed first (the
  // limit only keeps a hung program from hanging the test).
  bool wait_for_log(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      if (::WaitForSingleObject(process_, 0) != WAIT_TIMEOUT)
        return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Chooses a tray menu row; returns once the program has handled it.
  void choose(UINT command) const {
    HWND tray = ::FindWindowW(shell::win::kTrayWindowClass, L"main");
    ASSERT_TRUE(tray) << "no tray window";
    DWORD_PTR result = 0;
    ASSERT_TRUE(::SendMessageTimeoutW(tray, WM_COMMAND, MAKEWPARAM(command, 0), 0, SMTO_ABORTIFHUNG,
                                      120000, &result))
        << "the program did not handle the menu command";
  }

  // Sends a message to the program's window of `window_class` and gives the answer (none when it
  // has no such window or did not answer within two minutes).
  std::optional<LRESULT> send(const wchar_t* window_class, UINT message, WPARAM w, LPARAM l) const {
    HWND window = find(window_class);
    DWORD_PTR result = 0;
    if (!window || !::SendMessageTimeoutW(window, message, w, l, SMTO_ABORTIFHUNG, 120000, &result))
      return std::nullopt;
    return static_cast<LRESULT>(result);
  }
  void post(const wchar_t* window_class, UINT message, WPARAM w, LPARAM l) const {
    if (HWND window = find(window_class)) ::PostMessageW(window, message, w, l);
  }
  bool running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // Ends the process at once, as Windows does after the session's end was announced.
  void kill() const {
    ::TerminateProcess(process_, 0x40010004);
    ::WaitForSingleObject(process_, INFINITE);
  }

  // The exit code, once the program has ended (none after two minutes).
  std::optional<DWORD> wait_exit() const {
    if (::WaitForSingleObject(process_, 120000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

  // Frame pictures written so far for the running recording.
  size_t frames() const {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir_ / "temp", ec), end; !ec && it != end;
         it.increment(ec))
      n += it->path().extension() == ".bmp";
    return n;
  }
  bool wait_for_frames(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (frames() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return frames() >= count;
  }

 private:
  // The program's top-level window of that class (not one of this process).
  HWND find(const wchar_t* window_class) const {
    const DWORD id = ::GetProcessId(process_);
    for (HWND w = ::FindWindowExW(nullptr, nullptr, window_class, nullptr); w;
         w = ::FindWindowExW(nullptr, w, window_class, nullptr)) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(w, &owner);
      if (owner == id) return w;
    }
    return nullptr;
  }

  const test::TempDir& dir_;
  std::filesystem::path log_;
  HANDLE process_ = nullptr;
};

config::RecordConfig settings(const test::TempDir& dir, bool sound) {
  config::RecordConfig c = config::default_config();
  c.fps = 5;
  c.capture_mode = "fullscreen";
  c.output_dir = path_text(dir / "录像 输出");
  c.max_duration_min = 0;
  c.record_system_audio = sound;
  // Not the defaults: the log line and the held combinations show the file was read.
  c.hotkey_start = "Ctrl+Alt+F9";
  c.hotkey_pause = "Ctrl+Alt+F10";
  return c;
}

std::vector<std::string> videos(const test::TempDir& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "录像 输出", ec))
    if (e.path().extension() == ".mp4") out.push_back(test::read_file(e.path()));
  return out;
}

// Whether another program may take the combination now (the program holds it while it runs).
bool combination_free(const char* text) {
  auto probe = shell::make_global_shortcuts();
  return probe->register_shortcut(*shortcuts::parse_accelerator(text), [](shell::ShortcutState) {});
}

size_t position(const std::string& log, const std::string& text) {
  return log.find(text);
}

TEST(WindowsProgram, TrayRecordsAndQuitReleasesEverything) {
  test::TempDir dir("vidlark-app");
  Program app(dir, settings(dir, false));
  ASSERT_TRUE(app.wait_for_log("全局快捷键已注册: start=Ctrl+Alt+F9, pause=Ctrl+Alt+F10"))
      << app.log();
  EXPECT_NE(app.log().find("影雀 Vidlark 启动"), std::string::npos) << app.log();
  EXPECT_NE(app.log().find("配置已加载"), std::string::npos) << app.log();
  EXPECT_FALSE(combination_free("Ctrl+Alt+F9"));
  EXPECT_FALSE(combination_free("Ctrl+Alt+F10"));

  // Show has no window to show and leaves everything as it was.
  app.choose(kShow);
  app.choose(kRecord);
  ASSERT_TRUE(app.wait_for_log("开始录制")) << app.log();
  ASSERT_TRUE(app.wait_for_frames(3)) << app.log();
  app.choose(kRecord);
  ASSERT_TRUE(app.wait_for_log("停止录制")) << app.log();
  const auto made = videos(dir);
  ASSERT_EQ(made.size(), 1u) << app.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made[0], m, std::regex(R"(frames (\d+))"))) << made[0];
  EXPECT_GE(std::stoi(m[1]), 3);

  app.choose(kQuit);
  EXPECT_EQ(app.wait_exit(), std::optional<DWORD>(0)) << app.log();
  const std::string log = app.log();
  ASSERT_NE(position(log, "影雀退出"), std::string::npos) << log;
  ASSERT_NE(position(log, "全局快捷键已注销"), std::string::npos) << log;
  EXPECT_LT(position(log, "影雀退出"), position(log, "全局快捷键已注销")) << log;
  EXPECT_TRUE(combination_free("Ctrl+Alt+F9"));
  EXPECT_TRUE(combination_free("Ctrl+Alt+F10"));
}

// Types the combination as the keyboard would; wine's server matches it against the program's
// registrations and posts the hotkey message to it.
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
}

TEST(WindowsProgram, QuitWhileRecordingFinishesTheVideo) {
  test::TempDir dir("vidlark-app");
  Program app(dir, settings(dir, true));
  ASSERT_TRUE(app.wait_for_log("全局快捷键已注册")) << app.log();

  // The start hotkey begins the recording; quitting from the tray ends it with the video made.
  type_combination({VK_CONTROL, VK_MENU}, VK_F9);
  ASSERT_TRUE(app.wait_for_log("开始录制")) << app.log();
  ASSERT_TRUE(app.wait_for_frames(5)) << app.log();
  app.choose(kQuit);
  EXPECT_EQ(app.wait_exit(), std::optional<DWORD>(0)) << app.log();

  const std::string log = app.log();
  ASSERT_NE(position(log, "停止录制"), std::string::npos) << log;
  ASSERT_NE(position(log, "影雀退出"), std::string::npos) << log;
  EXPECT_LT(position(log, "停止录制"), position(log, "影雀退出")) << log;
  EXPECT_NE(position(log, "全局快捷键已注销"), std::string::npos) << log;
  const auto made = videos(dir);
  ASSERT_EQ(made.size(), 1u) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made[0], m, std::regex(R"(frames (\d+) \+ sound (\d+))")))
      << made[0];
  EXPECT_GE(std::stoi(m[1]), 5);
  EXPECT_GT(std::stoul(m[2]), 44u) << "the sound was merged in";
}

// Files of the recording left in the temporary folder (frames, sound).
size_t temporary_files(const test::TempDir& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir / "temp", ec), end; !ec && it != end;
       it.increment(ec))
    n += it->is_regular_file();
  return n;
}

size_t count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST(WindowsProgram, LogOffDuringARecordingFinishesItFirst) {
  test::TempDir dir("vidlark-app");
  Program app(dir, settings(dir, true));
  ASSERT_TRUE(app.wait_for_log("全局快捷键已注册")) << app.log();
  app.choose(kRecord);
  ASSERT_TRUE(app.wait_for_log("开始录制")) << app.log();
  ASSERT_TRUE(app.wait_for_frames(5)) << app.log();

  // As Windows ends a session: it asks, tells, and ends the process once the telling returns.
  EXPECT_EQ(app.send(shell::win::kLoopWindowClass, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF),
            std::optional<LRESULT>(TRUE))
      << "the program refused or did not hear the end of the session";
  EXPECT_EQ(app.send(shell::win::kLoopWindowClass, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF),
            std::optional<LRESULT>(0));
  app.kill();

  const std::string log = app.log();
  ASSERT_NE(position(log, "停止录制"), std::string::npos) << log;
  EXPECT_LT(position(log, "停止录制"), position(log, "影雀退出")) << log;
  EXPECT_LT(position(log, "影雀退出"), position(log, "全局快捷键已注销")) << log;
  const auto made = videos(dir);
  ASSERT_EQ(made.size(), 1u) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made[0], m, std::regex(R"(frames (\d+) \+ sound (\d+))")))
      << made[0];
  EXPECT_GE(std::stoi(m[1]), 5);
  EXPECT_EQ(temporary_files(dir), 0u);
}

HWND visible_menu() {
  HWND menu = ::FindWindowW(L"#32768", nullptr);
  return menu && ::IsWindowVisible(menu) ? menu : nullptr;
}

TEST(WindowsProgram, QuitWhileTheTrayMenuIsOpenStillEnds) {
  test::TempDir dir("vidlark-app");
  Program app(dir, settings(dir, false));
  ASSERT_TRUE(app.wait_for_log("全局快捷键已注册")) << app.log();

  // The menu opens on the button's release and runs its own message loop meanwhile.
  app.post(shell::win::kTrayWindowClass, shell::win::kTrayCallbackMessage, 1, WM_RBUTTONUP);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!visible_menu() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(visible_menu()) << "the tray menu did not open";
  // A quit that arrives now is handled inside the menu's loop.
  app.post(shell::win::kTrayWindowClass, WM_COMMAND, MAKEWPARAM(kQuit, 0), 0);
  std::this_thread::sleep_for(500ms);
  app.post(shell::win::kTrayWindowClass, WM_KEYDOWN, VK_ESCAPE, 0);
  HWND menu = visible_menu();
  if (menu) ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);

  // Either it ends now, or the next 退出 ends it.
  for (int i = 0; i < 100 && app.running(); ++i) std::this_thread::sleep_for(50ms);
  if (app.running()) app.choose(kQuit);
  EXPECT_EQ(app.wait_exit(), std::optional<DWORD>(0)) << app.log();
  EXPECT_EQ(count(app.log(), "影雀退出"), 1u) << app.log();
}

}  // namespace
}  // namespace vidlark
