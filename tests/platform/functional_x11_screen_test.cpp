/*
 * Checks monitor listing and screen capture over X11 against a private Xvfb server whose monitors,
 * resources and pixels the tests set themselves. A typical test paints pattern() on the root
 * window, captures a listed monitor into an Image and compares it with the same function shifted
 * by the monitor's origin. Others provoke refused requests, foreign error handlers and a lost or
 * absent server, where an error must come back as a result and the process must live on. The
 * Screen finds its server through DISPLAY, so tests that need a display start the server before
 * the first call on it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/screen.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace vidlark::platform {
namespace {

using test::MonitorSpec;
using test::XvfbServer;

// A colour that differs in every channel from one pixel to the next, so that a shifted, mirrored
// or channel-swapped copy cannot pass.
uint32_t pattern(int32_t x, int32_t y) {
  const uint32_t r = static_cast<uint32_t>(x) & 0xff;
  const uint32_t g = static_cast<uint32_t>(y) & 0xff;
  // Red and green repeat every 256 pixels, so blue also takes in the higher bits of x and y. For
  // (300, 2), red is 0x2c, green 0x02 and blue (1 ^ 2114) & 0xff = 0x43, giving 0x2c0243; (44, 2)
  // has the same red and green but blue 0x42.
  const uint32_t b = ((static_cast<uint32_t>(x) >> 8) | (static_cast<uint32_t>(y) >> 8) << 4) ^
                     static_cast<uint32_t>(x + y) * 7;
  return (r << 16) | (g << 8) | (b & 0xff);
}

// Every pixel of `image` against pattern() at the origin (x0, y0), in the order B, G, R.
::testing::AssertionResult matches_pattern(const Image& image, int32_t x0, int32_t y0) {
  // Checked first because the loop indexes by width and height. Rows must be packed at width * 4
  // bytes, without padding. size_t keeps the product from being computed in 32 bits.
  if (image.bgrx.size() != size_t{image.width} * image.height * 4)
    return ::testing::AssertionFailure() << "buffer holds " << image.bgrx.size() << " bytes";
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.bgrx[(size_t{y} * image.width + x) * 4];
      const uint32_t want = pattern(x0 + static_cast<int32_t>(x), y0 + static_cast<int32_t>(y));
      // Puts the bytes back into the 0xRRGGBB order of pattern(): 43 02 2c in memory becomes
      // 0x2c0243. The fourth byte of the pixel is not compared.
      const uint32_t got = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
      if (got != want)
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << std::hex << got << ", want " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

// Gives each test its own server and Screen. The Screen is made by a member initialiser, before
// SetUp() starts the server, so making it must not need a display; the connection has to wait for
// the first call.
class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.start()); }

  // A failed listing is recorded and gives an empty list, which the callers' size checks then stop
  // on.
  std::vector<Monitor> monitors() {
    auto list = screen_->monitors();
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<Monitor>{};
  }

  // Declared before screen_ and therefore destroyed after it, so the fixture lets go of the Screen
  // before the server object goes away.
  XvfbServer xvfb_;
  std::shared_ptr<Screen> screen_ = make_system_screen();
};

TEST_F(X11Screen, ReportsTheWholeScreenAsOneMonitorByDefault) {
  const auto list = monitors();
  ASSERT_EQ(list.size(), 1u);
  // With no monitors set, the root window itself is listed, at the origin and in full size.
  EXPECT_EQ(list[0].name, "screen");
  EXPECT_EQ(list[0].x, 0);
  EXPECT_EQ(list[0].y, 0);
  EXPECT_EQ(list[0].width, 1920u);
  EXPECT_EQ(list[0].height, 1080u);
  EXPECT_EQ(list[0].scale, 1.0f);
}

TEST_F(X11Screen, FollowsMonitorChangesBetweenCalls) {
  ASSERT_EQ(monitors().size(), 1u);  // the display is open before the change
  ASSERT_TRUE(xvfb_.set_monitors({{"left", 0, 0, 1280, 1080}, {"right", 1280, 200, 640, 480}}));
  const auto list = monitors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "left");
  EXPECT_EQ(list[0].x, 0);
  EXPECT_EQ(list[0].y, 0);
  EXPECT_EQ(list[0].width, 1280u);
  EXPECT_EQ(list[0].height, 1080u);
  EXPECT_EQ(list[1].name, "right");
  EXPECT_EQ(list[1].x, 1280);
  EXPECT_EQ(list[1].y, 200);
  EXPECT_EQ(list[1].width, 640u);
  EXPECT_EQ(list[1].height, 480u);
}

TEST_F(X11Screen, ScaleComesFromXftDpiReadOnEveryCall) {
  ASSERT_EQ(monitors().at(0).scale, 1.0f);
  ASSERT_TRUE(xvfb_.set_monitors({{"a", 0, 0, 960, 1080}, {"b", 960, 0, 960, 1080}}));
  struct Case {
    std::string resources;
    float scale;
  };
  // The scale is the dpi divided by 96: 120 gives 1.25 and 192.0 gives 2. Text, a negative number
  // or a missing Xft.dpi line gives 1. The quotients are exact in binary, so floats can be
  // compared with EXPECT_EQ.
  const Case cases[] = {
      {"Xft.dpi:\t120\n", 1.25f},
      {"Xft.dpi:\t144\n", 1.5f},
      {"Xcursor.size: 24\nXft.dpi: 192.0\nXft.antialias: 1\n", 2.0f},
      {"Xft.dpi:\t96\n", 1.0f},
      {"Xft.dpi:\tlarge\n", 1.0f},
      {"Xft.dpi:\t-5\n", 1.0f},
      {"Xft.antialias: 1\n", 1.0f},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(xvfb_.set_resources(c.resources));
    const auto list = monitors();
    ASSERT_EQ(list.size(), 2u) << c.resources;
    for (const auto& m : list) EXPECT_EQ(m.scale, c.scale) << c.resources;
  }
  // Here the resources are removed altogether, unlike the last case, where they exist without an
  // Xft.dpi line.
  ASSERT_TRUE(xvfb_.clear_resources());
  EXPECT_EQ(monitors().at(0).scale, 1.0f);
}

TEST_F(X11Screen, CapturesTheWholeScreenPixelByPixel) {
  ASSERT_TRUE(xvfb_.paint(0, 0, 1920, 1080, pattern));
  const auto list = monitors();
  ASSERT_EQ(list.size(), 1u);
  Image image;
  ASSERT_TRUE(screen_->capture(list[0], image));
  EXPECT_EQ(image.width, 1920u);
  EXPECT_EQ(image.height, 1080u);
  EXPECT_TRUE(matches_pattern(image, 0, 0));

  // A second capture sees new content through the same buffer.
  ASSERT_TRUE(xvfb_.fill(0, 0, 1920, 1080, 0x123456));
  const uint8_t* before = image.bgrx.data();
  ASSERT_TRUE(screen_->capture(list[0], image));
  EXPECT_EQ(image.bgrx.data(), before);
  for (size_t i = 0; i < image.bgrx.size(); i += 4) {
    // The fill colour 0x123456 is red, green, blue, so memory holds 56 34 12. ASSERT stops at the
    // first wrong pixel instead of reporting up to two million.
    ASSERT_EQ(image.bgrx[i], 0x56) << i;
    ASSERT_EQ(image.bgrx[i + 1], 0x34) << i;
    ASSERT_EQ(image.bgrx[i + 2], 0x12) << i;
  }
}

TEST_F(X11Screen, CapturesASecondMonitorAtItsOffsetAndFollowsSizeChanges) {
  ASSERT_TRUE(xvfb_.set_monitors({{"left", 0, 0, 1000, 1080}, {"right", 1000, 300, 733, 500}}));
  ASSERT_TRUE(xvfb_.paint(0, 0, 1920, 1080, pattern));
  const auto list = monitors();
  ASSERT_EQ(list.size(), 2u);

  Image image;
  // Right first, then left, then right again: the shared image is made again when the size
  // changes, and an odd width checks the row copy.
  for (int i : {1, 0, 1}) {
    auto captured = screen_->capture(list[i], image);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(image.width, *list[i].width);
    EXPECT_EQ(image.height, *list[i].height);
    // Pixel (0, 0) of the right monitor must be pattern(1000, 300); a capture taken from the
    // root's corner would fail.
    EXPECT_TRUE(matches_pattern(image, list[i].x, list[i].y)) << "monitor " << i;
  }
}

TEST(X11ScreenWithoutSharedMemory, CapturesThroughPlainGetImage) {
  XvfbServer xvfb({1366, 768, 24, false});
  ASSERT_TRUE(xvfb.start());
  // 683 + 683 = 1366, so the two monitors cover the screen and the second capture starts at an odd
  // column.
  ASSERT_TRUE(xvfb.set_monitors({{"left", 0, 0, 683, 768}, {"right", 683, 0, 683, 768}}));
  ASSERT_TRUE(xvfb.paint(0, 0, 1366, 768, pattern));
  auto screen = make_system_screen();
  auto list = screen->monitors();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  Image image;
  for (const auto& m : *list) {
    auto captured = screen->capture(m, image);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(matches_pattern(image, m.x, m.y)) << *m.name;
  }
}

TEST_F(X11Screen, CaptureFromAnotherThreadWhileListing) {
  ASSERT_TRUE(xvfb_.paint(0, 0, 1920, 1080, pattern));
  const auto list = monitors();
  ASSERT_EQ(list.size(), 1u);
  // Both threads use the same Screen at once, so the replies and errors of one call must not reach
  // the other.
  std::thread lister([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(screen_->monitors());
  });
  Image image;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(screen_->capture(list[0], image));
  lister.join();
  EXPECT_TRUE(matches_pattern(image, 0, 0));
}

TEST_F(X11Screen, FailedRequestsGiveErrorsAndLeaveTheConnectionUsable) {
  const auto list = monitors();
  ASSERT_EQ(list.size(), 1u);
  // A rectangle reaching past the root window: the server answers BadMatch, which Xlib's own
  // handler would turn into exit(1).
  Monitor outside = list[0];
  // 1800 + 1920 = 3720, well past the root's width of 1920.
  outside.x = 1800;
  Image image;
  auto failed = screen_->capture(outside, image);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("截图失败"), std::string::npos) << failed.error();

  Monitor unknown = list[0];
  // Without a width there is no rectangle to ask for; this must be an error, not an empty image.
  unknown.width.reset();
  EXPECT_FALSE(screen_->capture(unknown, image));

  ASSERT_TRUE(xvfb_.fill(0, 0, 1920, 1080, 0xabcdef));
  ASSERT_TRUE(screen_->capture(list[0], image));
  EXPECT_EQ(image.bgrx[0], 0xef);
  EXPECT_EQ(monitors().size(), 1u);
}

// A global, because Xlib passes no user data to an error handler.
int g_foreign_errors = 0;
int count_foreign_error(Display*, XErrorEvent*) {
  ++g_foreign_errors;
  return 0;
}

TEST_F(X11Screen, HandlersInstalledLaterByOthersDoNotEndTheProcess) {
  const auto list = monitors();
  ASSERT_EQ(list.size(), 1u);
  Monitor outside = list[0];
  // 1000 + 1080 = 2080 reaches below the root's height of 1080, so each capture of this rectangle
  // is refused.
  outside.y = 1000;
  Image image;

  // Xlib's own handler exits on any error; a toolkit may put it or its own back at any time.
  XSetErrorHandler(nullptr);
  EXPECT_FALSE(screen_->capture(outside, image));

  // Another component's handler still sees the errors of its own display.
  XSetErrorHandler(count_foreign_error);
  EXPECT_FALSE(screen_->capture(outside, image));
  // The Screen's own failure must not show up in the handler of another component.
  EXPECT_EQ(g_foreign_errors, 0);
  Display* other = xvfb_.connection();
  ASSERT_NE(other, nullptr);
  // 1900 + 100 passes the right edge at 1920. XGetImage waits for the server's reply, so the
  // handler has run by the time it returns null.
  XImage* bad = XGetImage(other, DefaultRootWindow(other), 1900, 0, 100, 100, AllPlanes, ZPixmap);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(g_foreign_errors, 1);
  ASSERT_TRUE(screen_->capture(list[0], image));
}

TEST_F(X11Screen, LostServerGivesErrorsAndANewServerIsFoundAgain) {
  const auto list = monitors();
  ASSERT_EQ(list.size(), 1u);
  xvfb_.stop();
  // Whatever DISPLAY the test was started with must not be found instead.
  test::ScopedEnv no_display("DISPLAY", nullptr);
  Image image;
  auto captured = screen_->capture(list[0], image);
  EXPECT_FALSE(captured);
  auto listed = screen_->monitors();
  EXPECT_FALSE(listed);

  // The new server is smaller, so a size remembered from the first one would show as 1920 instead
  // of 800. The same Screen must drop its dead connection and open a new one.
  XvfbServer again({800, 600, 24});
  ASSERT_TRUE(again.start());
  const auto reopened = monitors();
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].width, 800u);
  ASSERT_TRUE(again.fill(0, 0, 800, 600, 0x00ff00));
  ASSERT_TRUE(screen_->capture(reopened[0], image));
  EXPECT_EQ(image.bgrx[1], 0xff);
}

TEST(X11ScreenWithoutDisplay, GivesErrorTexts) {
  // Gives a display number from 60000 to 64999, far above those normally in use. The string must
  // outlive displays, which keeps a pointer into it.
  const std::string missing = ":" + std::to_string(60000 + (::getpid() % 5000));
  const char* displays[] = {nullptr, "", "not a display", missing.c_str()};
  for (const char* display : displays) {
    test::ScopedEnv env("DISPLAY", display);
    auto screen = make_system_screen();
    auto list = screen->monitors();
    ASSERT_FALSE(list) << (display ? display : "(unset)");
    EXPECT_NE(list.error().find("无法打开显示"), std::string::npos) << list.error();
    Image image;
    // Built by hand, since nothing can be listed without a display. The rectangle is complete, so
    // the display is the only thing that can fail.
    auto captured = screen->capture(Monitor{"x", 0, 0, 10, 10, 1.0f}, image);
    ASSERT_FALSE(captured);
    EXPECT_NE(captured.error().find("无法打开显示"), std::string::npos) << captured.error();
  }
}

}  // namespace
}  // namespace vidlark::platform
