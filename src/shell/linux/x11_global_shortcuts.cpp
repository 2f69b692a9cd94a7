// System-wide hotkeys as passive key grabs on the root window of our own X connection. The
// connection is watched by a GLib source on the default main context, so handlers run on the
// thread that runs the GTK main loop.

#include <glib.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/global_shortcuts.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vidlark::shell {
namespace {

KeySym keysym_of(const std::string& key) {
  struct Named {
    const char* name;
    KeySym sym;
  };
  static constexpr Named kNamed[] = {
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"Up", XK_Up},
      {"Down", XK_Down},
      {"Left", XK_Left},
      {"Right", XK_Right},
      {"PrintScreen", XK_Print},
      {"Pause", XK_Pause},
      {"-", XK_minus},
      {"=", XK_equal},
      {"[", XK_bracketleft},
      {"]", XK_bracketright},
      {";", XK_semicolon},
      {"'", XK_apostrophe},
      {",", XK_comma},
      {".", XK_period},
      {"/", XK_slash},
      {"\\", XK_backslash},
      {"`", XK_grave},
  };
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z')
    return XK_a + static_cast<KeySym>(key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9')
    return XK_0 + static_cast<KeySym>(key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F') {
    const int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<KeySym>(n - 1);
  }
  for (const auto& named : kNamed)
    if (key == named.name) return named.sym;
  return NoSymbol;
}

// Errors of our requests arrive asynchronously and Xlib's default handler ends the process, so
// every request is made between arm() and collect(), which flushes them with XSync. Xlib has one
// handler per process: errors of other connections (GDK's, the screen capture's) go on to
// whatever handler was installed before.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display)
      : display_(display), outer_(current()), previous_(XSetErrorHandler(&ErrorTrap::handle)) {
    current() = this;
  }
  ~ErrorTrap() {
    XSync(display_, False);
    current() = outer_;
    XSetErrorHandler(previous_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // True when a request since the trap was set (or since the last call) failed.
  bool failed() {
    XSync(display_, False);
    return std::exchange(failed_, false);
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    for (ErrorTrap* trap = current(); trap != nullptr; trap = trap->outer_) {
      if (display == trap->display_) {
        trap->failed_ = true;
        return 0;
      }
      if (trap->outer_ == nullptr && trap->previous_ != nullptr)
        return trap->previous_(display, event);
    }
    return 0;
  }
  static ErrorTrap*& current() {
    static ErrorTrap* trap = nullptr;
    return trap;
  }

  Display* display_;
  ErrorTrap* outer_;
  XErrorHandler previous_;
  bool failed_ = false;
};

class X11GlobalShortcuts;

struct XSource {
  GSource base;
  GPollFD poll;
  X11GlobalShortcuts* owner;  // cleared when the owner goes while the source is dispatching
};

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(Display* display) : display_(display) {
    root_ = DefaultRootWindow(display_);
    num_lock_mask_ = find_num_lock_mask();
    {
      ErrorTrap trap(display_);
      Bool supported = False;
      // Without it a held key arrives as release+press pairs.
      XkbSetDetectableAutoRepeat(display_, True, &supported);
      detectable_repeat_ = supported == True;
    }
    static GSourceFuncs funcs = {&X11GlobalShortcuts::prepare,
                                 &X11GlobalShortcuts::check,
                                 &X11GlobalShortcuts::dispatch,
                                 nullptr,
                                 nullptr,
                                 nullptr};
    auto* source = reinterpret_cast<XSource*>(g_source_new(&funcs, sizeof(XSource)));
    source->poll.fd = ConnectionNumber(display_);
    source->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    source->owner = this;
    g_source_add_poll(&source->base, &source->poll);
    g_source_set_name(&source->base, "vidlark global shortcuts");
    g_source_attach(&source->base, nullptr);
    source_ = source;
  }

  ~X11GlobalShortcuts() override {
    source_->owner = nullptr;
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
    unregister_all();
    XCloseDisplay(display_);
  }

  bool register_shortcut(const shortcuts::Accelerator& accelerator,
                         std::function<void(ShortcutState)> handler) override {
    const KeySym sym = keysym_of(accelerator.key);
    if (sym == NoSymbol) return false;
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return false;  // the keyboard map has no such key
    unsigned int modifiers = 0;
    if (accelerator.ctrl) modifiers |= ControlMask;
    if (accelerator.shift) modifiers |= ShiftMask;
    if (accelerator.alt) modifiers |= Mod1Mask;
    if (accelerator.super) modifiers |= Mod4Mask;
    for (const auto& grab : grabs_)
      if (grab.sym == sym && grab.modifiers == modifiers) return false;

    ErrorTrap trap(display_);
    for (unsigned int extra : variants())
      XGrabKey(display_, code, modifiers | extra, root_, False, GrabModeAsync, GrabModeAsync);
    if (trap.failed()) {
      // Another client holds at least one variant; give back the ones we got.
      for (unsigned int extra : variants()) XUngrabKey(display_, code, modifiers | extra, root_);
      return false;
    }
    grabs_.push_back(Grab{sym, code, modifiers, std::move(handler), false});
    return true;
  }

  void unregister_all() override {
    if (grabs_.empty()) return;
    ErrorTrap trap(display_);
    for (const auto& grab : grabs_)
      if (grab.code != 0)
        for (unsigned int extra : variants())
          XUngrabKey(display_, grab.code, grab.modifiers | extra, root_);
    grabs_.clear();
  }

 private:
  struct Grab {
    KeySym sym;
    KeyCode code;  // 0 while the keyboard map has no key for the symbol
    unsigned int modifiers;
    std::function<void(ShortcutState)> handler;
    bool down;
  };

  // The grab matches the exact modifier state, so the lock keys must be grabbed as well.
  std::array<unsigned int, 4> variants() const {
    return {0u, LockMask, num_lock_mask_, num_lock_mask_ | LockMask};
  }

  unsigned int find_num_lock_mask() const {
    unsigned int mask = 0;
    const KeyCode num_lock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map != nullptr && num_lock != 0) {
      for (int m = 0; m < 8; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
          if (map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
    }
    if (map != nullptr) XFreeModifiermap(map);
    return mask != 0 ? mask : Mod2Mask;
  }

  // A new keyboard map (another layout, say) can move a symbol to another key, or the NumLock
  // modifier to another bit: grab again what the symbols now name.
  void follow_keyboard_map() {
    ErrorTrap trap(display_);
    for (const auto& grab : grabs_)
      if (grab.code != 0)
        for (unsigned int extra : variants())
          XUngrabKey(display_, grab.code, grab.modifiers | extra, root_);
    (void)trap.failed();
    num_lock_mask_ = find_num_lock_mask();
    for (auto& grab : grabs_) {
      grab.down = false;
      grab.code = XKeysymToKeycode(display_, grab.sym);
      if (grab.code == 0) continue;
      for (unsigned int extra : variants())
        XGrabKey(display_, grab.code, grab.modifiers | extra, root_, False, GrabModeAsync,
                 GrabModeAsync);
      if (trap.failed()) {
        // Someone else holds the combination on its new key: it stays unregistered here.
        for (unsigned int extra : variants())
          XUngrabKey(display_, grab.code, grab.modifiers | extra, root_);
        grab.code = 0;
      }
    }
  }

  // What one event asks for: a handler to run with a state, or nothing.
  std::function<void()> handle(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request != MappingPointer && !grabs_.empty()) follow_keyboard_map();
      return {};
    }
    if (event.type != KeyPress && event.type != KeyRelease) return {};
    const XKeyEvent& key = event.xkey;
    constexpr unsigned int kRelevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
    for (auto& grab : grabs_) {
      if (grab.code == 0 || grab.code != key.keycode) continue;
      if (event.type == KeyPress) {
        if ((key.state & kRelevant) != grab.modifiers) continue;
        if (grab.down) return {};  // auto-repeat: only the first press acts
        grab.down = true;
        return [handler = grab.handler] {
          if (handler) handler(ShortcutState::Pressed);
        };
      }
      // The modifiers may be let go before the key, so a release matches by key alone.
      if (!grab.down) continue;
      if (!detectable_repeat_ && repeat_follows(key)) return {};
      grab.down = false;
      return [handler = grab.handler] {
        if (handler) handler(ShortcutState::Released);
      };
    }
    return {};
  }

