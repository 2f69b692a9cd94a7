#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/tray.h"
#include "support/dbus_session.h"
#include "support/status_notifier_host.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace vidlark::shell {
namespace {

using test::StatusNotifierHost;

// GTK binds to one display per process and GDBus shares one session connection, so one X server
// and one bus serve every test of this program.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.start());
    ASSERT_TRUE(bus_.start());
    runtime_ = std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_.path().c_str());
    // No accessibility bus runs here; the bridge would only leak while giving up on it.
    no_bridge_ = std::make_unique<test::ScopedEnv>("NO_AT_BRIDGE", "1");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override { bus_.stop(); }
  static const std::filesystem::path& runtime_dir() { return runtime_dir_.path(); }

 private:
  test::XvfbServer xvfb_;
  test::DbusSession bus_;
  static inline test::TempDir runtime_dir_{"vidlark-runtime"};
  std::unique_ptr<test::ScopedEnv> runtime_;
  std::unique_ptr<test::ScopedEnv> no_bridge_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

std::string make_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0x22d3eeff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

struct Received {
  std::vector<std::string> items;
  std::vector<TrayEvent> icon_events;
};

TrayOptions product_options(Received& received) {
  TrayOptions options;
  options.id = "main";
  options.tooltip = "影雀 Vidlark";
  options.icon_png = make_png();
  options.menu = {{"show", "显示主窗口"}, {"record", "开始录制"}, {"", ""}, {"quit", "退出"}};
  options.on_menu = [&received](const std::string& id) { received.items.push_back(id); };
  options.on_icon = [&received](const TrayEvent& e) { received.icon_events.push_back(e); };
  return options;
}

std::vector<std::filesystem::path> icon_folders() {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(DesktopEnvironment::runtime_dir()))
    if (entry.path().filename().string().rfind("vidlark-tray-", 0) == 0)
      found.push_back(entry.path());
  return found;
}

TEST(Tray, AHostSeesTheItemWithItsIdTitleIconAndMenuInOrder) {
  StatusNotifierHost host;
  ASSERT_TRUE(host.start());
  Received received;
  const TrayOptions options = product_options(received);
  auto tray = make_tray_icon(options);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->id(), "main");

  const auto item = host.wait_for_item();
  ASSERT_TRUE(item) << "the icon never registered with the host";
  EXPECT_EQ(host.string_property(*item, "Id"), "main");
  EXPECT_EQ(host.string_property(*item, "Title"), "影雀 Vidlark");
  EXPECT_EQ(host.string_property(*item, "Status"), "Active");
  // The host finds the picture by name in the item's own theme folder.
  const auto icon_name = host.string_property(*item, "IconName");
  const auto theme_path = host.string_property(*item, "IconThemePath");
  ASSERT_TRUE(icon_name && theme_path);
  EXPECT_EQ(test::read_file(std::filesystem::path(*theme_path) / (*icon_name + ".png")),
            options.icon_png);

  const auto all_rows = host.menu(*item);
  ASSERT_TRUE(all_rows);
  // What a panel shows: the visible rows.
  std::vector<StatusNotifierHost::MenuRow> shown;
  for (const auto& row : *all_rows)
    if (row.visible) shown.push_back(row);
  const auto* rows = &shown;
  ASSERT_EQ(rows->size(), 4u);
  const char* labels[] = {"显示主窗口", "开始录制", "", "退出"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*rows)[i].label, labels[i]) << i;
    EXPECT_EQ((*rows)[i].type, i == 2 ? "separator" : "") << i;
    EXPECT_TRUE((*rows)[i].enabled) << i;
  }

  // A click in the host's menu reaches the handler with the item's id; the separator is silent.
  // The separator last, so that the activation below follows a click that ran no handler.
  for (size_t i : {0, 1, 3, 2}) ASSERT_TRUE(host.click(*item, (*rows)[i].id));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(test::pump_main_loop_until([&] { return received.items.size() >= 3; }));
  EXPECT_EQ(received.items, (std::vector<std::string>{"show", "record", "quit"}));
  EXPECT_TRUE(received.icon_events.empty());

  // The host's activation is the icon's left-button click.
  ASSERT_TRUE(host.secondary_activate(*item));
  ASSERT_TRUE(test::pump_main_loop_until([&] { return !received.icon_events.empty(); }));
  ASSERT_EQ(received.icon_events.size(), 1u);
  EXPECT_EQ(received.icon_events[0].kind, TrayEvent::Kind::Click);
  EXPECT_EQ(received.icon_events[0].button, MouseButton::Left);
  EXPECT_EQ(received.icon_events[0].state, ButtonState::Up);
  EXPECT_EQ(received.items.size(), 3u) << "the activation also ran a menu item";

  // The icon's folder goes with the icon.
  tray = make_error("dropped");
  EXPECT_FALSE(std::filesystem::exists(*theme_path));
}

