// Threads of the Windows build carry the names the recorder gives them (shown by debuggers and
// in crash dumps), Chinese included.

#include <windows.h>

#include <gtest/gtest.h>

#include <future>

#include "platform/thread.h"
#include "platform/windows/wide_text.h"

namespace vidlark {
namespace {

std::optional<std::string> current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return std::nullopt;
  PWSTR text = nullptr;
  if (FAILED(get(::GetCurrentThread(), &text)) || !text) return std::nullopt;
  std::string name = platform::win::narrow(text);
  ::LocalFree(text);
  return name;
}

TEST(WindowsThreads, DetachedThreadsCarryTheirNames) {
  if (!::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription"))
    GTEST_SKIP() << "this system keeps no thread names";
  for (const std::string name : {"vidlark-capture", "vidlark-audio", "影雀-线程"}) {
    // Shared: the detached thread may still be inside set_value when get() returns.
    auto seen = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = seen->get_future();
    auto spawned =
        platform::spawn_detached(name, [seen] { seen->set_value(current_thread_name()); });
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_EQ(future.get(), name);
  }
}

// 64 KiB of stack a level, touched so that the frames are really there.
int deep(int levels) {
  volatile char frame[65536];
  frame[0] = 1;
  frame[sizeof frame - 1] = frame[0];
  if (levels == 0) return 0;
  // Read after the call, so the frame has to live through it.
  const int below = deep(levels - 1);
  return below + frame[sizeof frame - 1];
}

TEST(WindowsThreads, WorkRunsToItsEndOnAThreadWithTheStackAsked) {
  // 6 MiB of frames: three times the stack a thread gets by default.
  const DWORD caller = ::GetCurrentThreadId();
  DWORD ran_on = caller;
  int depth = 0;
  auto r = platform::run_on_thread_with_stack("vidlark-context", 8u << 20, [&] {
    ran_on = ::GetCurrentThreadId();
    depth = deep(96);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(depth, 96);
}

}  // namespace
}  // namespace vidlark
