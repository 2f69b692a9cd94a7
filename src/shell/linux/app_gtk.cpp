// The desktop backend on GTK 3 + WebKitGTK 4.1: windows from the manifest, the page served on our
// own scheme, the request relay in a private script world, events marshalled to the main loop.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "shell/app.h"
#include "shell/instance.h"
#include "shell/log_targets.h"
#include "shell/plugins.h"
#include "shell/updater/updater.h"

namespace vidlark::shell {

namespace {

constexpr const char* kScheme = "vidlark";
constexpr const char* kOrigin = "vidlark://app";
constexpr const char* kWorld = "vidlark";
constexpr const char* kHandler = "ipc";

// Runs in the private world of our own pages only: hands requests that the page dispatches as
// DOM events to the native handler, which the page's own world cannot reach, and marks the first
// frame painted after the page has loaded.
constexpr const char* kRelay = R"JS(
(() => {
  const post = (text) => window.webkit.messageHandlers.ipc.postMessage(text);
  window.addEventListener('vidlark:ipc-request', (e) => {
    if (typeof e.detail === 'string') post(e.detail);
  });
  window.addEventListener('load', () => requestAnimationFrame(() => post('{"paint":true}')));
})();
)JS";

// Runs in the page's own world: its console messages go to our logger rather than to standard
// error, where WebKit would write every one of them unfiltered.
constexpr const char* kConsoleRelay = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers.console;
  if (!handler) return;
  const text = (a) => {
    if (typeof a === 'string') return a;
    try {
      const json = JSON.stringify(a);
      return json === undefined ? String(a) : json;
    } catch (e) {
      return String(a);
    }
  };
  for (const level of ['debug', 'log', 'info', 'warn', 'error']) {
    const original = console[level];
    console[level] = function (...args) {
      try {
        handler.postMessage(level + ' ' + args.map(text).join(' '));
      } catch (e) {}
      return original.apply(this, args);
    };
  }
})();
)JS";
constexpr const char* kConsoleHandler = "console";
constexpr std::size_t kConsoleLineLimit = 4096;

