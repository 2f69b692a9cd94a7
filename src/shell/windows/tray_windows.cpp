// The notification-area icon through Shell_NotifyIconW. A hidden window of its own receives the
// icon's mouse messages and the menu's commands, so every handler runs on the thread that made
// the icon (the event loop's).

#include <windows.h>

#include <shellapi.h>

#include <cwchar>

#include "platform/windows/wide_text.h"
#include "shell/tray.h"
#include "shell/windows/shell_windows.h"

namespace vidlark::shell {

namespace {

using platform::win::widen;

// A PNG image as an icon: CreateIconFromResourceEx takes PNG data as one icon image.
HICON icon_from_png(const std::string& png) {
  if (png.size() < 8) return nullptr;
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                    static_cast<DWORD>(png.size()), TRUE, 0x00030000, 0, 0,
                                    LR_DEFAULTCOLOR);
}

class WinTrayIcon final : public TrayIcon {
 public:
  explicit WinTrayIcon(TrayOptions options) : options_(std::move(options)) {}

  ~WinTrayIcon() override {
    if (added_) ::Shell_NotifyIconW(NIM_DELETE, &data_);
    if (menu_) ::DestroyMenu(menu_);
    if (window_) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
    if (icon_ && owns_icon_) ::DestroyIcon(icon_);
  }

  Result<void> create() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTrayIcon::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = win::kTrayWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return make_error(platform::win::last_error_text());
    // A hidden top-level window rather than a message-only one: TrackPopupMenu needs a window
    // that can be made the foreground one, or the menu does not close when clicked away.
    window_ = ::CreateWindowExW(0, win::kTrayWindowClass, widen(options_.id).c_str(), WS_POPUP, 0,
                                0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!window_) return make_error(platform::win::last_error_text());
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    menu_ = ::CreatePopupMenu();
    if (!menu_) return make_error(platform::win::last_error_text());
    for (size_t i = 0; i < options_.menu.size(); ++i) {
      const MenuEntry& entry = options_.menu[i];
      const bool separator = entry.id.empty() && entry.text.empty();
      const BOOL appended = separator ? ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr)
                                      : ::AppendMenuW(menu_, MF_STRING, win::kFirstMenuCommand + i,
                                                      widen(entry.text).c_str());
      if (!appended) return make_error(platform::win::last_error_text());
    }

    icon_ = icon_from_png(options_.icon_png);
    owns_icon_ = icon_ != nullptr;
    if (!icon_) icon_ = ::LoadIconW(nullptr, IDI_APPLICATION);

    data_.cbSize = sizeof data_;
    data_.hWnd = window_;
    data_.uID = 1;
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data_.uCallbackMessage = win::kTrayCallbackMessage;
    data_.hIcon = icon_;
    const std::wstring tip = widen(options_.tooltip);
    std::wcsncpy(data_.szTip, tip.c_str(), std::size(data_.szTip) - 1);
    if (!::Shell_NotifyIconW(NIM_ADD, &data_)) return make_error("无法创建托盘图标");
    added_ = true;
    return {};
  }

  const std::string& id() const override { return options_.id; }

  void activate_menu_item(std::string_view item_id) override {
    for (size_t i = 0; i < options_.menu.size(); ++i)
      if (options_.menu[i].id == item_id && !item_id.empty())
        ::SendMessageW(window_, WM_COMMAND, MAKEWPARAM(win::kFirstMenuCommand + i, 0), 0);
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<WinTrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Sent to every top-level window when Explorer (re)starts: its notification area starts empty
    // and forgets the icons added before.
    static const UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    if (self) {
      if (message == taskbar_created && taskbar_created != 0) {
        self->added_ = ::Shell_NotifyIconW(NIM_ADD, &self->data_) != FALSE;
        return 0;
      }
      if (message == win::kTrayCallbackMessage) {
        self->on_icon_message(static_cast<UINT>(l));
        return 0;
      }
      if (message == WM_COMMAND && HIWORD(w) == 0) {
        self->on_command(LOWORD(w));
        return 0;
      }
    }
    return ::DefWindowProcW(window, message, w, l);
  }

  void on_icon_message(UINT mouse) {
    TrayEvent event;
    bool open_menu = false;
    switch (mouse) {
      case WM_LBUTTONDOWN:
        event = {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down};
        break;
      case WM_LBUTTONUP:
        event = {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up};
        open_menu = true;
        break;
      case WM_RBUTTONDOWN:
        event = {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Down};
        break;
      case WM_RBUTTONUP:
        event = {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up};
        open_menu = true;
        break;
      case WM_MBUTTONDOWN:
        event = {TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Down};
        break;
      case WM_MBUTTONUP:
        event = {TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up};
        break;
      case WM_LBUTTONDBLCLK:
        event = {TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Down};
        break;
      case WM_RBUTTONDBLCLK:
        event = {TrayEvent::Kind::DoubleClick, MouseButton::Right, ButtonState::Down};
        break;
      case WM_MOUSEMOVE:
        event = {TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up};
        break;
      default:
        return;
    }
    // The icon's handler first: a left click shows the main window, and the menu then opens
    // over it.
    if (options_.on_icon) options_.on_icon(event);
    if (open_menu) show_menu();
  }

  void show_menu() {
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would stay open after a click elsewhere.
    ::SetForegroundWindow(window_);
    ::TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
  }

  void on_command(UINT command) {
    if (command < win::kFirstMenuCommand) return;
    const size_t index = command - win::kFirstMenuCommand;
    if (index >= options_.menu.size() || options_.menu[index].id.empty()) return;
    if (options_.on_menu) options_.on_menu(options_.menu[index].id);
  }

  TrayOptions options_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  bool owns_icon_ = false;
  bool added_ = false;
  NOTIFYICONDATAW data_{};
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayOptions options) {
  auto icon = std::make_unique<WinTrayIcon>(std::move(options));
  if (auto created = icon->create(); !created) return Error{created.error()};
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace vidlark::shell
