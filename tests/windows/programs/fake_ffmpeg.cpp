// Stands in for ffmpeg.exe. Appends its arguments (UTF-8, separated by 0x1F, one run per line) to
// the file named by VIDLARK_FAKE_FFMPEG_LOG, then writes its output file, the last argument:
// - for an image-sequence input ("-framerate ... -i pattern") the number of frame files found
//   ("frames N");
// - for a concat list ("-f concat -i list") "frames N" with the frames of the listed files added
//   up;
// - for two inputs the first input's content followed by " + sound N" with the second input's
//   size in bytes;
// - otherwise the word "copy".
// A run whose output is "-" with "-progress pipe:1" reads its input instead: it reports the
// input's frames on standard output ("frame=N") and, on standard error, a video stream and, when
// the input holds sound, an audio stream, as ffmpeg's own report would.
// Exits 0, or 1 when an input is missing.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

bool read_all(const std::wstring& path, std::string& bytes) {
  FILE* f = ::_wfopen(path.c_str(), L"rb");
  if (!f) return false;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return true;
}

bool write_all(const std::wstring& path, const std::string& bytes) {
  FILE* f = ::_wfopen(path.c_str(), L"wb");
  if (!f) return false;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  return std::fclose(f) == 0;
}

// N of a content "frames N ..." (0 when it is none).
unsigned long long frames_of(const std::string& content) {
  if (content.rfind("frames ", 0) != 0) return 0;
  return std::strtoull(content.c_str() + 7, nullptr, 10);
}

// The file names of a concat list: lines "file '...'" with '\'' standing for a quote.
std::vector<std::wstring> listed_files(const std::string& list) {
  std::vector<std::wstring> files;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(start, end - start);
    start = end + 1;
    if (line.rfind("file '", 0) != 0 || line.size() < 7) continue;
    std::string name;
    const std::string quoted = line.substr(5);
    for (size_t i = 0; i < quoted.size(); ++i) {
      if (quoted.compare(i, 4, "'\\''") == 0) {
        name.push_back('\'');
        i += 3;
      } else if (quoted[i] != '\'') {
        name.push_back(quoted[i]);
      }
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), n);
    files.push_back(wide);
  }
  return files;
}

}  // namespace

int wmain(int, wchar_t**) {
  int argc = 0;
  wchar_t** raw = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(raw, raw + argc);

  wchar_t log_path[4096];
  if (::GetEnvironmentVariableW(L"VIDLARK_FAKE_FFMPEG_LOG", log_path, 4096)) {
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) line.push_back('\x1f');
      line += utf8(args[i]);
    }
    line.push_back('\n');
    if (FILE* f = ::_wfopen(log_path, L"ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

  std::vector<std::wstring> inputs;
  bool sequence = false;
  bool concat = false;
  bool progress = false;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == L"-framerate") sequence = true;
    if (args[i] == L"-f" && args[i + 1] == L"concat") concat = true;
    if (args[i] == L"-progress") progress = true;
    if (args[i] == L"-i") inputs.push_back(args[i + 1]);
  }
  if (args.size() < 2) return 1;
  const std::wstring output = args.back();

  if (progress && output == L"-" && inputs.size() == 1) {
    std::string content;
    if (!read_all(inputs[0], content)) return 1;
    std::printf("frame=%llu\nprogress=end\n", frames_of(content));
    std::fprintf(stderr, "Input #0, mov,mp4:\n  Duration: 00:00:01.00, start: 0.000000\n"
                         "  Stream #0:0: Video: h264\n");
    if (content.find(" + sound ") != std::string::npos)
      std::fprintf(stderr, "  Stream #0:1: Audio: aac\n");
    return 0;
  }

  std::string content = "copy";
  if (concat && inputs.size() == 1) {
    std::string list;
    if (!read_all(inputs[0], list)) return 1;
    unsigned long long frames = 0;
    for (const auto& file : listed_files(list)) {
      std::string part;
      if (!read_all(file, part)) return 1;
      frames += frames_of(part);
    }
    content = "frames " + std::to_string(frames);
  } else if (sequence && inputs.size() == 1) {
    const std::wstring& pattern = inputs[0];
    const size_t at = pattern.find(L"%06d");
    if (at == std::wstring::npos) return 1;
    size_t frames = 0;
    while (true) {
      wchar_t number[16];
      std::swprintf(number, 16, L"%06zu", frames);
      const std::wstring file = pattern.substr(0, at) + number + pattern.substr(at + 4);
      if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) break;
      ++frames;
    }
    if (frames == 0) return 1;
    content = "frames " + std::to_string(frames);
  } else if (inputs.size() == 2) {
    std::string video, sound;
    if (!read_all(inputs[0], video) || !read_all(inputs[1], sound)) return 1;
    content = video + " + sound " + std::to_string(sound.size());
  }
  return write_all(output, content) ? 0 : 1;
}
