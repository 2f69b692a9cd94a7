// System-wide hotkeys through RegisterHotKey on a hidden message-only window of the thread that
// made them (the event loop's), so WM_HOTKEY and with it the handler arrive on that thread.
// Windows reports no release of a hotkey: handlers only ever see the press. MOD_NOREPEAT keeps a
// held combination from firing again and again.

#include <windows.h>

#include <map>
#include <optional>

#include "shell/global_shortcuts.h"
#include "shell/windows/shell_windows.h"

namespace vidlark::shell {

namespace {

// Turns a key name in the parser's canonical spelling into a virtual-key code, or nullopt when
// there is none. The match is case-sensitive: "R" and "PageDown" are found, "r" and "pagedown" are
// not.
std::optional<UINT> virtual_key(const std::string& key) {
  if (key.size() == 1) {
    const char c = key[0];
    // Virtual-key codes of A-Z and 0-9 equal their ASCII codes, so 'R' is passed on as 0x52
    // without a table.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<UINT>(c);
    switch (c) {
      case '-':
        return VK_OEM_MINUS;
      case '=':
        return VK_OEM_PLUS;
      case '[':
        return VK_OEM_4;
      case ']':
        return VK_OEM_6;
      case ';':
        return VK_OEM_1;
      case '\'':
        return VK_OEM_7;
      case ',':
        return VK_OEM_COMMA;
      case '.':
        return VK_OEM_PERIOD;
      case '/':
        return VK_OEM_2;
      case '\\':
        return VK_OEM_5;
      case '`':
        return VK_OEM_3;
      default:
        return std::nullopt;
    }
  }
  // A lone "F" has already been returned as a letter by the one-character branch, so a function
  // key has two or three characters. "F12" gives n = 12 and VK_F1 + 11, which is VK_F12; "F0" and
  // "F25" fall outside 1 to 24 and are refused.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    const int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return static_cast<UINT>(VK_F1 + n - 1);
    return std::nullopt;
  }
  static const std::map<std::string, UINT> named = {
      {"Space", VK_SPACE},    {"Enter", VK_RETURN},
      {"Tab", VK_TAB},        {"Escape", VK_ESCAPE},
      {"Backspace", VK_BACK}, {"Delete", VK_DELETE},
      {"Insert", VK_INSERT},  {"Home", VK_HOME},
      {"End", VK_END},        {"PageUp", VK_PRIOR},
      {"PageDown", VK_NEXT},  {"Up", VK_UP},
      {"Down", VK_DOWN},      {"Left", VK_LEFT},
      {"Right", VK_RIGHT},    {"PrintScreen", VK_SNAPSHOT},
      {"Pause", VK_PAUSE},
  };
  auto it = named.find(key);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

class WinGlobalShortcuts final : public GlobalShortcuts {
 public:
  WinGlobalShortcuts() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinGlobalShortcuts::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = win::kHotkeyWindowClass;
    ::RegisterClassExW(&wc);
    window_ = ::CreateWindowExW(0, win::kHotkeyWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, instance, nullptr);
    // The window procedure is static and finds its object through this slot. Messages sent during
    // creation come before it is set and go to DefWindowProcW.
    if (window_) ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  // The hotkeys go first because UnregisterHotKey needs the live window; the slot is cleared next,
  // so that nothing sent while the window is destroyed reaches this object.
  ~WinGlobalShortcuts() override {
    unregister_all();
    if (window_) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
  }

  bool register_shortcut(const shortcuts::Accelerator& accelerator,
                         std::function<void(ShortcutState)> handler) override {
    // Without a window each registration is refused, which is how a failed construction shows
    // itself to callers.
    if (!window_) return false;
    const auto key = virtual_key(accelerator.key);
    if (!key) return false;
    UINT modifiers = MOD_NOREPEAT;
    if (accelerator.ctrl) modifiers |= MOD_CONTROL;
    if (accelerator.shift) modifiers |= MOD_SHIFT;
    if (accelerator.alt) modifiers |= MOD_ALT;
    if (accelerator.super) modifiers |= MOD_WIN;
    // The id is used up only on success: if id 2 is refused, the next attempt tries 2 again.
    const int id = next_id_;
    // Refused when another program (or another instance) holds the combination.
    if (!::RegisterHotKey(window_, id, modifiers, *key)) return false;
    ++next_id_;
    handlers_[id] = std::move(handler);
    return true;
  }

  // Ids are not started afresh here, so a WM_HOTKEY still queued for a removed hotkey finds no
  // entry instead of a later hotkey's handler.
  void unregister_all() override {
    for (const auto& [id, handler] : handlers_) ::UnregisterHotKey(window_, id);
    handlers_.clear();
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_HOTKEY) {
      auto* self =
          reinterpret_cast<WinGlobalShortcuts*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self) {
        // WM_HOTKEY carries the registration id in wParam. An unknown id is ignored, and so is an
        // empty handler, since calling an empty std::function throws.
        auto it = self->handlers_.find(static_cast<int>(w));
        if (it != self->handlers_.end() && it->second) {
          // A copy: the handler may unregister everything, this entry included.
          auto handler = it->second;
          handler(ShortcutState::Pressed);
        }
      }
      return 0;
    }
    return ::DefWindowProcW(window, message, w, l);
  }

  HWND window_ = nullptr;
  int next_id_ = 1;
  std::map<int, std::function<void(ShortcutState)>> handlers_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_global_shortcuts() {
  return std::make_unique<WinGlobalShortcuts>();
}

}  // namespace vidlark::shell
