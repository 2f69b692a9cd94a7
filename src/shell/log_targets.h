#pragma once
// Log targets of the desktop layer. They lie outside "vidlark", so the default filter leaves them
// out, as it does the records of any other component.
namespace vidlark::shell::target {
inline constexpr const char* kAssets = "shell::assets";
inline constexpr const char* kIpc = "shell::ipc";
inline constexpr const char* kWindow = "shell::window";
inline constexpr const char* kIcon = "shell::icon";
inline constexpr const char* kPlugins = "shell::plugins";
}  // namespace vidlark::shell::target
