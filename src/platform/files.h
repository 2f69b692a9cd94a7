#pragma once
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace vidlark::platform {

// Replaces the file's whole content so that a crash or a full disk midway never leaves it
// truncated: the bytes go to a temporary file in the same folder, are flushed to disk, and the
// temporary file is then renamed over the old one.
// - A link is followed: its target is replaced and the link stays as it was.
// - A file this user may not write is left alone (an error), and so is one without any write
//   permission, even for root: a rename would otherwise bypass that protection.
// - A replaced file keeps its mode (and its owner where this user may give it); a new file gets
//   the mode the umask leaves.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// fopen(path, "wb") that takes the path in the system's own form (UTF-16 on Windows, where the
// narrow fopen would read it in the ANSI code page).
std::FILE* open_for_writing(const std::filesystem::path& path);

// The whole content of a file, or the file replaced in place by `bytes`, opened without following a
// link in the last component: the caller checked a path whose links it had already resolved, and
// a link put there since then must fail the call rather than lead elsewhere.
Result<std::string> read_file_at(const std::filesystem::path& path);
Result<void> write_file_at(const std::filesystem::path& path, std::string_view bytes);

// Marks a file as hidden (or, with `hidden` false, as shown again: a hidden piece renamed into a
// video's name) where a leading dot in its name does not hide it (Windows); elsewhere the name
// alone decides. A file that cannot be marked stays as it is.
void hide_file(const std::filesystem::path& path, bool hidden = true);

// Whether a failed write's errno says the disk (or this user's quota) is full.
bool is_out_of_space(int error_number);

}  // namespace vidlark::platform