  // Without detectable auto-repeat a repeat is a release followed at once by a press of the same
  // key with the same time stamp.
  bool repeat_follows(const XKeyEvent& release) {
    if (XEventsQueued(display_, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display_, &next);
    if (next.type == KeyPress && next.xkey.keycode == release.keycode &&
        next.xkey.time == release.time) {
      XNextEvent(display_, &next);
      return true;
    }
    return false;
  }

  static gboolean prepare(GSource* source, gint* timeout) {
    auto* self = reinterpret_cast<XSource*>(source)->owner;
    *timeout = -1;
    return self != nullptr && XEventsQueued(self->display_, QueuedAlready) > 0;
  }

  static gboolean check(GSource* source) {
    auto* xs = reinterpret_cast<XSource*>(source);
    if (xs->owner == nullptr) return FALSE;
    if (xs->poll.revents & G_IO_IN) return XPending(xs->owner->display_) > 0;
    return XEventsQueued(xs->owner->display_, QueuedAlready) > 0;
  }

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* xs = reinterpret_cast<XSource*>(source);
    // A handler may release the shortcuts or destroy this object; check the owner after each.
    while (xs->owner != nullptr && XPending(xs->owner->display_) > 0) {
      XEvent event;
      XNextEvent(xs->owner->display_, &event);
      if (auto run = xs->owner->handle(event)) run();
    }
    return G_SOURCE_CONTINUE;
  }

  Display* display_;
  Window root_;
  unsigned int num_lock_mask_ = Mod2Mask;
  bool detectable_repeat_ = false;
  XSource* source_ = nullptr;
  std::vector<Grab> grabs_;
};

// Where there is no display nothing can be grabbed.
class NoGlobalShortcuts final : public GlobalShortcuts {
 public:
  bool register_shortcut(const shortcuts::Accelerator&,
                         std::function<void(ShortcutState)>) override {
    return false;
  }
  void unregister_all() override {}
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_global_shortcuts() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::make_unique<NoGlobalShortcuts>();
  return std::make_unique<X11GlobalShortcuts>(display);
}

}  // namespace vidlark::shell
