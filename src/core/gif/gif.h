#pragma once
// Turns a finished video into an animated GIF with two ffmpeg runs: a palette for the whole
// video, then the frames mapped onto it. Runs on the caller's thread; all exports share one
// temporary folder, so callers must not run two at once.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "core/encoder/encoder.h"

namespace vidlark::gif {

using encoder::CommandLine;

// The temporary folder of every export and the palette inside it.
std::filesystem::path temp_folder();
std::filesystem::path palette_path();

CommandLine palette_command(const std::string& ffmpeg, const std::string& input_path, uint32_t fps,
                            uint32_t width, const std::filesystem::path& palette);
CommandLine gif_command(const std::string& ffmpeg, const std::string& input_path,
                        const std::filesystem::path& palette, uint32_t fps, uint32_t width,
                        const std::string& output_path);

// Runs one pass; a non-zero exit is logged at WARN with ffmpeg's standard error.
Result<void> run_command(const CommandLine& command);

// Gives output_path unchanged on success. An existing file at output_path makes pass 2 fail
// (ffmpeg is not told to overwrite it and cannot be asked), so that file stays untouched.
Result<std::string> export_gif(const std::string& input_path, const std::string& output_path,
                               uint32_t fps, uint32_t width);

}  // namespace vidlark::gif
