#pragma once
// Sending a finished recording to an HTTP server as a multipart form, through the curl program.

#include <string>

#include "common/result.h"

namespace vidlark::commands {

// The curl program, looked up by its bare name on the executable search path.
#ifdef _WIN32
inline constexpr const char* kCurlProgram = "curl.exe";
#else
inline constexpr const char* kCurlProgram = "curl";
#endif

// Posts the file as the form part "file" to `server_url` and waits for curl to end. Resolves with
// "上传成功: " and the server's answer whenever curl exits with 0, whatever the HTTP status.
// Holds the caller until curl ends; there is no time-out.
Result<std::string> upload_recording(const std::string& file_path, const std::string& server_url);

}  // namespace vidlark::commands