// The signals that end the program the way its quit item does.
constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  const std::string prefix = std::string(kOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

class GtkApp;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, const WindowSpec& declared) : app_(app), declared_(declared) {}

  const std::string& label() const override { return declared_.label; }
  // A window shown again is placed anew by the window manager, on whatever monitor the pointer
  // is: put back where it was, so that stepping aside for a region selection does not move it.
  void show() override {
    if (!window_) return;
    if (hidden_at_ && !gtk_widget_get_visible(GTK_WIDGET(window_)))
      gtk_window_move(window_, hidden_at_->first, hidden_at_->second);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }
  void hide() override {
    if (!window_) return;
    if (gtk_widget_get_visible(GTK_WIDGET(window_)) && !fullscreen_wanted_) {
      int x = 0, y = 0;
      gtk_window_get_position(window_, &x, &y);
      hidden_at_ = std::make_pair(x, y);
    }
    gtk_widget_hide(GTK_WIDGET(window_));
  }
  void minimize() override {
    if (window_) gtk_window_iconify(window_);
  }
  void set_focus() override {
    // gtk_window_present also maps a hidden window: a focus request must never show the
    // transparent overlay, which would then catch the clicks meant for the screen below it.
    if (window_ && gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
  }
  void set_fullscreen(bool value) override {
    if (!window_) return;
    fullscreen_wanted_ = value;
    // A window that may not be resized carries fixed size hints, which window managers honour
    // even for full screen: lift them while it fills the screen.
    if (value) {
      gtk_window_set_resizable(window_, TRUE);
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
      gtk_window_set_resizable(window_, declared_.resizable);
    }
  }
  void set_fullscreen_on_monitor(uint32_t index) override;
  WindowState state() const override {
    WindowState s;
    if (!window_) return s;
    GtkWidget* w = GTK_WIDGET(window_);
    const char* title = gtk_window_get_title(window_);
    s.title = title ? title : "";
    s.visible = gtk_widget_get_visible(w);
    s.focused = gtk_window_is_active(window_);
    s.fullscreen = (window_state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.maximized = gtk_window_is_maximized(window_);
    s.minimized = (window_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.decorated = gtk_window_get_decorated(window_);
    s.resizable = declared_.resizable;
    s.always_on_top = declared_.always_on_top;
    const int scale = gtk_widget_get_scale_factor(w);
    s.scale = scale;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &width, &height);
    s.inner_x = s.outer_x = x * scale;
    s.inner_y = s.outer_y = y * scale;
    s.inner_width = width * scale;
    s.inner_height = height * scale;
    s.outer_width = s.inner_width;
    s.outer_height = s.inner_height;
    if (GdkWindow* gw = gtk_widget_get_window(w)) {
      // The client area's corner on the screen; gtk_window_get_position gives the frame's.
      int ox = 0, oy = 0;
      gdk_window_get_origin(gw, &ox, &oy);
      s.inner_x = ox * scale;
      s.inner_y = oy * scale;
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      s.outer_x = frame.x * scale;
      s.outer_y = frame.y * scale;
      s.outer_width = frame.width * scale;
      s.outer_height = frame.height * scale;
    }
    return s;
  }

  GtkApp& app_;
  WindowSpec declared_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GdkWindowState window_state_ = GdkWindowState(0);
  bool fullscreen_wanted_ = false;
  std::optional<std::pair<int, int>> hidden_at_;
};

// The window manager keeps a full-screen window on its monitor and fills the monitor under the
// corner of a window that asks for full screen: let go, move there, then fill again. The move is
// sent at once; the toolkit would send it only at its next layout, after the request.
void GtkWindowImpl::set_fullscreen_on_monitor(uint32_t index) {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk_display_get_monitor(display, int(index));
  if (!monitor) return set_fullscreen(true);
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  if (fullscreen_wanted_) gtk_window_unfullscreen(window_);
  gtk_window_move(window_, area.x, area.y);
  GtkWidget* widget = GTK_WIDGET(window_);
  if (GdkWindow* gw = gtk_widget_get_window(widget))
    if (gtk_widget_get_mapped(widget)) gdk_window_move(gw, area.x, area.y);
  set_fullscreen(true);
}

void deliver_window_event(GtkWindowImpl& w, WindowEvent& e);

struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer data) {
  std::unique_ptr<Task> t(static_cast<Task*>(data));
  t->fn();
  return G_SOURCE_REMOVE;
}

class GtkApp final : public App, public Application {
 public:
  GtkApp(BuilderParts parts, Context context, bool automation)
      : context_(std::move(context)),
        parts_(std::move(parts)),
        automation_(automation),
        folders_(app_folders(context_.manifest.identifier)),
        server_(context_.assets, context_.manifest.csp, context_.script_hashes, random_nonce),
        router_(build_plugins(), CommandGate(context_.grants), wrap_invoke()) {
    managed_ = parts_.managed;
    server_.set_inline_script_hashes(context_.inline_script_hashes);
  }

