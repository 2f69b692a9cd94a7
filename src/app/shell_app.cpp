#include "app/shell_app.h"

#include "common/log.h"
#include "common/targets.h"
#include "core/commands/dispatcher.h"
#include "core/config/store.h"
#include "core/recorder/recovery.h"
#include "core/shortcuts/accelerator.h"
#include "platform/audio_input.h"
#include "platform/screen.h"
#include "shell/plugins.h"

namespace vidlark::app {

namespace {

// Events of the recorder reach the pages of every window through the application handle.
class WindowEvents final : public EventSink {
 public:
  explicit WindowEvents(shell::App& app) : app_(app) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    app_.emit(event, payload);
    // The overlay takes the whole screen: left over after a stop by the hotkey, the tray, the
    // maximum duration or the schedule, it would keep every click from the desktop below.
    if (event == "recording-stopped") {
      shell::App* app = &app_;
      app_.post([app] {
        if (shell::Window* overlay = app->window("annotation")) overlay->hide();
      });
    }
  }

 private:
  shell::App& app_;
};

}  // namespace

AppHandle handle_of(shell::App& app) {
  // One screen and one sound system for the process, made on first use.
  static const std::shared_ptr<platform::Screen> screen = platform::make_system_screen();
  static const std::shared_ptr<platform::AudioSystem> audio = platform::make_system_audio();
  AppHandle h;
  h.config = app.state<config::AppState>();
  h.events = std::make_shared<WindowEvents>(app);
  h.screen = screen;
  h.audio = audio;
  return h;
}

recorder::SharedRecorder recorder_of(shell::App& app) {
  return app.state<recorder::RecorderState>();
}

void show_main_window(shell::App& app) {
  shell::Window* main = app.window("main");
  if (!main) return;
  main->show();
  main->set_focus();
}

void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEventKind::CloseRequested && window.label() == "main") {
    event.prevent_close();
    // Hidden, the window comes back only through the tray: where no host shows the icon (a
    // stock GNOME desktop, a session without a bus) it is minimised to the taskbar instead.
    const shell::TrayIcon* tray = app.tray_by_id("main");
    if (tray && tray->shown())
      window.hide();
    else
      window.minimize();
  }
}

void on_tray_icon(shell::App& app, const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up)
    show_main_window(app);
}

namespace {
void toggle_recording(shell::App& app) {
  auto recorder = recorder_of(app);
  // Tray and hotkey actions never report: both results are dropped.
  if (recorder->is_recording.load())
    (void)recorder::stop_recording(handle_of(app), recorder);
  else
    (void)recorder::start_recording(handle_of(app), recorder);
}
}  // namespace

void on_tray_menu(shell::App& app, const std::string& item_id) {
  if (item_id == "record")
    toggle_recording(app);
  else if (item_id == "show")
    show_main_window(app);
  else if (item_id == "quit")
    app.exit(0);
}

void on_start_hotkey(shell::App& app, shell::ShortcutState state) {
  if (state != shell::ShortcutState::Pressed) return;
  toggle_recording(app);
}

void on_pause_hotkey(shell::App& app, shell::ShortcutState state) {
  if (state != shell::ShortcutState::Pressed) return;
  auto recorder = recorder_of(app);
  if (recorder->is_paused->load())
    (void)recorder::resume_recording(*recorder);
  else
    (void)recorder::pause_recording(*recorder);
}

void register_shortcuts(shell::App& app) {
  const config::RecordConfig c = config::config_snapshot(*app.state<config::AppState>());
  shell::App* handle = &app;
  // A text that does not parse and a combination the system refuses are both dropped silently.
  if (auto a = shortcuts::parse_accelerator(c.hotkey_start))
    (void)app.global_shortcuts().register_shortcut(
        *a, [handle](shell::ShortcutState s) { on_start_hotkey(*handle, s); });
  if (auto a = shortcuts::parse_accelerator(c.hotkey_pause))
    (void)app.global_shortcuts().register_shortcut(
        *a, [handle](shell::ShortcutState s) { on_pause_hotkey(*handle, s); });
  log::info(target::kShortcuts, "全局快捷键已注册: start={}, pause={}", c.hotkey_start,
            c.hotkey_pause);
}

void unregister_shortcuts(shell::App& app) {
  app.global_shortcuts().unregister_all();
  log::info(target::kShortcuts, "全局快捷键已注销");
}

Result<void> setup_app(shell::App& app) {
  log::info(target::kApp, "影雀 Vidlark 启动");
  shell::TrayOptions tray;
  tray.id = "main";
  tray.tooltip = "影雀 Vidlark";
  tray.icon_png = app.context().default_icon_png.value_or("");
  tray.menu = {{"show", "显示主窗口"}, {"record", "开始录制"}, {"", ""}, {"quit", "退出"}};
  shell::App* handle = &app;
  tray.on_menu = [handle](const std::string& id) { on_tray_menu(*handle, id); };
  tray.on_icon = [handle](const shell::TrayEvent& e) { on_tray_icon(*handle, e); };
  if (auto r = app.add_tray(std::move(tray)); !r) return r;
  config::load_config(*app.state<config::AppState>());
  register_shortcuts(app);
  // A recording killed last time is a video again before the user looks for it, not only once
  // the next recording starts.
  recorder::recover_abandoned_recordings_in_background();
  return {};
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::SecondInstance) return show_main_window(app);
  if (event.kind != shell::RunEventKind::Exit) return;
  // A recording still running would lose everything since its last segment: finish it as the
  // stop command does before the process ends.
  auto recorder = recorder_of(app);
  if (recorder && recorder->is_recording.load())
    (void)recorder::stop_recording(handle_of(app), recorder);
  log::info(target::kApp, "影雀退出");
  unregister_shortcuts(app);
}

shell::Builder make_builder() {
  shell::Builder b;
  b.plugin(shell::global_shortcut_plugin())
      .plugin(shell::dialog_plugin())
      .plugin(shell::fs_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::updater_plugin())
      .plugin(shell::opener_plugin());
  b.manage(std::make_shared<config::AppState>(config::default_config()));
  b.manage(std::make_shared<recorder::RecorderState>());
  b.invoke_handler([](shell::App& app, std::string_view name, const nlohmann::json& args,
                      const shell::Reply& reply) {
    commands::Managed m{handle_of(app), recorder_of(app)};
    return commands::invoke_handler(m, name, args, [reply](commands::Answer a) { reply(a); });
  });
  b.setup(setup_app);
  b.on_window_event(on_window_event);
  return b;
}

}  // namespace vidlark::app
