#pragma once
// What the Windows event loop, tray icon and hotkeys expose beyond their interfaces: the classes
// of their hidden windows and the tray's callback message, so that a host (or a test) can reach
// them with window messages.

#include <windows.h>

namespace vidlark::shell::win {

inline constexpr const wchar_t* kLoopWindowClass = L"VidlarkLoopWindow";
inline constexpr const wchar_t* kTrayWindowClass = L"VidlarkTrayWindow";
inline constexpr const wchar_t* kHotkeyWindowClass = L"VidlarkHotkeyWindow";
// Sent by the notification area with the mouse message in lParam (the classic form, no version).
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// Menu rows carry the command id 1 + their position in TrayOptions::menu.
inline constexpr UINT kFirstMenuCommand = 1;

// The calls that name the reason why the end of the session waits for us, replaceable so that a
// test can see them (wine has no shutdown screen that would show the reason).
struct ShutdownBlockCalls {
  BOOL(WINAPI* create)(HWND, LPCWSTR) = &::ShutdownBlockReasonCreate;
  BOOL(WINAPI* destroy)(HWND) = &::ShutdownBlockReasonDestroy;
};
// Gives the calls used before.
ShutdownBlockCalls set_shutdown_block_calls(ShutdownBlockCalls calls);

}  // namespace vidlark::shell::win
