/*
 * Implements the shell interfaces in memory, so that a test can run a handler and then read public
 * fields to see what it did. FakeApp owns the windows, the shortcut registry and the trays and
 * hands them out through the shell::App methods. Posted tasks and the callbacks of dialogs and
 * opened URLs run inside the call itself, so their effects are in place when it returns. Fields
 * such as refuse_tray, refuse_all and dialog_answer are set beforehand to choose the outcome.
 */
#pragma once
// An application handle without a desktop, for tests of handlers and routing: windows that
// remember what was asked of them, events and exits written down, hotkeys and a tray that
// record their registrations.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"

namespace vidlark::test {

class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override {
    calls.push_back("show");
    state_.visible = true;
  }
  void hide() override {
    calls.push_back("hide");
    state_.visible = false;
  }
  void minimize() override { calls.push_back("minimize"); }
  void set_focus() override { calls.push_back("set_focus"); }
  // Leaves state_ as it was, like minimize() and set_focus(); a test that needs another state
  // writes state_ itself.
  void set_fullscreen(bool value) override {
    calls.push_back(value ? "fullscreen" : "unfullscreen");
  }
  shell::WindowState state() const override { return state_; }

  std::vector<std::string> calls;
  shell::WindowState state_;

 private:
  std::string label_;
};

class FakeShortcuts final : public shell::GlobalShortcuts {
 public:
  bool register_shortcut(const shortcuts::Accelerator& a,
                         std::function<void(shell::ShortcutState)> handler) override {
    // Recorded before the refusal is decided, so a refused accelerator still appears in both
    // lists, at the same index.
    registered.push_back(a);
    handlers.push_back(std::move(handler));
    return refuse_all ? false : true;
  }
  // Keeps registered and handlers, so both lists cover the whole test and not just what is
  // registered now.
  void unregister_all() override { ++unregistered; }

  bool refuse_all = false;
  std::vector<shortcuts::Accelerator> registered;
  std::vector<std::function<void(shell::ShortcutState)>> handlers;
  int unregistered = 0;
};

class FakeTray final : public shell::TrayIcon {
 public:
  explicit FakeTray(shell::TrayOptions o) : options(std::move(o)) {}
  const std::string& id() const override { return options.id; }
  void activate_menu_item(std::string_view id) override { options.on_menu(std::string(id)); }
  bool shown() const override { return host; }
  shell::TrayOptions options;
  bool host = true;
};

class FakeApp final : public shell::App {
 public:
  FakeApp() {
    windows_["main"] = std::make_unique<FakeWindow>("main");
    windows_["annotation"] = std::make_unique<FakeWindow>("annotation");
  }
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    // Filed under T itself while the std::any holds a std::shared_ptr<T>, so a std::any_cast must
    // name that exact pointer type. A second value of the same T is appended and does not replace
    // the first.
    managed_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
  }

  const shell::Context& context() const override { return context_; }
  shell::Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // Throws std::out_of_range for an unknown label, where window() gives nullptr.
  FakeWindow& fake(const std::string& label) { return *windows_.at(label); }
  std::vector<shell::Window*> windows() override {
    std::vector<shell::Window*> out;
    // Map order, so with the two default windows "annotation" comes before "main".
    for (auto& [_, w] : windows_) out.push_back(w.get());
    return out;
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    emitted.push_back({"*", std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override {
    emitted.push_back({std::string(label), std::string(event), payload});
  }
  // Runs on the caller's thread before post() returns, so a caller holding a plain mutex that the
  // task also locks would deadlock.
  void post(std::function<void()> task) override { task(); }
  void exit(int code) override { exits.push_back(code); }
  Result<void> restart() override { return make_error("no restart here"); }
  shell::GlobalShortcuts& global_shortcuts() override { return shortcuts; }
  Result<void> add_tray(shell::TrayOptions options) override {
    if (refuse_tray) return make_error("no tray here");
    // Held by unique_ptr so that pointers from tray_by_id() stay valid when the vector grows.
    trays.push_back(std::make_unique<FakeTray>(std::move(options)));
    return {};
  }
  shell::TrayIcon* tray_by_id(std::string_view id) override {
    for (auto& t : trays)
      if (t->id() == id) return t.get();
    return nullptr;
  }
  void open_dialog(const shell::DialogOptions& options, shell::DialogDone done) override {
    dialogs.push_back(options);
    // Answers before open_dialog() returns, with nullopt unless the test has set dialog_answer.
    done(dialog_answer);
  }
  void open_url(const std::string& url, std::function<void(Result<void>)> done) override {
    opened.push_back(url);
    done(Result<void>());
  }

  struct Emitted {
    std::string target, event;
    nlohmann::json payload;
  };
  shell::Context context_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  std::vector<Emitted> emitted;
  std::vector<int> exits;
  FakeShortcuts shortcuts;
  bool refuse_tray = false;
  std::vector<std::unique_ptr<FakeTray>> trays;
  std::vector<shell::DialogOptions> dialogs;
  std::optional<std::vector<std::string>> dialog_answer;
  std::vector<std::string> opened;
};

}  // namespace vidlark::test