  // App
  const Context& context() const override { return context_; }
  Window* window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label && w->window_) return w.get();
    return nullptr;
  }
  std::vector<Window*> windows() override {
    std::vector<Window*> out;
    for (auto& w : windows_)
      if (w->window_) out.push_back(w.get());
    return out;
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::string script = dom_event_script(kPageEvent, event_message(event, payload));
    post([this, script = std::move(script)] {
      for (auto& w : windows_) run_script(*w, script);
    });
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override {
    std::string script = dom_event_script(kPageEvent, event_message(event, payload));
    post([this, label = std::string(label), script = std::move(script)] {
      for (auto& w : windows_)
        if (w->label() == label) run_script(*w, script);
    });
  }
  void post(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, nullptr);
  }
  void exit(int code) override {
    if (exiting_) return;
    exiting_ = true;
    // The main loop no longer runs while the exit finishes a recording: a further signal must
    // end the program at once, as the signal would by itself.
    for (int signo : kExitSignals) std::signal(signo, SIG_DFL);
    exit_code_ = code;
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::ExitRequested, code});
    if (loop_) g_main_loop_quit(loop_);
  }
  Result<void> restart() override {
    restart_ = true;
    exit(0);
    return {};
  }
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
  void open_dialog(const DialogOptions& options, DialogDone done) override;
  void open_url(const std::string& url, std::function<void(Result<void>)> done) override {
    auto r = platform::spawn_detached("vidlark-opener", [this, url, done]() {
      auto out = platform::run_process({"xdg-open", url});
      Result<void> r;
      if (!out)
        r = make_error(fmt::format("failed to open {}: {}", url, out.error()));
      else if (out->exit_code != 0)
        r = make_error(fmt::format("failed to open {}: {}", url, out->err));
      post([done, r] { done(r); });
    });
    if (!r) done(make_error(r.error()));
  }

  // Application
  int run(RunEventHandler on_event) override {
    on_run_event_ = std::move(on_event);
    for (int signo : kExitSignals)
      g_unix_signal_add_full(G_PRIORITY_HIGH, signo, on_exit_signal, new SignalSlot{this, signo},
                             [](gpointer p) { delete static_cast<SignalSlot*>(p); });
    instance_ = claim_instance(context_.manifest.identifier, [this] {
      if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::SecondInstance, 0});
    });
    if (!instance_) {
      log::write(log::Level::Info, target::kInstance,
                 "already running: asked the running program to show its main window");
      return 0;
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    post([this] { start(); });
    g_main_loop_run(loop_);
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Exit, exit_code_});
    if (restart_) relaunch();
    return exit_code_;
  }

  Result<void> init();
  void window_event(GtkWindowImpl& w, WindowEvent& e) {
    if (parts_.on_window_event) parts_.on_window_event(*this, w, e);
  }

 private:
  std::vector<Plugin> build_plugins() {
    std::vector<Plugin> all = core_plugins();
    for (auto& p : parts_.plugins) all.push_back(p);
    return all;
  }
  InvokeHandler wrap_invoke() {
    return [this](App& app, std::string_view name, const nlohmann::json& args, const Reply& reply) {
      return parts_.invoke_handler && parts_.invoke_handler(app, name, args, reply);
    };
  }

  void start();
  void create_window(GtkWindowImpl& w);
  void run_script(GtkWindowImpl& w, const std::string& script) {
    if (!w.view_) return;
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), script.size(), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void on_message(GtkWindowImpl& w, const std::string& text);
  void add_console_relay(GtkWindowImpl& w);
  void serve(WebKitURISchemeRequest* request);

 public:
  void update_overlay_input_shapes();

 private:
  void relaunch();

  struct SignalSlot {
    GtkApp* app;
    int signo;
  };
  static gboolean on_exit_signal(gpointer data) {
    auto* slot = static_cast<SignalSlot*>(data);
    log::write(log::Level::Info, target::kSignals,
               fmt::format("SIG{} received: exiting", sigabbrev_np(slot->signo)));
    slot->app->exit(0);
    return G_SOURCE_CONTINUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->serve(request);
  }
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    for (auto& w : app->windows_)
      if (w->view_ && w->declared_.visible) return w->view_;
    return app->windows_.empty() ? nullptr : app->windows_.front()->view_;
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
  }

  Context context_;
  BuilderParts parts_;
  bool automation_;
  AppFolders folders_;
  PageServer server_;
  Router router_;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  RunEventHandler on_run_event_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
  std::vector<std::string> argv_;
  std::unique_ptr<InstanceGuard> instance_;

 public:
  void set_argv(std::vector<std::string> argv) { argv_ = std::move(argv); }
};

Result<void> GtkApp::init() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webview_data_dir(folders_).c_str(), "base-cache-directory",
      webview_cache_dir(folders_).c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  if (context_.default_icon_png) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    bool ok = loader != nullptr &&
              gdk_pixbuf_loader_write(
                  loader, reinterpret_cast<const guchar*>(context_.default_icon_png->data()),
                  context_.default_icon_png->size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    if (ok)
      gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    else {
      log::write(log::Level::Warn, target::kIcon,
                 fmt::format("failed to load the default window icon from the application icon "
                             "resource: {}",
                             error ? error->message : "unreadable image"));
      context_.default_icon_png.reset();
    }
    if (error) g_error_free(error);
    if (loader) g_object_unref(loader);
  } else {
    log::write(log::Level::Warn, target::kIcon,
               "failed to load the default window icon from the application icon resource: "
               "the program carries no icon");
  }
  for (const auto& declared : context_.manifest.windows)
    windows_.push_back(std::make_unique<GtkWindowImpl>(*this, declared));
  return {};
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  WindowEvent e{WindowEventKind::CloseRequested};
  deliver_window_event(*w, e);
  return e.close_prevented ? TRUE : FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->window_state_ = e->new_window_state;
  return FALSE;
}

gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log::write(log::Level::Debug, target::kWindow,
               fmt::format("navigation to {} refused", uri ? uri : "(none)"));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A transparent window that stays above the others covers the screen while shown: every
// press would land on it. Our other windows keep their own presses through a hole of their
// frame's size in its input shape, kept in step as they move, resize, show and hide.
bool is_overlay(const GtkWindowImpl& w) {
  return w.declared_.transparent && w.declared_.always_on_top;
}

void GtkApp::update_overlay_input_shapes() {
  for (auto& overlay : windows_) {
    if (!overlay->window_ || !is_overlay(*overlay)) continue;
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(overlay->window_));
    if (!own) continue;
    int ox = 0, oy = 0;
    gdk_window_get_origin(own, &ox, &oy);
    const cairo_rectangle_int_t all = {0, 0, gdk_window_get_width(own), gdk_window_get_height(own)};
    cairo_region_t* shape = cairo_region_create_rectangle(&all);
    for (auto& other : windows_) {
      if (other.get() == overlay.get() || !other->window_ || is_overlay(*other)) continue;
      GtkWidget* widget = GTK_WIDGET(other->window_);
      GdkWindow* gw = gtk_widget_get_window(widget);
      if (!gw || !gtk_widget_get_mapped(widget)) continue;
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      const cairo_rectangle_int_t hole = {frame.x - ox, frame.y - oy, frame.width, frame.height};
      cairo_region_subtract_rectangle(shape, &hole);
    }
    gtk_widget_input_shape_combine_region(GTK_WIDGET(overlay->window_), shape);
    cairo_region_destroy(shape);
  }
}

gboolean reshape_overlays(GtkWidget*, GdkEvent*, gpointer app) {
  static_cast<GtkApp*>(app)->update_overlay_input_shapes();
  return FALSE;
}

void watch_for_overlay_shapes(GtkApp& app, GtkWidget* win) {
  for (const char* signal : {"configure-event", "map-event", "unmap-event"})
    g_signal_connect(win, signal, G_CALLBACK(reshape_overlays), &app);
}

