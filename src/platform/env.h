#pragma once
// Environment and well-known folders. Everything is read anew on every call.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace vidlark::platform {

// The variable's value; none when it is unset or not valid UTF-8 text.
std::optional<std::string> env_var(const char* name);

// The system temporary folder.
std::filesystem::path temp_dir();

// The user's folder for sockets, locks and other files that live as long as the session
// (Linux: XDG_RUNTIME_DIR when it names a folder; else, as when it is unset or names a folder
// that does not exist, a private folder of ours (mode 0700) under the cache folder, made when
// missing. Windows: the temporary folder). Fails only when no such folder can be had.
Result<std::filesystem::path> runtime_dir();

// The per-user application-data folder (Windows: APPDATA, else "."; Linux: XDG_CONFIG_HOME, else
// $HOME/.config, else ".").
std::filesystem::path app_data_dir();

// The default output folder as text (Windows: USERPROFILE + "\Desktop\影雀"; Linux:
// $HOME/Desktop/影雀; either falls back to "影雀" alone).
std::string default_output_dir();

// Bytes from the system's random source; fails with the system's text when none can be had.
Result<void> random_bytes(void* buffer, std::size_t size);

}  // namespace vidlark::platform
