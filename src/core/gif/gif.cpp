/*
 * Converts a video to an animated GIF by running ffmpeg twice, with a palette picture on disk as
 * the link between the runs. export_gif empties the temporary folder, then builds each pass's
 * command line and hands it to run_command, stopping at the first failure. Both commands must get
 * the same frame rate and width, so that the palette is made from the very frames later mapped
 * onto it.
 */
#include "core/gif/gif.h"

#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/encoder/encoder.h"
#include "platform/env.h"
#include "platform/process.h"

namespace vidlark::gif {

namespace fs = std::filesystem;

fs::path temp_folder() {
  return platform::temp_dir() / "vidlark-gif-temp";
}

fs::path palette_path() {
  return temp_folder() / "palette.png";
}

CommandLine palette_command(const std::string& ffmpeg, const std::string& input_path, uint32_t fps,
                            uint32_t width, const fs::path& palette) {
  CommandLine cmd(ffmpeg);
  cmd.word("-i").quoted(input_path).word("-vf");
  // A height of -1 lets ffmpeg derive it from the aspect ratio: 1920x1080 at width 480 gives 270.
  cmd.quoted(fmt::format("fps={},scale={}:-1:flags=lanczos,palettegen", fps, width));
  cmd.quoted(path_text(palette));
  return cmd;
}

CommandLine gif_command(const std::string& ffmpeg, const std::string& input_path,
                        const fs::path& palette, uint32_t fps, uint32_t width,
                        const std::string& output_path) {
  CommandLine cmd(ffmpeg);
  cmd.word("-i").quoted(input_path).word("-i").quoted(path_text(palette)).word("-lavfi");
  // The order of the two inputs matters: [1:v] is the second one, the palette.
  cmd.quoted(fmt::format(
      "fps={},scale={}:-1:flags=lanczos[x];[x][1:v]paletteuse=dither=bayer:bayer_scale=5", fps,
      width));
  // A loop count of 0 makes the GIF repeat forever.
  cmd.word("-loop").word("0").quoted(output_path);
  return cmd;
}

Result<void> run_command(const CommandLine& command) {
  auto out = platform::run_process(command.argv());
  if (!out) return make_error(fmt::format("命令执行失败: {}", out.error()));
  if (out->exit_code == 0) return {};
  // The banner and stream descriptions fill the screen; the cause is in the last lines.
  std::string err = encoder::failure_text(utf8_lossy(out->err));
  if (err.empty()) err = fmt::format("ffmpeg 退出码 {}", out->exit_code);
  log::warn(target::kGif, "GIF 转换失败: {}", err);
  return make_error(fmt::format("GIF 转换失败: {}", err));
}

Result<std::string> export_gif(const std::string& input_path, const std::string& output_path,
                               uint32_t fps, uint32_t width) {
  // Unlike the recorder's lookup, a miss falls back to the bare name and shows as a failed pass.
  const auto found = platform::find_program("ffmpeg");
  const std::string ffmpeg = found ? path_text(*found) : std::string("ffmpeg");

  const fs::path temp = temp_folder();
  std::error_code ec;
  // A palette left behind by a failed export would make pass 1 fail, as ffmpeg is not told to
  // overwrite it. Errors of this removal are dropped; only a folder that cannot be created ends
  // the export.
  fs::remove_all(temp, ec);
  ec.clear();
  fs::create_directories(temp, ec);
  if (ec) return make_error(fmt::format("创建临时目录失败: {}", ec.message()));

  const fs::path palette = palette_path();
  const CommandLine pass1 = palette_command(ffmpeg, input_path, fps, width, palette);
  log::info(target::kGif, "GIF 阶段1 - 调色板: {}", pass1.text());
  if (auto r = run_command(pass1); !r) return make_error(r.error());

  const CommandLine pass2 = gif_command(ffmpeg, input_path, palette, fps, width, output_path);
  log::info(target::kGif, "GIF 阶段2 - 合成: {}", pass2.text());
  if (auto r = run_command(pass2); !r) return make_error(r.error());

  // The GIF is complete by now, so a failed removal is not reported as an error.
  fs::remove_all(temp, ec);
  log::info(target::kGif, "GIF 转换完成: {}", output_path);
  return output_path;
}

}  // namespace vidlark::gif
