// The screen on X11: monitors from XRandR, pictures from the root window through MIT-SHM, with
// plain XGetImage where shared memory cannot be had.
//
// Xlib's default handlers end the process on any protocol error and on a lost connection. This
// backend must never do that, so it installs process-wide handlers that swallow what happens on
// its own displays and gives every display a per-display exit handler that only marks it broken;
// a broken display is closed and reopened on the next call.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/screen.h"

// Last: Xlib defines macros such as None, Bool and Status that would break later headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace vidlark::platform {

namespace {

// Errors of one display during one stretch of calls on this thread. Xlib reports an error in the
// thread whose call reads the reply, which is the thread holding the screen's mutex.
struct Trap {
  Display* display = nullptr;
  bool failed = false;
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;

  std::string text() const {
    return fmt::format("X 错误 {} (请求 {}.{})", error_code, request_code, minor_code);
  }
};

thread_local Trap* t_trap = nullptr;

// Handlers that were installed before ours, for displays that are not ours. Xlib's default
// protocol-error handler is not kept: it would end the process.
std::atomic<XErrorHandler> g_next_error_handler{nullptr};
std::atomic<XIOErrorHandler> g_next_io_handler{nullptr};
XErrorHandler g_xlib_default_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (t_trap && t_trap->display == display) {
    if (!t_trap->failed) {
      t_trap->failed = true;
      t_trap->error_code = event->error_code;
      t_trap->request_code = event->request_code;
      t_trap->minor_code = event->minor_code;
    }
    return 0;
  }
  if (auto next = g_next_error_handler.load()) return next(display, event);
  return 0;
}

int on_io_error(Display* display) {
  // Returning hands over to the display's exit handler, which for our displays only marks them
  // broken.
  if (t_trap && t_trap->display == display) return 0;
  if (auto next = g_next_io_handler.load()) return next(display);
  return 0;
}

// Called before every use of our display: a toolkit that opens its own display later (GDK does)
// installs its handlers over ours, and its protocol-error handler may end the process. Ours is put
// back in front, passing the other displays' errors on to it.
void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XrmInitialize();
    XErrorHandler before = XSetErrorHandler(nullptr);
    g_xlib_default_error_handler = XSetErrorHandler(before);
  });
  XErrorHandler before = XSetErrorHandler(on_x_error);
  if (before != on_x_error)
    g_next_error_handler.store(before == g_xlib_default_error_handler ? nullptr : before);
  XIOErrorHandler io_before = XSetIOErrorHandler(on_io_error);
  if (io_before != on_io_error) g_next_io_handler.store(io_before);
}

class ScopedTrap {
 public:
  explicit ScopedTrap(Display* display) : previous_(t_trap) {
    trap_.display = display;
    t_trap = &trap_;
  }
  ~ScopedTrap() { t_trap = previous_; }
  ScopedTrap(const ScopedTrap&) = delete;
  ScopedTrap& operator=(const ScopedTrap&) = delete;

  Trap& operator*() { return trap_; }
  Trap* operator->() { return &trap_; }

 private:
  Trap trap_;
  Trap* previous_;
};

// Xft.dpi as X resource text: "120", "144.0". None for anything that is not a positive number.
std::optional<double> parse_dpi(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double dpi = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dpi);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(dpi) || dpi <= 0) return std::nullopt;
  return dpi;
}

