#pragma once
// Log targets: the module paths that the log filter matches by prefix.
namespace vidlark::target {
inline constexpr const char* kApp = "vidlark_lib";
inline constexpr const char* kConfig = "vidlark_lib::config";
inline constexpr const char* kRecorder = "vidlark_lib::recorder";
inline constexpr const char* kEncoder = "vidlark_lib::encoder";
inline constexpr const char* kAudio = "vidlark_lib::audio";
inline constexpr const char* kGif = "vidlark_lib::gif";
inline constexpr const char* kCommands = "vidlark_lib::commands";
inline constexpr const char* kShortcuts = "vidlark_lib::shortcuts";
}  // namespace vidlark::target
