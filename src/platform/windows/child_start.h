#pragma once
// The one place where children are created, replaceable so that a test can see what is asked of
// the system (the creation flags, for one, leave no trace that wine shows).

#include <windows.h>

namespace vidlark::platform::win {

using CreateProcessFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                      BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                                      LPPROCESS_INFORMATION);

// Every child is created through `fn` from now on; gives the one used before.
CreateProcessFn set_create_process(CreateProcessFn fn);

}  // namespace vidlark::platform::win
