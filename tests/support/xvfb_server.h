#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, DISPLAY pointing at
// it while the object lives, stopped by PID at the end. Helpers change what the server reports
// (monitors, resources) and what its screen shows.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

struct _XDisplay;

namespace vidlark::test {

struct XvfbOptions {
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t depth = 24;
  bool shared_memory = true;  // false: the server offers no MIT-SHM
};

// One monitor for `xrandr --setmonitor`, in physical pixels of the root window.
struct MonitorSpec {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class XvfbServer {
 public:
  explicit XvfbServer(XvfbOptions options = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts the server and points DISPLAY at it. Use as ASSERT_TRUE(xvfb.start()): the message
  // says why it could not start.
  ::testing::AssertionResult start();
  // Closes the helper connection, then ends the server by PID (also done by the destructor).
  void stop();

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }

  // Replaces the monitors: the first one is bound to the output "screen" (XRandR otherwise keeps
  // reporting the output's own monitor beside the new ones), the others to no output.
  ::testing::AssertionResult set_monitors(const std::vector<MonitorSpec>& monitors);
  // Replaces the RESOURCE_MANAGER property of the root window (what `xrdb -load` does).
  ::testing::AssertionResult set_resources(const std::string& text);
  ::testing::AssertionResult set_xft_dpi(const std::string& value) {
    return set_resources("Xft.dpi:\t" + value + "\n");
  }
  ::testing::AssertionResult clear_resources();

  // Paints the root window: every pixel of the rectangle gets colour(x, y) as 0xRRGGBB, with x and
  // y in root-window coordinates.
  ::testing::AssertionResult paint(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                   const std::function<uint32_t(int32_t, int32_t)>& colour);
  ::testing::AssertionResult fill(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                  uint32_t rgb);

  // The helper connection, opened on first use; null when the server is not running.
  _XDisplay* connection();

 private:
  ::testing::AssertionResult run(const std::vector<std::string>& argv);
  std::string log_tail() const;

  XvfbOptions options_;
  TempDir dir_{"vidlark-xvfb"};
  pid_t pid_ = -1;
  std::string display_;
  std::unique_ptr<ScopedEnv> env_;
  _XDisplay* connection_ = nullptr;
};

}  // namespace vidlark::test
