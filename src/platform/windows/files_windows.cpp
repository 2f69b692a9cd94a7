/*
 * Replaces, reads, writes and hides files by their wide paths. replace_file_contents writes a
 * randomly named file beside the target and moves it over the target only once all bytes are
 * written and flushed, so a failure before the move leaves the old contents in place.
 * write_file_at truncates the target on opening, so a failure there can leave it empty or partial.
 */
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/windows/wide_text.h"

namespace vidlark::platform {

namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  const std::wstring target = path.native();
  // A missing target gives INVALID_FILE_ATTRIBUTES, which has all bits set, so it is ruled out
  // before the read-only bit is tested.
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return make_error(win::error_text(ERROR_ACCESS_DENIED));

  uint64_t tag = 0;
  if (auto r = random_bytes(&tag, sizeof tag); !r) return r;
  const std::wstring tmp = target + win::widen(fmt::format(".tmp-{:016x}", tag));
  Result<void> result;
  {
    // The file is opened without sharing, so this scope must close it before the move or the
    // delete below can succeed. CREATE_NEW fails on an existing name instead of overwriting it.
    Handle file;
    file.h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return make_error(win::last_error_text());
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && result) {
      // WriteFile takes a 32-bit count: 2.5 GiB goes as 1, 1 and 0.5 GiB. Empty input skips the
      // loop and gives an empty file.
      const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!::WriteFile(file.h, p, chunk, &written, nullptr) || written == 0) {
        result = make_error(win::last_error_text());
      }
      p += written;
      left -= written;
    }
    if (result && !::FlushFileBuffers(file.h)) result = make_error(win::last_error_text());
  }
  if (result && !::MoveFileExW(tmp.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    result = make_error(win::last_error_text());
  // The error text is already stored, so this call cannot change what is reported.
  if (!result) ::DeleteFileW(tmp.c_str());
  return result;
}

std::FILE* open_for_writing(const std::filesystem::path& path) {
  return ::_wfopen(path.c_str(), L"wb");
}

// The C runtime maps both a full disk and a full quota to ENOSPC.
bool is_out_of_space(int error_number) {
  return error_number == ENOSPC;
}

// Links on Windows need a privilege that the page cannot obtain for us; plain opens serve.
Result<std::string> read_file_at(const std::filesystem::path& path) {
  std::FILE* f = ::_wfopen(path.c_str(), L"rb");
  if (!f) return make_error(fmt::format("cannot open {}", path.string()));
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  // fread gives 0 at the end and on an error alike; ferror must be asked before the close.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return make_error(fmt::format("cannot read {}", path.string()));
  return out;
}

Result<void> write_file_at(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = ::_wfopen(path.c_str(), L"wb");
  if (!f) return make_error(fmt::format("cannot open {}", path.string()));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose writes out what is still buffered, so a full disk may show only here. It stands first
  // so that the file is closed even after a short write.
  if (std::fclose(f) != 0 || !ok) return make_error(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace vidlark::platform

namespace vidlark::platform {

void hide_file(const std::filesystem::path& path, bool hidden) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const DWORD wanted =
      hidden ? attributes | FILE_ATTRIBUTE_HIDDEN : attributes & ~FILE_ATTRIBUTE_HIDDEN;
  // Other attributes are kept: 0x20 becomes 0x22 when hidden, and 0x20 again when shown.
  if (wanted != attributes) ::SetFileAttributesW(path.c_str(), wanted);
}

}  // namespace vidlark::platform
