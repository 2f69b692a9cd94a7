// The desktop backend on Win32, without a page host (the Windows web view cannot be built here):
// a message loop on the main thread, tasks marshalled to it through a hidden message-only
// window, the tray icon and the hotkeys of this folder. The declared windows are not created, so
// the window commands find no window and the page events have no page to go to.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/log.h"
#include "shell/app.h"
#include "shell/log_targets.h"
#include "shell/plugins.h"
#include "shell/windows/shell_windows.h"

namespace vidlark::shell {

namespace {

using win::kLoopWindowClass;
// A task in lParam, owned by the message from the moment it is posted.
constexpr UINT kRunTask = WM_APP + 16;
// Shown by Windows beside the program while the end of the session waits for the exit path.
constexpr const wchar_t* kFinishingReason = L"影雀正在完成录制";

struct Task {
  std::function<void()> fn;
};

win::ShutdownBlockCalls g_shutdown_block;

class WinApp final : public App, public Application {
 public:
  WinApp(BuilderParts parts, Context context)
      : context_(std::move(context)), parts_(std::move(parts)), thread_(::GetCurrentThreadId()) {
    managed_ = parts_.managed;
  }

  ~WinApp() override {
    if (window_) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
  }

  Result<void> init() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinApp::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kLoopWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return make_error(
          fmt::format("cannot register the event loop's window class: {}", ::GetLastError()));
    // A window rather than the thread's own queue: a modal loop (the tray's popup menu) still
    // dispatches window messages, but would drop thread messages. A hidden top-level one rather
    // than a message-only one: only top-level windows hear of the end of the session.
    window_ = ::CreateWindowExW(0, kLoopWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
    if (!window_)
      return make_error(fmt::format("cannot create the event loop's window: {}", ::GetLastError()));
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    for (const auto& declared : context_.manifest.windows)
      log::write(
          log::Level::Debug, target::kWindow,
          fmt::format("window {} not created: no page host on this platform", declared.label));
    return {};
  }

  // App
  const Context& context() const override { return context_; }
  Window* window(std::string_view) override { return nullptr; }
  std::vector<Window*> windows() override { return {}; }
  // No window holds a page to deliver events to.
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  void post(std::function<void()> task) override {
    auto* t = new Task{std::move(task)};
    if (!::PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(t))) delete t;
  }
  void exit(int code) override {
    if (::GetCurrentThreadId() != thread_) return post([this, code] { exit(code); });
    if (!exiting_) {
      exiting_ = true;
      exit_code_ = code;
      if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::ExitRequested, code});
    }
    // A modal loop running now (the tray's popup menu) can swallow WM_QUIT; the main loop also
    // ends on the flag, and a later request posts the quit again rather than being ignored.
    ::PostQuitMessage(exit_code_);
    ::PostMessageW(window_, WM_NULL, 0, 0);
  }
  Result<void> restart() override { return make_error(unsupported_text("plugin:process|restart")); }
  GlobalShortcuts& global_shortcuts() override {
    if (!shortcuts_) shortcuts_ = make_global_shortcuts();
    return *shortcuts_;
  }
  Result<void> add_tray(TrayOptions options) override {
    auto tray = make_tray_icon(std::move(options));
    if (!tray) return make_error(tray.error());
    trays_.push_back(std::move(*tray));
    return {};
  }
  TrayIcon* tray_by_id(std::string_view id) override {
    for (auto& t : trays_)
      if (t->id() == id) return t.get();
    return nullptr;
  }
  void open_dialog(const DialogOptions&, DialogDone done) override {
    // Without a window to own it, the dialog is treated as cancelled.
    post([done = std::move(done)] { done(std::nullopt); });
  }
  void open_url(const std::string&, std::function<void(Result<void>)> done) override {
    post(
        [done = std::move(done)] { done(make_error(unsupported_text("plugin:opener|open_url"))); });
  }

  // Application
  int run(RunEventHandler on_event) override {
    on_run_event_ = std::move(on_event);
    post([this] { start(); });
    MSG msg;
    while (!exiting_ && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    finish();
    // Tasks posted after the loop ended are dropped unrun.
    while (::PeekMessageW(&msg, window_, kRunTask, kRunTask, PM_REMOVE))
      delete reinterpret_cast<Task*>(msg.lParam);
    return exit_code_;
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<WinApp*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case kRunTask: {
        std::unique_ptr<Task> task(reinterpret_cast<Task*>(l));
        if (task && task->fn) task->fn();
        return 0;
      }
      case WM_QUERYENDSESSION:
        // Nothing here has to stop the log-off: a running recording is finished at its end.
        return TRUE;
      case WM_ENDSESSION:
        if (self && w) self->end_session();
        return 0;
      default:
        return ::DefWindowProcW(window, message, w, l);
    }
  }

  // Windows ends the process soon after this returns, without letting the loop run again: the
  // exit path that 退出 takes (finishing a recording, the exit lines) runs here, in full.
  void end_session() {
    if (finished_) return;
    const bool blocking =
        g_shutdown_block.create && g_shutdown_block.create(window_, kFinishingReason);
    if (!exiting_) {
      exiting_ = true;
      if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::ExitRequested, exit_code_});
    }
    finish();
    std::fflush(stdout);
    if (blocking && g_shutdown_block.destroy) g_shutdown_block.destroy(window_);
    ::PostQuitMessage(exit_code_);
  }

  // The end of the event loop, once: the exit event, then the tray icon and the hotkeys go.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Exit, exit_code_});
    // The icon would stay in the notification area until the mouse passes over it.
    trays_.clear();
    shortcuts_.reset();
  }

  void start() {
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Ready, 0});
    if (parts_.setup) {
      auto r = parts_.setup(*this);
      if (!r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(1);
      }
    }
  }

  Context context_;
  BuilderParts parts_;
  DWORD thread_;
  HWND window_ = nullptr;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  RunEventHandler on_run_event_;
  bool exiting_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
};

}  // namespace

win::ShutdownBlockCalls win::set_shutdown_block_calls(ShutdownBlockCalls calls) {
  const ShutdownBlockCalls previous = g_shutdown_block;
  g_shutdown_block = calls;
  return previous;
}

Result<std::unique_ptr<Application>> Builder::build(Context context) {
  auto app = std::make_unique<WinApp>(parts_, std::move(context));
  if (auto r = app->init(); !r) return make_error(r.error());
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace vidlark::shell
