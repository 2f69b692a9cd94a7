// The screen on Windows: monitors from EnumDisplayMonitors with their current display mode and
// DPI scale, pictures by BitBlt from the desktop into a DIB section (top-down, 32 bits), which is
// already the blue, green, red, unused layout that the recorder takes.

#include <windows.h>

#include <shellscalingapi.h>  // the types only: the calls are looked up

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/screen.h"
#include "platform/windows/wide_text.h"

namespace vidlark::platform {

namespace {

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
  return TRUE;
}

// The DPI calls of SHCORE.dll, looked up at run time: a program linked against it would not start
// where it is missing (before Windows 8.1), and there every process counts as unaware.
struct Shcore {
  HRESULT(WINAPI* get_awareness)(HANDLE, PROCESS_DPI_AWARENESS*) = nullptr;
  HRESULT(WINAPI* get_dpi)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*) = nullptr;
};

const Shcore& shcore() {
  static const Shcore calls = [] {
    Shcore c;
    HMODULE dll = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return c;
    c.get_awareness = reinterpret_cast<decltype(c.get_awareness)>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "GetProcessDpiAwareness")));
    c.get_dpi = reinterpret_cast<decltype(c.get_dpi)>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "GetDpiForMonitor")));
    return c;
  }();
  return calls;
}

bool process_is_dpi_aware() {
  PROCESS_DPI_AWARENESS awareness = PROCESS_DPI_UNAWARE;
  if (!shcore().get_awareness || FAILED(shcore().get_awareness(nullptr, &awareness))) return false;
  return awareness != PROCESS_DPI_UNAWARE;
}

// The monitor's effective DPI over 96 for a DPI-aware process; otherwise (or when that fails) the
// ratio of the device's real to its reported width, from a device context for the monitor.
std::optional<float> scale_of(HMONITOR monitor, const MONITORINFOEXW* info) {
  if (process_is_dpi_aware() && shcore().get_dpi) {
    UINT dpi_x = 0, dpi_y = 0;
    if (SUCCEEDED(shcore().get_dpi(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x > 0)
      return static_cast<float>(dpi_x) / 96.0f;
  }
  if (!info) return std::nullopt;
  HDC dc = ::CreateDCW(L"DISPLAY", info->szDevice, nullptr, nullptr);
  if (!dc) return std::nullopt;
  const int desktop = ::GetDeviceCaps(dc, DESKTOPHORZRES);
  const int reported = ::GetDeviceCaps(dc, HORZRES);
  ::DeleteDC(dc);
  if (reported <= 0) return std::nullopt;
  return static_cast<float>(desktop) / static_cast<float>(reported);
}

// Physical pixels for the calls made while it lives. A process without a DPI-aware manifest is
// otherwise shown a scaled-down desktop: monitor rectangles in logical units and a screen DC
// whose BitBlt gives a shrunken picture, which would not match the display mode's size.
class PhysicalPixels {
 public:
  PhysicalPixels() {
    using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    // Looked up at run time: systems before Windows 10 1607 lack it (and do not scale this way).
    static const auto set_context = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    set_ = set_context;
    if (set_) previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  ~PhysicalPixels() {
    if (set_ && previous_) set_(previous_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT(WINAPI* set_)(DPI_AWARENESS_CONTEXT) = nullptr;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

class GdiScreen final : public Screen {
 public:
  ~GdiScreen() override { release_surface(); }

  Result<std::vector<Monitor>> monitors() override {
    std::vector<HMONITOR> handles;
    if (!::EnumDisplayMonitors(nullptr, nullptr, &collect, reinterpret_cast<LPARAM>(&handles)))
      return make_error(fmt::format("EnumDisplayMonitors: {}", win::last_error_text()));
    std::vector<Monitor> list;
    list.reserve(handles.size());
    for (HMONITOR handle : handles) {
      Monitor m;
      MONITORINFOEXW info{};
      info.cbSize = sizeof info;
      bool have_info = false;
      {
        PhysicalPixels physical;
        have_info = ::GetMonitorInfoW(handle, &info) != 0;
      }
      if (have_info) {
        m.name = win::narrow(info.szDevice);
        m.x = info.rcMonitor.left;
        m.y = info.rcMonitor.top;
        DEVMODEW mode{};
        mode.dmSize = sizeof mode;
        if (::EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode)) {
          if (mode.dmFields & DM_PELSWIDTH) m.width = mode.dmPelsWidth;
          if (mode.dmFields & DM_PELSHEIGHT) m.height = mode.dmPelsHeight;
        }
      }
      m.scale = scale_of(handle, have_info ? &info : nullptr);
      list.push_back(std::move(m));
    }
    return list;
  }

  Result<void> capture(const Monitor& monitor, Image& image) override {
    if (!monitor.width || !monitor.height || *monitor.width == 0 || *monitor.height == 0)
      return make_error("显示器尺寸未知");
    const uint32_t width = *monitor.width;
    const uint32_t height = *monitor.height;
    if (width > 0x7fff || height > 0x7fff) return make_error("显示器尺寸无效");

    std::lock_guard lock(mutex_);
    PhysicalPixels physical;
    HDC screen = ::GetDC(nullptr);
    if (!screen) return make_error(fmt::format("截图失败: {}", win::last_error_text()));
    Result<void> result;
    if (!ensure_surface(screen, width, height)) {
      result = make_error(fmt::format("截图失败: {}", win::last_error_text()));
    } else if (!::BitBlt(memory_dc_, 0, 0, static_cast<int>(width), static_cast<int>(height),
                         screen, monitor.x, monitor.y, SRCCOPY | CAPTUREBLT)) {
      result = make_error(fmt::format("截图失败: {}", win::last_error_text()));
    } else {
      ::GdiFlush();  // the section's memory is complete only after the queued drawing is done
      image.width = width;
      image.height = height;
      image.bgrx.resize(size_t{width} * 4 * height);
      std::memcpy(image.bgrx.data(), bits_, image.bgrx.size());
    }
    ::ReleaseDC(nullptr, screen);
    return result;
  }

 private:
  // The DIB section is kept between captures of the same size: a fresh one per frame would cost
  // an allocation of the whole picture.
  bool ensure_surface(HDC screen, uint32_t width, uint32_t height) {
    if (section_ && width == width_ && height == height_) return true;
    release_surface();
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = static_cast<LONG>(width);
    bmi.bmiHeader.biHeight = -static_cast<LONG>(height);  // negative: rows top to bottom
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    memory_dc_ = ::CreateCompatibleDC(screen);
    if (!memory_dc_) return false;
    section_ = ::CreateDIBSection(screen, &bmi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!section_ || !bits_) {
      release_surface();
      return false;
    }
    previous_ = ::SelectObject(memory_dc_, section_);
    width_ = width;
    height_ = height;
    return true;
  }

  void release_surface() {
    if (memory_dc_ && previous_) ::SelectObject(memory_dc_, previous_);
    if (section_) ::DeleteObject(section_);
    if (memory_dc_) ::DeleteDC(memory_dc_);
    memory_dc_ = nullptr;
    section_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    width_ = height_ = 0;
  }

  std::mutex mutex_;
  HDC memory_dc_ = nullptr;
  HBITMAP section_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace

std::shared_ptr<Screen> make_system_screen() {
  return std::make_shared<GdiScreen>();
}

}  // namespace vidlark::platform
