#pragma once
// Log targets of the desktop layer. They lie outside "vidlark", so the default filter leaves them
// out, as it does the records of any other component.
namespace vidlark::shell::target {
inline constexpr const char* kAssets = "shell::assets";
inline constexpr const char* kIpc = "shell::ipc";
inline constexpr const char* kWindow = "shell::window";
inline constexpr const char* kIcon = "shell::icon";
inline constexpr const char* kPlugins = "shell::plugins";
inline constexpr const char* kInstance = "shell::instance";
inline constexpr const char* kSignals = "shell::signals";
// The page's own console messages, at debug level: shown only when the filter names them.
inline constexpr const char* kConsole = "page::console";
}  // namespace vidlark::shell::target
