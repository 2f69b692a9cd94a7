// Temporary stand-in for the tray until its backend is merged.
#include "shell/tray.h"

namespace vidlark::shell {
namespace {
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
Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayOptions options) {
  return std::unique_ptr<TrayIcon>(std::make_unique<StubTray>(std::move(options)));
}
}  // namespace vidlark::shell
