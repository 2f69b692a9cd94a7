// Test child. "echo ARGS...": writes each argument as UTF-8 followed by a NUL byte to standard
// output, then reads standard input to its end and writes "stdin N" (bytes read) to standard
// error; exits with 7. "flood N": writes N bytes to each of standard output and standard error,
// alternating in small chunks, and exits with 0.

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void put(HANDLE h, const std::string& bytes) {
  DWORD written = 0;
  size_t done = 0;
  while (done < bytes.size() &&
         ::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                     nullptr))
    done += written;
}

}  // namespace

int wmain(int, wchar_t**) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 2;
  const std::wstring mode = argv[1];
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (mode == L"echo") {
    std::string all;
    for (int i = 2; i < argc; ++i) {
      all += utf8(argv[i]);
      all.push_back('\0');
    }
    put(out, all);
    size_t total = 0;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n)
      total += n;
    put(err, "stdin " + std::to_string(total));
    return 7;
  }
  if (mode == L"flood" && argc >= 3) {
    const size_t size = std::wcstoul(argv[2], nullptr, 10);
    const std::string chunk(4096, 'o');
    const std::string err_chunk(4096, 'e');
    for (size_t done = 0; done < size; done += chunk.size()) {
      const size_t n = size - done < chunk.size() ? size - done : chunk.size();
      put(out, chunk.substr(0, n));
      put(err, err_chunk.substr(0, n));
    }
    return 0;
  }
  return 2;
}
