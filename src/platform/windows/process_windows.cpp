// Child processes through CreateProcessW. The argument vector becomes one command line, quoted so
// that the child's CommandLineToArgvW (and the C runtime's parser, which follows the same rules)
// gives back exactly the same arguments. No shell is involved.

#include <windows.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/windows/child_start.h"
#include "platform/windows/process_quote.h"
#include "platform/windows/wide_text.h"

namespace vidlark::platform {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
};

std::atomic<win::CreateProcessFn> g_create_process{&::CreateProcessW};

bool has_directory_part(std::wstring_view name) {
  return name.find_first_of(L"\\/:") != std::wstring_view::npos;
}

bool is_folder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::wstring> search_in(const std::wstring& folder, const std::wstring& name) {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    wchar_t* file_part = nullptr;
    const DWORD n = ::SearchPathW(folder.c_str(), name.c_str(), L".exe",
                                  static_cast<DWORD>(buffer.size()), buffer.data(), &file_part);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
}

std::wstring folder_of_program() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const size_t slash = buffer.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : buffer.substr(0, slash);
}

template <typename Get>
std::wstring system_text(Get get) {
  std::wstring buffer(MAX_PATH, L'\0');
  const UINT n = get(buffer.data(), static_cast<UINT>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return buffer;
}

// The folders in the order CreateProcessW tries them for a bare name: the program's own, the
// current one, the system folders, then the search path.
std::vector<std::wstring> search_folders() {
  std::vector<std::wstring> folders;
  folders.push_back(folder_of_program());
  folders.push_back(system_text([](wchar_t* b, UINT n) { return ::GetCurrentDirectoryW(n, b); }));
  folders.push_back(system_text(&::GetSystemDirectoryW));
  folders.push_back(system_text(&::GetWindowsDirectoryW));
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring path(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), size);
    path.resize(n < size ? n : 0);
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring entry = path.substr(start, end - start);
      // A folder with a ';' in its name is written in double quotes.
      if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
        entry = entry.substr(1, entry.size() - 2);
      folders.push_back(std::move(entry));
      start = end + 1;
    }
  }
  return folders;
}

// SearchPathW over the whole search order would stop at a folder that bears the program's name
// and hide a real program further on, so each folder is asked on its own.
std::optional<std::wstring> search_path(const std::wstring& name) {
  for (const auto& folder : search_folders()) {
    if (folder.empty()) continue;
    auto found = search_in(folder, name);
    if (found && !is_folder(*found)) return found;
  }
  return std::nullopt;
}

void drain(HANDLE pipe, std::string& sink) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

// A pipe whose write end the child inherits; the read end stays ours only.
bool make_output_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
  read_end.h = r;
  write_end.h = w;
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

std::vector<std::filesystem::path> ffmpeg_install_locations() {
  return {std::filesystem::path(L"C:\\ffmpeg\\bin\\ffmpeg.exe"),
          std::filesystem::path(L"C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe")};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  // SearchPathW rather than where.exe: the same search order without a child process.
  if (name.empty()) return std::nullopt;
  auto found = search_path(win::widen(name));
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return make_error(win::error_text(ERROR_FILE_NOT_FOUND));

  std::vector<std::wstring> wide;
  wide.reserve(argv.size());
  for (const auto& a : argv) wide.push_back(win::widen(a));

  std::wstring program = wide[0];
  if (!has_directory_part(program)) {
    auto found = search_path(program);
    if (!found) return make_error(win::error_text(ERROR_FILE_NOT_FOUND));
    program = *found;
  }
  std::wstring command_line = win::quote_command_line(wide);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_in.valid()) return make_error(win::last_error_text());
  Handle out_r, out_w, err_r, err_w;
  if (!make_output_pipe(out_r, out_w) || !make_output_pipe(err_r, err_w))
    return make_error(win::last_error_text());

  // Only these three handles go to the child: pipes that another thread is setting up at the same
  // moment would otherwise be inherited too, and their readers would wait for this child's end.
  HANDLE inherited[3] = {null_in.h, out_w.h, err_w.h};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  auto attr_storage = std::make_unique<unsigned char[]>(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    return make_error(win::last_error_text());
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&::DeleteProcThreadAttributeList)>
      attrs_guard(attrs, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
    return make_error(win::last_error_text());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.h;
  startup.StartupInfo.hStdOutput = out_w.h;
  startup.StartupInfo.hStdError = err_w.h;
  startup.lpAttributeList = attrs;

  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets its own buffer.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  // Our children are console programs (ffmpeg, curl) started from a program without a console:
  // without CREATE_NO_WINDOW the system opens a console window for each of them.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (!g_create_process.load()(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               nullptr, &startup.StartupInfo, &info))
    return make_error(win::last_error_text());
  Handle process(info.hProcess), thread(info.hThread);
  null_in.reset();
  out_w.reset();
  err_w.reset();

  // Both streams are drained at once so that a child that fills one pipe never blocks.
  ProcessOutput result;
  std::thread err_reader;
  try {
    err_reader = std::thread([&] { drain(err_r.h, result.err); });
  } catch (const std::system_error& e) {
    // Without a second reader the child could block on a full pipe for ever.
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    return make_error(e.code().message());
  }
  drain(out_r.h, result.out);
  err_reader.join();

  ::WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) return make_error(win::last_error_text());
  result.exit_code = static_cast<int>(code);
  return result;
}

win::CreateProcessFn win::set_create_process(win::CreateProcessFn fn) {
  return g_create_process.exchange(fn);
}

// Windows has no broken-pipe signal: a write to a closed pipe only fails.
void ignore_broken_pipe() {}

}  // namespace vidlark::platform
