#include "core/commands/upload.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "platform/process.h"

namespace vidlark::commands {

namespace {

// curl splits an unquoted -F value at ';' and ',' and reads what follows as part options
// (";type=...", ";filename=...", ";headers=@file"), so a file name holding them could change the
// form. Inside double quotes curl takes everything literally except \" and \\.
std::string quoted_form_file(const std::string& file_path) {
  std::string out = "file=@\"";
  for (const char c : file_path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> curl_upload_argv(const std::string& file_path,
                                          const std::string& server_url) {
  // The address goes behind --url so that one starting with '-' is never read as an option
  // (such as "-o<path>", which would make curl write a file instead of uploading), and
  // --globoff keeps "{a,b}" or "[1-9]" in it from turning one upload into several.
  return {kCurlProgram, "-s",    "-X",      "POST", "-F", quoted_form_file(file_path),
          "--globoff",  "--url", server_url};
}

}  // namespace

Result<std::string> upload_recording(const std::string& file_path, const std::string& server_url) {
  // The system reads paths and program arguments only up to a NUL: the check would look at a
  // shorter path than the one named, and curl would get a shortened address or a form value cut
  // inside its quotes.
  const bool path_has_nul = file_path.find('\0') != std::string::npos;
  std::error_code ec;
  const auto status = path_has_nul ? std::filesystem::file_status{}
                                   : std::filesystem::status(path_from_text(file_path), ec);
  if (path_has_nul || ec || !std::filesystem::exists(status)) {
    return make_error(fmt::format("文件不存在: {}", file_path));
  }
  if (server_url.find('\0') != std::string::npos) {
    return make_error("上传失败: 服务器地址含有 NUL 字符");
  }

  log::info(target::kCommands, "直传录制文件: {} → {}", file_path, server_url);

  auto run = platform::run_process(curl_upload_argv(file_path, server_url));
  if (!run) return make_error(fmt::format("curl 执行失败: {}", run.error()));

  if (run->exit_code == 0) {
    const std::string answer = utf8_lossy(run->out);
    log::info(target::kCommands, "直传响应: {}", answer);
    return fmt::format("上传成功: {}", answer);
  }
  return make_error(fmt::format("上传失败: {}", utf8_lossy(run->err)));
}

}  // namespace vidlark::commands