std::optional<uint32_t> positive(int value) {
  if (value <= 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

class X11Screen final : public Screen {
 public:
  X11Screen() = default;
  ~X11Screen() override {
    std::lock_guard lock(mutex_);
    close_display();
  }
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  Result<std::vector<Monitor>> monitors() override {
    std::lock_guard lock(mutex_);
    if (auto opened = ensure_open(); !opened) return Error{opened.error()};
    ScopedTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    const float scale = read_scale(root);

    std::vector<Monitor> list;
    if (randr_monitors_) {
      int count = 0;
      XRRMonitorInfo* infos = XRRGetMonitors(display_, root, True, &count);
      if (infos) {
        for (int i = 0; i < count; ++i) {
          Monitor m;
          m.name = atom_name(infos[i].name);
          m.x = infos[i].x;
          m.y = infos[i].y;
          m.width = positive(infos[i].width);
          m.height = positive(infos[i].height);
          m.scale = scale;
          list.push_back(std::move(m));
        }
        XRRFreeMonitors(infos);
      }
    }
    if (broken_) return make_error("显示连接已断开");
    if (list.empty()) {
      // The root window's geometry, not DisplayWidth: that one is cached from the time of opening.
      Window root_back;
      int x = 0, y = 0;
      unsigned width = 0, height = 0, border = 0, depth = 0;
      if (!XGetGeometry(display_, root, &root_back, &x, &y, &width, &height, &border, &depth) ||
          broken_)
        return make_error(broken_ ? "显示连接已断开" : "无法读取屏幕尺寸");
      Monitor m;
      m.width = width > 0 ? std::optional<uint32_t>(width) : std::nullopt;
      m.height = height > 0 ? std::optional<uint32_t>(height) : std::nullopt;
      m.scale = scale;
      list.push_back(std::move(m));
    }
    return list;
  }

  Result<void> capture(const Monitor& monitor, Image& image) override {
    std::lock_guard lock(mutex_);
    if (auto opened = ensure_open(); !opened) return opened;
    if (!monitor.width || !monitor.height || *monitor.width == 0 || *monitor.height == 0)
      return make_error("显示器尺寸未知");
    const uint32_t width = *monitor.width;
    const uint32_t height = *monitor.height;
    if (width > 0x7fff || height > 0x7fff) return make_error("显示器尺寸无效");

    ::Screen* screen = DefaultScreenOfDisplay(display_);
    Visual* visual = DefaultVisualOfScreen(screen);
    const int depth = DefaultDepthOfScreen(screen);
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32) ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0x00ff00 ||
        visual->blue_mask != 0x0000ff)
      return make_error(fmt::format("不支持的显示格式 (深度 {})", depth));
    const Window root = RootWindowOfScreen(screen);

    XImage* picture = nullptr;
    XImage* plain = nullptr;
    std::string failure;
    if (shm_usable_ && ensure_shm_image(visual, depth, width, height)) {
      ScopedTrap trap(display_);
      if (XShmGetImage(display_, root, shm_image_, monitor.x, monitor.y, AllPlanes) &&
          !trap->failed)
        picture = shm_image_;
      else if (trap->failed)
        failure = trap->text();
    }
    if (!picture && !broken_) {
      ScopedTrap trap(display_);
      plain = XGetImage(display_, root, monitor.x, monitor.y, width, height, AllPlanes, ZPixmap);
      if (plain && trap->failed) {
        XDestroyImage(plain);
        plain = nullptr;
      }
      if (trap->failed) failure = trap->text();
      picture = plain;
    }
    if (broken_) {
      if (plain) XDestroyImage(plain);
      return make_error("显示连接已断开");
    }
    if (!picture) return make_error(failure.empty() ? "截图失败" : "截图失败: " + failure);

    Result<void> result;
    if (picture->bits_per_pixel != 32 || picture->byte_order != LSBFirst ||
        static_cast<uint32_t>(picture->width) != width ||
        static_cast<uint32_t>(picture->height) != height) {
      result = make_error(fmt::format("不支持的图像格式 ({} 位)", picture->bits_per_pixel));
    } else {
      const size_t row = size_t{width} * 4;
      image.width = width;
      image.height = height;
      image.bgrx.resize(row * height);
      const auto* src = reinterpret_cast<const uint8_t*>(picture->data);
      const size_t src_stride = static_cast<size_t>(picture->bytes_per_line);
      if (src_stride == row) {
        std::memcpy(image.bgrx.data(), src, row * height);
      } else {
        for (uint32_t y = 0; y < height; ++y)
          std::memcpy(image.bgrx.data() + y * row, src + y * src_stride, row);
      }
    }
    if (plain) XDestroyImage(plain);
    return result;
  }

 private:
  static void on_connection_lost(Display*, void* self) {
    static_cast<X11Screen*>(self)->broken_ = true;
  }

  Result<void> ensure_open() {
    install_handlers();
    if (display_ && broken_) close_display();
    if (display_) return {};
    // getenv rather than env_var: Xlib reads the same bytes, whether or not they are UTF-8.
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return make_error("无法打开显示: 未设置 DISPLAY");
    Display* display = XOpenDisplay(name);
    if (!display) {
      // The text may reach the page as JSON, which needs valid UTF-8.
      std::string shown(name);
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
      return make_error(fmt::format("无法打开显示 {}", shown));
    }
    XSetIOErrorExitHandler(display, &X11Screen::on_connection_lost, this);
    display_ = display;
    broken_ = false;

    ScopedTrap trap(display_);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    randr_monitors_ = XRRQueryExtension(display_, &event_base, &error_base) &&
                      XRRQueryVersion(display_, &major, &minor) &&
                      (major > 1 || (major == 1 && minor >= 5));
    shm_usable_ = XShmQueryExtension(display_);
    return {};
  }

  void close_display() {
    if (!display_) return;
    ScopedTrap trap(display_);
    destroy_shm_image();
    XCloseDisplay(display_);
    display_ = nullptr;
    broken_ = false;
  }

  std::optional<std::string> atom_name(Atom atom) {
    if (atom == None) return std::nullopt;
    ScopedTrap trap(display_);
    char* text = XGetAtomName(display_, atom);
    if (!text) return std::nullopt;
    std::string name = trap->failed ? std::string() : std::string(text);
    XFree(text);
    if (trap->failed) return std::nullopt;
    return name;
  }

  // Read from the server on every call: Xlib's own copy of the resources dates from the opening.
  float read_scale(Window root) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    ScopedTrap trap(display_);
    const int status = XGetWindowProperty(display_, root, XA_RESOURCE_MANAGER, 0, 0x7fffffff, False,
                                          XA_STRING, &type, &format, &items, &after, &data);
    if (status != Success || !data || trap->failed || type != XA_STRING || format != 8) {
      if (data) XFree(data);
      return 1.0f;
    }
    std::string text(reinterpret_cast<const char*>(data), items);
    XFree(data);

    float scale = 1.0f;
    if (XrmDatabase db = XrmGetStringDatabase(text.c_str())) {
      char* value_type = nullptr;
      XrmValue value{};
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &value_type, &value) && value.addr) {
        const std::string_view raw(value.addr, ::strnlen(value.addr, value.size));
        if (auto dpi = parse_dpi(raw)) scale = static_cast<float>(*dpi / 96.0);
      }
      XrmDestroyDatabase(db);
    }
    return scale;
  }

  bool ensure_shm_image(Visual* visual, int depth, uint32_t width, uint32_t height) {
    if (shm_image_ && static_cast<uint32_t>(shm_image_->width) == width &&
        static_cast<uint32_t>(shm_image_->height) == height)
      return true;
    destroy_shm_image();

    XImage* img =
        XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &shm_info_, width, height);
    if (!img) return false;
    const size_t bytes = static_cast<size_t>(img->bytes_per_line) * height;
    shm_info_.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(img);
      return false;
    }
    void* address = ::shmat(shm_info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      ::shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      return false;
    }
    shm_info_.shmaddr = static_cast<char*>(address);
    shm_info_.readOnly = False;
    img->data = shm_info_.shmaddr;

    bool attached = false;
    {
      ScopedTrap trap(display_);
      attached =
          XShmAttach(display_, &shm_info_) && XSync(display_, False) && !trap->failed && !broken_;
    }
    // Marked for removal at once, so the segment goes away with the last detach even if the
    // process dies.
    ::shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      // A server that cannot reach our memory (another host, another IPC namespace): stay with
      // XGetImage for this connection.
      ::shmdt(shm_info_.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      shm_usable_ = false;
      return false;
    }
    shm_image_ = img;
    return true;
  }

  void destroy_shm_image() {
    if (!shm_image_) return;
    if (!broken_) {
      ScopedTrap trap(display_);
      XShmDetach(display_, &shm_info_);
      XSync(display_, False);
    }
    ::shmdt(shm_info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool broken_ = false;  // set from inside Xlib calls made under mutex_
  bool randr_monitors_ = false;
  bool shm_usable_ = false;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_info_{};
};

}  // namespace

std::shared_ptr<Screen> make_system_screen() {
  return std::make_shared<X11Screen>();
}

}  // namespace vidlark::platform
