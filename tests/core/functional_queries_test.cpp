/*
 * Lists monitors from a private X server and checks the logical sizes that the queries report at
 * several DPI settings, then repeats the queries with no display to see their errors. One screen
 * object serves a whole test, so changes made on the server have to show up in the next call. The
 * single lookup is held against the list, entry by entry.
 */
#include <gtest/gtest.h>

#include "core/commands/queries.h"
#include "support/xvfb_server.h"

namespace vidlark::commands {
namespace {

TEST(QueriesOnXvfb, ListsMonitorsWithLogicalSizes) {
  test::XvfbServer xvfb({3840, 1440, 24});
  ASSERT_TRUE(xvfb.start());
  auto screen = platform::make_system_screen();

  auto single = list_monitors(*screen);
  ASSERT_TRUE(single) << single.error();
  // Before monitors are set, the whole screen comes back as one entry with id 0.
  EXPECT_EQ(*single, (std::vector<MonitorInfo>{{0, "screen", 0, 0, 3840, 1440}}));

  ASSERT_TRUE(xvfb.set_monitors({{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1920, 1440}}));
  struct Case {
    const char* dpi;
    std::vector<MonitorInfo> expected;
  };
  // Sizes are divided by dpi / 96: at 120 the factor is 1.25, so 1920x1080 becomes 1536x864, and
  // at 144 it is 1.5, so 1440 becomes 960. The position is reported as 0, 0 even for the monitor
  // placed at x 1920.
  const Case cases[] = {
      {"96", {{0, "left", 0, 0, 1920, 1080}, {1, "right", 0, 0, 1920, 1440}}},
      {"120", {{0, "left", 0, 0, 1536, 864}, {1, "right", 0, 0, 1536, 1152}}},
      {"144", {{0, "left", 0, 0, 1280, 720}, {1, "right", 0, 0, 1280, 960}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(xvfb.set_xft_dpi(c.dpi));
    auto list = list_monitors(*screen);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, c.expected) << "Xft.dpi " << c.dpi;

    auto first = get_monitor_info(*screen, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, list->at(0));
    auto second = get_monitor_info(*screen, 1);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, list->at(1));
    // Ids count from 0, so with two monitors 2 is the first one out of range.
    EXPECT_EQ(get_monitor_info(*screen, 2).error(), "显示器 #2 不存在");
  }
  // The loop ended at 144 DPI, hence the 1280 wide entries. Comparing the dumped text also fixes
  // the key order.
  EXPECT_EQ(to_json(*list_monitors(*screen)).dump(),
            R"([{"id":0,"name":"left","x":0,"y":0,"width":1280,"height":720},)"
            R"({"id":1,"name":"right","x":0,"y":0,"width":1280,"height":960}])");
}

TEST(QueriesOnXvfb, RejectsWhenTheDisplayIsGone) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  auto screen = platform::make_system_screen();
  auto list = list_monitors(*screen);
  ASSERT_FALSE(list);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the cause after it open.
  EXPECT_EQ(list.error().rfind("获取显示器列表失败: ", 0), 0u) << list.error();
  auto one = get_monitor_info(*screen, 0);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().rfind("获取显示器失败: ", 0), 0u) << one.error();
}

}  // namespace
}  // namespace vidlark::commands
