#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/tray.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace vidlark::shell {
namespace {

// A desktop without a session bus: the icon cannot reach any tray, and must not fail for it.
TEST(TrayWithoutSessionBus, IsCreatedAndItsMenuStillRuns) {
  test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.start());
  test::TempDir runtime("vidlark-runtime");
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                      ("unix:path=" + (runtime / "no-bus").string()).c_str());
  // The accessibility bridge cannot reach its bus either, and leaks when it gives up.
  test::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  std::vector<std::string> chosen;
  TrayOptions options;
  options.id = "main";
  options.tooltip = "影雀 Vidlark";
  options.menu = {{"show", "显示主窗口"}, {"", ""}, {"quit", "退出"}};
  options.on_menu = [&](const std::string& id) { chosen.push_back(id); };
  auto tray = make_tray_icon(std::move(options));
  ASSERT_TRUE(tray) << tray.error();
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE((*tray)->shown());  // no host can show it
  (*tray)->activate_menu_item("quit");
  (*tray)->activate_menu_item("show");
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));
}

}  // namespace
}  // namespace vidlark::shell
