// The logical monitor size that the page sees follows the monitor's DPI: the display mode divided
// by DPI / 96, truncated. Each case sets the desktop's DPI and starts a fresh process, since the
// setting is read at process start.

#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/process.h"
#include "support/win_support.h"

namespace vidlark {
namespace {

// Sets HKCU\Control Panel\Desktop\LogPixels and puts the old state back at the end.
class ScopedDpi {
 public:
  explicit ScopedDpi(DWORD dpi) {
    DWORD size = sizeof old_;
    had_ = ::RegGetValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &old_,
                          &size) == ERROR_SUCCESS;
    set_ok_ = ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &dpi,
                                sizeof dpi) == ERROR_SUCCESS;
  }
  ~ScopedDpi() {
    if (had_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &old_, sizeof old_);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels");
    }
  }
  ScopedDpi(const ScopedDpi&) = delete;
  ScopedDpi& operator=(const ScopedDpi&) = delete;
  bool ok() const { return set_ok_; }

 private:
  static constexpr const wchar_t* kKey = L"Control Panel\\Desktop";
  bool had_ = false;
  bool set_ok_ = false;
  DWORD old_ = 0;
};

TEST(WindowsDpi, LogicalSizeIsTheModeOverTheScale) {
  struct Case {
    DWORD dpi;
    uint32_t width;
    uint32_t height;
  };
  // The screen is 1280 x 720: 1280 / 1.5 = 853.3 is truncated.
  const Case cases[] = {{96, 1280, 720}, {120, 1024, 576}, {144, 853, 480}, {192, 640, 360}};
  for (const auto& c : cases) {
    ScopedDpi dpi(c.dpi);
    ASSERT_TRUE(dpi.ok());
    auto run = platform::run_process({path_text(test::screen_probe())});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    const auto list = nlohmann::json::parse(run->out);
    ASSERT_EQ(list.size(), 1u) << run->out;
    EXPECT_EQ(list[0]["width"], c.width) << c.dpi << " DPI: " << run->out;
    EXPECT_EQ(list[0]["height"], c.height) << c.dpi << " DPI: " << run->out;
    EXPECT_EQ(list[0]["x"], 0);
    EXPECT_EQ(list[0]["y"], 0);
  }
}

}  // namespace
}  // namespace vidlark