// Without compositing, the view copies each repainted area over what the window showed before:
// pixels that turned transparent (an undone or erased stroke) never replace the old ones, and a
// see-through window keeps showing them. Composited, every frame is the page's whole picture.
WebKitHardwareAccelerationPolicy acceleration_policy(const WindowSpec& declared) {
  return declared.transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                              : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// The engine's own menu offers Back, Forward, Stop and Reload: a reload in the middle of a
// recording would show a page that knows nothing of it. Text fields keep their editing entries.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  const bool selection = webkit_hit_test_result_context_is_selection(hit);
  if (!editable && !selection) return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        if (editable) break;
        [[fallthrough]];
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Below its least size the page's rows would overflow their columns.
void set_minimum_size(GtkWindow* window, const WindowSpec& declared) {
  if (declared.min_width == 0 && declared.min_height == 0) return;
  GdkGeometry hints = {};
  hints.min_width = int(declared.min_width);
  hints.min_height = int(declared.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

struct MessageSlot {
  GtkApp* app;
  GtkWindowImpl* window;
};

void GtkApp::start() {
  for (auto& w : windows_) create_window(*w);
  if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Ready, 0});
  if (parts_.setup) {
    auto r = parts_.setup(*this);
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
}

void GtkApp::create_window(GtkWindowImpl& w) {
  const WindowSpec& declared = w.declared_;
  w.content_ = webkit_user_content_manager_new();
  WebKitUserScript* relay = nullptr;
  {
    const std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    relay = webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                             allow_list, nullptr);
  }
  webkit_user_content_manager_add_script(w.content_, relay);
  webkit_user_script_unref(relay);
  g_signal_connect_data(
      w.content_, "script-message-received::ipc",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* slot = static_cast<MessageSlot*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        slot->app->on_message(*slot->window, text ? text : "");
        g_free(text);
      }),
      new MessageSlot{this, &w},
      [](gpointer data, GClosure*) { delete static_cast<MessageSlot*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_in_world(w.content_, kHandler,
                                                                       kWorld);
  add_console_relay(w);

  WebKitWebView* related = nullptr;
  for (auto& other : windows_)
    if (other->view_ && other.get() != &w) related = other->view_;
  if (related) {
    // A related view takes the automation flag of the view it shares its process with.
    w.view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                           "user-content-manager", w.content_, nullptr));
  } else {
    w.view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", w.content_,
                                           "is-controlled-by-automation", automation_, nullptr));
  }
  // Settings of its own: a related view would otherwise share the first view's, and with them
  // its compositing mode. The page's console lines reach our logger instead of standard output.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy(declared));
  // Drawn through GL, the overlay's canvas held the page up on the first stroke after a show and
  // its moves merged into one straight line; a canvas in memory paints each move as it comes.
  if (declared.transparent) webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_web_view_set_settings(w.view_, settings);
  g_object_unref(settings);
  g_signal_connect(w.view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w.view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.window_ = GTK_WINDOW(win);
  if (declared.title) gtk_window_set_title(w.window_, declared.title->c_str());
  gtk_window_set_default_size(w.window_, int(declared.width), int(declared.height));
  set_minimum_size(w.window_, declared);
  gtk_window_set_resizable(w.window_, declared.resizable);
  gtk_window_set_decorated(w.window_, declared.decorations);
  if (declared.center) gtk_window_set_position(w.window_, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(w.window_, declared.always_on_top);
  gtk_window_set_skip_taskbar_hint(w.window_, declared.skip_taskbar);
  gtk_window_set_skip_pager_hint(w.window_, declared.skip_taskbar);
  gtk_window_set_focus_on_map(w.window_, declared.focus);
  if (declared.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    g_signal_connect(win, "draw", G_CALLBACK(on_draw_transparent), nullptr);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view_, &clear);
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), &w);
  watch_for_overlay_shapes(*this, win);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     WindowEvent e{WindowEventKind::Destroyed};
                     deliver_window_event(*self, e);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   &w);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w.view_));

  // The route names the document; what follows "#" stays with the page.
  std::string url = declared.url;
  if (url.rfind(std::string(kScheme) + ":", 0) != 0) url = std::string(kOrigin) + "/" + url;
  webkit_web_view_load_uri(w.view_, url.c_str());
  if (declared.visible) {
    gtk_widget_show_all(win);
    if (declared.focus) gtk_window_present(w.window_);
  } else {
    gtk_widget_realize(win);
    gtk_widget_show(GTK_WIDGET(w.view_));
  }
}

void GtkApp::add_console_relay(GtkWindowImpl& w) {
  const std::string allow = std::string(kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* relay =
      webkit_user_script_new(kConsoleRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w.content_, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(
      w.content_, "script-message-received::console",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        std::string line = text ? text : "";
        g_free(text);
        if (line.size() > kConsoleLineLimit) line.resize(kConsoleLineLimit);
        log::write(log::Level::Debug, target::kConsole, line);
      }),
      nullptr);
  webkit_user_content_manager_register_script_message_handler(w.content_, kConsoleHandler);
}

