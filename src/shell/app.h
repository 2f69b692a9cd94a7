#pragma once
// Our small desktop framework: the application handle that handlers and plugins work with, its
// windows, the hooks an application registers, and the builder that puts them together. Portable;
// each system's backend (src/shell/linux) implements App, Window and Builder::build.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/assets.h"
#include "shell/gate.h"
#include "shell/global_shortcuts.h"
#include "shell/ipc.h"
#include "shell/manifest.h"
#include "shell/tray.h"

namespace vidlark::shell {

// The immutable application context, built once before the event loop starts.
struct Context {
  AppManifest manifest;
  std::vector<CommandGrant> grants;
  nlohmann::json scopes;   // {"fs": {...}, "opener": {...}}
  nlohmann::json updater;  // {"endpoints": [...], "pubkey": "..."}
  AssetTable assets{{}};
  std::vector<std::string> script_hashes;
  // (document key, quoted hash) for each inline script of a page document.
  std::vector<std::pair<std::string, std::string>> inline_script_hashes;
  std::optional<std::string> default_icon_png;
};

// The context compiled into this program: manifest/ and the built page.
Result<Context> build_context();

struct WindowState {
  std::string title;
  bool visible = false, focused = false, fullscreen = false, maximized = false, minimized = false;
  bool decorated = true, resizable = true, always_on_top = false;
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;  // physical pixels
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  double scale = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Iconifies the window: it stays in the taskbar, from where the user brings it back.
  virtual void minimize() = 0;
  virtual void set_focus() = 0;
  virtual void set_fullscreen(bool value) = 0;
  // Full screen on the monitor of that index in the system's monitor list; backends that cannot
  // choose leave it to the window manager.
  virtual void set_fullscreen_on_monitor(uint32_t index) {
    (void)index;
    set_fullscreen(true);
  }
  virtual WindowState state() const = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

struct WindowEvent {
  WindowEventKind kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// SecondInstance: the program was started again in this session and that start has ended; the
// running one is asked to come forward.
enum class RunEventKind { Ready, ExitRequested, Exit, SecondInstance };
struct RunEvent {
  RunEventKind kind;
  int code = 0;
};

struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};
// The chosen paths, or none when the user cancelled.
using DialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

// The application handle: windows, events, exit, the managed state, the tray and the hotkeys.
// Used on the event-loop thread, except emit and post, which any thread may call.
class App {
 public:
  virtual ~App() = default;

  virtual const Context& context() const = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;

  // Delivers the event to the page of every window (emit) or of one window (emit_to).
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) = 0;
  // Runs `task` on the event-loop thread.
  virtual void post(std::function<void()> task) = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Starts this program anew in place of the running one.
  virtual Result<void> restart() = 0;

  virtual GlobalShortcuts& global_shortcuts() = 0;
  virtual Result<void> add_tray(TrayOptions options) = 0;
  virtual TrayIcon* tray_by_id(std::string_view id) = 0;

  virtual void open_dialog(const DialogOptions& options, DialogDone done) = 0;
  // Hands the address to the desktop's URL handler; `done` runs on the event-loop thread.
  virtual void open_url(const std::string& url, std::function<void(Result<void>)> done) = 0;

  // The managed value of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    for (const auto& [type, value] : managed_)
      if (type == std::type_index(typeid(T))) return std::any_cast<std::shared_ptr<T>>(value);
    return nullptr;
  }

 protected:
  std::vector<std::pair<std::type_index, std::any>> managed_;
};

// A framework command of a plugin, reached as "plugin:<plugin>|<command>".
using PluginCommand =
    std::function<void(App&, const CallOrigin&, const nlohmann::json& args, const Reply&)>;

struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, PluginCommand>> commands;
};

using InvokeHandler =
    std::function<bool(App&, std::string_view name, const nlohmann::json& args, const Reply&)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop until exit is asked, then returns the exit code.
  virtual int run(RunEventHandler on_event) = 0;
};

struct BuilderParts {
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::type_index, std::any>> managed;
  InvokeHandler invoke_handler;
  SetupHook setup;
  WindowEventHandler on_window_event;
};

class Builder {
 public:
  Builder& plugin(Plugin p) {
    parts_.plugins.push_back(std::move(p));
    return *this;
  }
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    parts_.managed.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h) {
    parts_.invoke_handler = std::move(h);
    return *this;
  }
  Builder& setup(SetupHook h) {
    parts_.setup = std::move(h);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler h) {
    parts_.on_window_event = std::move(h);
    return *this;
  }
  const BuilderParts& parts() const { return parts_; }

  // Creates the application on this system's desktop. Defined by the backend.
  Result<std::unique_ptr<Application>> build(Context context);

 private:
  BuilderParts parts_;
};

}  // namespace vidlark::shell
