// The Windows screen backend under wine on the private Xvfb: the monitor list as the page sees
// it, and a whole-monitor capture of a picture that a window of ours puts on the screen, compared
// pixel for pixel.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/commands/queries.h"
#include "platform/screen.h"

namespace vidlark {
namespace {

// Blue, green, red, unused: a pattern in which every pixel differs from its neighbours and rows
// differ from each other, so that a shift, a flip or a swapped channel shows.
std::vector<uint8_t> pattern(int width, int height) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
      px[0] = static_cast<uint8_t>(x * 7 + y);
      px[1] = static_cast<uint8_t>(y * 5 + (x >> 3));
      px[2] = static_cast<uint8_t>((x ^ y) * 3);
      px[3] = 0;
    }
  return p;
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgrx;
};

LRESULT CALLBACK paint_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_PAINT) {
    auto* picture = reinterpret_cast<Picture*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(window, &ps);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = picture->width;
    bmi.bmiHeader.biHeight = -picture->height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    ::SetDIBitsToDevice(dc, 0, 0, picture->width, picture->height, 0, 0, 0, picture->height,
                        picture->bgrx.data(), &bmi, DIB_RGB_COLORS);
    ::EndPaint(window, &ps);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

void pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

size_t mismatches(const platform::Image& image, const Picture& picture) {
  if (image.width != static_cast<uint32_t>(picture.width) ||
      image.height != static_cast<uint32_t>(picture.height))
    return SIZE_MAX;
  size_t bad = 0;
  for (size_t i = 0; i < image.bgrx.size(); i += 4)
    if (std::memcmp(&image.bgrx[i], &picture.bgrx[i], 3) != 0) ++bad;
  return bad;
}

TEST(WindowsScreen, MonitorListAsThePageSeesIt) {
  auto screen = platform::make_system_screen();
  auto monitors = screen->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const platform::Monitor& m = monitors->front();
  EXPECT_EQ(m.width, 1280u);
  EXPECT_EQ(m.height, 720u);
  ASSERT_TRUE(m.scale);
  EXPECT_FLOAT_EQ(*m.scale, 1.0f);  // wine's default of 96 DPI
  ASSERT_TRUE(m.name);
  EXPECT_EQ(m.name->rfind("\\\\.\\DISPLAY", 0), 0u) << *m.name;

  auto list = commands::list_monitors(*screen);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(commands::monitor_info_to_json(list->front()),
            "{\"id\":0,\"name\":" + nlohmann::json(*m.name).dump() +
                ",\"x\":0,\"y\":0,\"width\":1280,\"height\":720}");
  auto first = commands::get_monitor_info(*screen, 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(commands::monitor_info_to_json(*first), commands::monitor_info_to_json(list->front()));
  auto beyond = commands::get_monitor_info(*screen, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "显示器 #1 不存在");
}

TEST(WindowsScreen, CaptureGivesThePictureOnTheScreen) {
  auto screen = platform::make_system_screen();
  auto monitors = screen->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  const platform::Monitor monitor = monitors->front();

  Picture picture;
  picture.width = static_cast<int>(*monitor.width);
  picture.height = static_cast<int>(*monitor.height);
  picture.bgrx = pattern(picture.width, picture.height);

  WNDCLASSW wc{};
  wc.lpfnWndProc = paint_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VidlarkTestPicture";
  ::RegisterClassW(&wc);
  HWND window = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"picture",
                                  WS_POPUP, monitor.x, monitor.y, picture.width, picture.height,
                                  nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(window);
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&picture));
  ::ShowWindow(window, SW_SHOW);
  ::UpdateWindow(window);

  // The window reaches the X server asynchronously; wait until the capture shows it whole.
  platform::Image image;
  size_t bad = SIZE_MAX;
  for (int attempt = 0; attempt < 100 && bad != 0; ++attempt) {
    pump();
    ::Sleep(50);
    pump();
    auto captured = screen->capture(monitor, image);
    ASSERT_TRUE(captured) << captured.error();
    bad = mismatches(image, picture);
  }
  ::DestroyWindow(window);
  EXPECT_EQ(image.width, static_cast<uint32_t>(picture.width));
  EXPECT_EQ(image.height, static_cast<uint32_t>(picture.height));
  EXPECT_EQ(bad, 0u) << "pixels that differ from the picture";

  // The same buffer is reused for the next capture of the same size.
  const uint8_t* before = image.bgrx.data();
  ASSERT_TRUE(screen->capture(monitor, image));
  EXPECT_EQ(image.bgrx.data(), before);
}

}  // namespace
}  // namespace vidlark
