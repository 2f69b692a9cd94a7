#include "core/commands/upload.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "platform/process.h"

namespace vidlark::commands {

namespace {

constexpr const char* kStatusLine = "\n%{http_code}";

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
  // -sS keeps the progress meter out but curl's own error line in; the status follows the body
  // on a line of its own, as an exit code of 0 says nothing of what the server answered.
  return {kCurlProgram, "-sS",         "-X",        "POST",  "-F",      quoted_form_file(file_path),
          "--globoff",  "--write-out", kStatusLine, "--url", server_url};
}

// The body and the HTTP status that --write-out put after it; no status when it is missing.
std::pair<std::string, int> split_status(const std::string& out) {
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {out, 0};
  const std::string code = out.substr(nl + 1);
  int status = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return {out, 0};
    status = status * 10 + (c - '0');
  }
  return {out.substr(0, nl), status};
}

// The first characters of a reply, cut on a character boundary, for a one-line failure text.
std::string reply_start(const std::string& body) {
  constexpr size_t kMax = 200;
  std::string text = utf8_lossy(body);
  if (text.size() <= kMax) return text;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// curl's last line on standard error is its own "curl: (N) ..." text.
std::string curl_error_line(const std::string& err) {
  std::string text = utf8_lossy(err);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  const size_t nl = text.find_last_of("\r\n");
  return nl == std::string::npos ? text : text.substr(nl + 1);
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
    const auto [body, status] = split_status(run->out);
    const std::string answer = utf8_lossy(body);
    log::info(target::kCommands, "直传响应: {}", answer);
    if (status >= 400)
      return make_error(fmt::format("上传失败: HTTP {}: {}", status, reply_start(body)));
    return fmt::format("上传成功: {}", answer);
  }
  const std::string line = curl_error_line(run->err);
  return make_error(fmt::format(
      "上传失败: {}", line.empty() ? fmt::format("curl 退出码 {}", run->exit_code) : line));
}

}  // namespace vidlark::commands
