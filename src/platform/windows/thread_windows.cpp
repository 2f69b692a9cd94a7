#include <windows.h>

#include <system_error>
#include <thread>

#include "platform/thread.h"
#include "platform/windows/wide_text.h"

namespace vidlark::platform {

void set_current_thread_name(const std::string& name) {
  // Looked up at run time: systems before Windows 10 1607 lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(::GetCurrentThread(), win::widen(name).c_str());
}

Result<void> run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                      std::function<void()> body) {
  struct Job {
    std::string name;
    std::function<void()> body;
  } job{name, std::move(body)};
  // The size is the reservation, not the commit: only the pages used are backed.
  HANDLE thread = ::CreateThread(
      nullptr, stack_bytes,
      [](void* p) -> DWORD {
        auto* j = static_cast<Job*>(p);
        set_current_thread_name(j->name);
        j->body();
        return 0;
      },
      &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return make_error(win::last_error_text());
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return {};
}

}  // namespace vidlark::platform
