#pragma once
// What the Windows tray icon and hotkeys expose beyond their interfaces: the classes of their
// hidden windows and the tray's callback message, so that a host (or a test) can reach them with
// window messages.

#include <windows.h>

namespace vidlark::shell::win {

inline constexpr const wchar_t* kTrayWindowClass = L"VidlarkTrayWindow";
inline constexpr const wchar_t* kHotkeyWindowClass = L"VidlarkHotkeyWindow";
// Sent by the notification area with the mouse message in lParam (the classic form, no version).
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// Menu rows carry the command id 1 + their position in TrayOptions::menu.
inline constexpr UINT kFirstMenuCommand = 1;

}  // namespace vidlark::shell::win
