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

Result<void> spawn_detached(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      set_current_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(e.code().message());
  }
  return {};
}

}  // namespace vidlark::platform