TEST(Tray, WorksWithoutATrayHostAndRegistersWhenOneAppears) {
  Received received;
  auto tray = make_tray_icon(product_options(received));
  ASSERT_TRUE(tray) << tray.error();
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);

  struct Case {
    const char* id;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"show", {"show"}}, {"record", {"record"}}, {"quit", {"quit"}}, {"", {}}, {"nope", {}}};
  for (const auto& c : cases) {
    received.items.clear();
    (*tray)->activate_menu_item(c.id);
    EXPECT_EQ(received.items, c.want) << '"' << c.id << '"';
  }

  // Nobody shows the icon yet: the program must not rely on it to bring a window back.
  EXPECT_FALSE((*tray)->shown());
  {
    StatusNotifierHost host;
    ASSERT_TRUE(host.start());
    const auto item = host.wait_for_item();
    ASSERT_TRUE(item) << "the icon did not register with a host that came later";
    EXPECT_EQ(host.string_property(*item, "Id"), "main");
    EXPECT_TRUE(test::pump_main_loop_until([&] { return (*tray)->shown(); }));
  }
  EXPECT_TRUE(test::pump_main_loop_until([&] { return !(*tray)->shown(); }))
      << "still counted as shown after the host went away";
}

// XDG_RUNTIME_DIR may name a folder that is gone (a session ended under a program started from
// it, a variable copied from elsewhere): the icon goes to a private folder under the cache.
TEST(Tray, AMissingRuntimeFolderIsReplacedByAPrivateOneUnderTheCache) {
  test::TempDir dir("vidlark-tray-cache");
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "gone").c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  Received received;
  auto tray = make_tray_icon(product_options(received));
  ASSERT_TRUE(tray) << tray.error();
  const auto folder = dir / "cache/vidlark-runtime";
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::vector<std::filesystem::path> icons;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) icons.push_back(entry);
  EXPECT_EQ(icons.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  tray->reset();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Tray, AMenuHandlerMayDestroyTheIcon) {
  Received received;
  TrayOptions options = product_options(received);
  std::unique_ptr<TrayIcon> holder;
  int calls = 0;
  options.on_menu = [&](const std::string& id) {
    ++calls;
    EXPECT_EQ(id, "quit");
    holder.reset();
  };
  auto tray = make_tray_icon(std::move(options));
  ASSERT_TRUE(tray) << tray.error();
  holder = std::move(*tray);
  holder->activate_menu_item("quit");
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(Tray, RefusesAnIconThatIsNotAPngAndLeavesNothingBehind) {
  const auto before = icon_folders();
  Received received;
  TrayOptions options = product_options(received);
  options.icon_png = "GIF89a not a png";
  auto tray = make_tray_icon(std::move(options));
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().find("PNG"), std::string::npos) << tray.error();
  EXPECT_EQ(icon_folders(), before);
}

}  // namespace
}  // namespace vidlark::shell
