/*
 * Reports this process's id and probes whether a given id still belongs to a running process.
 */
#include <windows.h>

#include "platform/process.h"

namespace vidlark::platform {

uint64_t current_process_id() {
  return ::GetCurrentProcessId();
}

bool process_running(uint64_t id) {
  if (id == 0 || id > MAXDWORD) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  // Access denied still proves that a process with this id exists.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

}  // namespace vidlark::platform
