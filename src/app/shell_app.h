#pragma once
// The application shell: start-up and shutdown, the setup step, the tray and the hotkeys. Written
// against our desktop layer's interfaces (src/shell), so it holds nothing of any one system.
//
// Everything here runs on the event-loop (main) thread.

#include <string>

#include "common/result.h"
#include "core/app/app_handle.h"
#include "core/recorder/recorder.h"
#include "shell/app.h"

namespace vidlark::app {

// The program's entry: logging, the desktop application with its components and state, the
// event loop. Never returns.
[[noreturn]] void run();

// The builder as run() fills it: the six components, the managed state, the dispatcher and the
// hooks. Exposed so that tests can build the same application.
shell::Builder make_builder();

Result<void> setup_app(shell::App& app);
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);
void on_tray_icon(shell::App& app, const shell::TrayEvent& event);
void on_tray_menu(shell::App& app, const std::string& item_id);
void show_main_window(shell::App& app);
void on_start_hotkey(shell::App& app, shell::ShortcutState state);
void on_pause_hotkey(shell::App& app, shell::ShortcutState state);
void register_shortcuts(shell::App& app);
void unregister_shortcuts(shell::App& app);
void on_run_event(shell::App& app, const shell::RunEvent& event);

// The handle that recorder and command bodies take, made from the application's managed state;
// its events go to every window.
AppHandle handle_of(shell::App& app);
recorder::SharedRecorder recorder_of(shell::App& app);

}  // namespace vidlark::app
