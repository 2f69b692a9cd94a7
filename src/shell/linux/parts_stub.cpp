// Temporary stand-ins for the tray and the hotkeys until their backends are merged.
#include "shell/global_shortcuts.h"
#include "shell/tray.h"

namespace vidlark::shell {
namespace {
class NoShortcuts final : public GlobalShortcuts {
 public:
  bool register_shortcut(const shortcuts::Accelerator&, std::function<void(ShortcutState)>) override {
    return false;
  }
  void unregister_all() override {}
};
class StubTray final : public TrayIcon {
 public:
  explicit StubTray(TrayOptions o) : o_(std::move(o)) {}
  const std::string& id() const override { return o_.id; }
  void activate_menu_item(std::string_view id) override {
    if (o_.on_menu) o_.on_menu(std::string(id));
  }
  TrayOptions o_;
};
}  // namespace
std::unique_ptr<GlobalShortcuts> make_global_shortcuts() {
  return std::make_unique<NoShortcuts>();
}
Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayOptions options) {
  return std::unique_ptr<TrayIcon>(std::make_unique<StubTray>(std::move(options)));
}
}  // namespace vidlark::shell