void GtkApp::on_message(GtkWindowImpl& w, const std::string& text) {
  if (text == R"({"paint":true})") {
    log::write(log::Level::Debug, target::kWindow, fmt::format("first paint: {}", w.label()));
    return;
  }
  auto read = read_request(text);
  const auto* refused = std::get_if<RequestRefusal>(&read);
  if (refused) log::write(log::Level::Debug, target::kIpc, "bad request: " + refused->error);
  if (refused && !refused->id) return;
  const uint64_t id = refused ? *refused->id : std::get<Request>(read).id;
  GtkWindowImpl* target_window = &w;
  Reply reply([this, target_window, id](const commands::Answer& answer) {
    std::string script = dom_event_script(kReplyEvent, reply_message(id, answer));
    // Answers may come from another thread (a dialog, a download): always through the loop.
    post([this, target_window, script = std::move(script)] { run_script(*target_window, script); });
  });
  if (refused) return reply.reject(refused->error);
  // The message itself says nothing of its sender: the page that is loaded in the view now is
  // the caller, and only our own scheme counts as local.
  CallOrigin origin{w.label(), w.view_ && is_own_uri(webkit_web_view_get_uri(w.view_))};
  router_.route(*this, origin, std::get<Request>(read), reply);
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The path stays encoded here: the page server decodes it once. Decoding it twice would let
  // "%252e" name a file as "." does, and a "%00" or bytes that are not UTF-8 would fail the parse
  // instead of getting the page document.
  GUri* parsed =
      g_uri_parse(uri, GUriFlags(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_PARSE_RELAXED), nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  const bool ours = host && std::strcmp(host, "app") == 0;
  if (parsed) g_uri_unref(parsed);
  if (!ours) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto page = server_.serve(path);
  if (!page) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(page->body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body->data(), gssize(body->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "body", body,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page->headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::open_dialog(const DialogOptions& options, DialogDone done) {
  GtkWindow* parent = nullptr;
  if (Window* main = window("main")) parent = static_cast<GtkWindowImpl*>(main)->window_;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title ? options.title->c_str() : nullptr, parent,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  if (options.default_path)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path->c_str());
  auto* slot = new DialogDone(std::move(done));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
                     // Escape and closing the dialog answer with other codes than cancel: all
                     // of them are a cancel.
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f; f = f->next) {
                         chosen->emplace_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                     }
                     (*done)(std::move(chosen));
                     g_object_unref(d);
                   }),
                   slot);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkApp::relaunch() {
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  // The file at the program's path, not /proc/self/exe: after an update that is the old image,
  // which the kernel keeps alive for the running process.
  auto exe = updater::running_executable();
  if (!exe) {
    log::warn(target::kWindow, "restart failed: {}", exe.error());
    return;
  }
  // The new program claims the instance itself; it must find the claim free.
  instance_.reset();
  // exec keeps ignored signals ignored and blocked ones blocked: the new program starts as one
  // started afresh would.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  execv(exe->c_str(), args.data());
  log::warn(target::kWindow, "restart failed: {}", std::strerror(errno));
}

void deliver_window_event(GtkWindowImpl& w, WindowEvent& e) {
  w.app_.window_event(w, e);
}

// The program's arguments, for a restart and for the automation switch that WebDriver passes.
std::vector<std::string> program_arguments() {
  std::vector<std::string> out;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return out;
  std::string current;
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
    if (c == 0) {
      out.push_back(current);
      current.clear();
    } else {
      current += char(c);
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace

// The toolkit's own records go into our logger, under targets of their own ("glib::Gtk", ...),
// and pass its filter like those of any other component.
GLogWriterOutput forward_glib_record(GLogLevelFlags level, const GLogField* fields, gsize n,
                                     gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    const char* key = fields[i].key;
    if (fields[i].length < 0 && std::strcmp(key, "GLIB_DOMAIN") == 0)
      domain = std::string("glib::") + static_cast<const char*>(fields[i].value);
    else if (fields[i].length < 0 && std::strcmp(key, "MESSAGE") == 0)
      message = static_cast<const char*>(fields[i].value);
  }
  log::Level ours = log::Level::Debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    ours = log::Level::Error;
  else if (level & G_LOG_LEVEL_WARNING)
    ours = log::Level::Warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    ours = log::Level::Info;
  log::write(ours, domain, message);
  return G_LOG_WRITER_HANDLED;
}

Result<std::unique_ptr<Application>> Builder::build(Context context) {
  g_log_set_writer_func(forward_glib_record, nullptr, nullptr);
  // The windows' WM_CLASS (both of its parts) is the identifier, as the desktop entry's
  // StartupWMClass says, so that the desktop groups the windows with their launcher.
  g_set_prgname(context.manifest.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
  // Only now: GTK's start-up sets a class of its own over one given earlier, losing it.
  gdk_set_program_class(context.manifest.identifier.c_str());
  const auto args = program_arguments();
  bool automation = false;
  for (const auto& a : args)
    if (a == "--automation") automation = true;
  auto app = std::make_unique<GtkApp>(parts_, std::move(context), automation);
  app->set_argv(args);
  auto r = app->init();
  if (!r) return make_error(r.error());
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace vidlark::shell
