// Child processes through CreateProcessW. The argument vector becomes one command line, quoted so
// that the child's CommandLineToArgvW (and the C runtime's parser, which follows the same rules)
// gives back exactly the same arguments. No shell is involved.

#include <windows.h>

#include <memory>
#include <system_error>
#include <thread>

#include "platform/process.h"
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

bool has_directory_part(std::wstring_view name) {
  return name.find_first_of(L"\\/:") != std::wstring_view::npos;
}

std::optional<std::wstring> search_path(const std::wstring& name) {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    wchar_t* file_part = nullptr;
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(buffer.size()),
                                  buffer.data(), &file_part);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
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
  const DWORD attributes = ::GetFileAttributesW(found->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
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
    if (!found) return make_error(win::last_error_text());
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
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &info))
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

// Windows has no broken-pipe signal: a write to a closed pipe only fails.
void ignore_broken_pipe() {}

}  // namespace vidlark::platform
