#pragma once
// Monitors and their pictures. The monitor list is in the system's order; `monitor_id` in the
// configuration and the ids shown to the page are indexes into it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vidlark::platform {

struct Monitor {
  std::optional<std::string> name;  // the system's name for the monitor (X11: the output name)
  int32_t x = 0;                    // position in the whole desktop, physical pixels
  int32_t y = 0;
  std::optional<uint32_t> width;  // current mode, physical pixels; none when unreadable
  std::optional<uint32_t> height;
  std::optional<float> scale;  // logical = physical / scale; none when unreadable
};

// One captured picture: rows top to bottom, 4 bytes per pixel in the order blue, green, red, x
// (the fourth byte is never used). The stride is width * 4.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgrx;
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // Captures the monitor's whole picture into `image`, reusing its buffer where it can.
  virtual Result<void> capture(const Monitor& monitor, Image& image) = 0;
};

// The screen of this system (X11 on Linux: the display named by DISPLAY). Never fails to
// construct; a missing display shows as an error from its calls.
std::shared_ptr<Screen> make_system_screen();

}  // namespace vidlark::platform
