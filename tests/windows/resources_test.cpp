// What the program file carries for Windows to show and to go by, read back from vidlark.exe the
// way the system reads it: the icon group that Explorer, the taskbar and Alt+Tab show, the
// version information of the file's properties, and the manifest that the loader applies.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/windows/wide_text.h"

namespace vidlark {
namespace {

std::wstring program() {
  std::string p = VIDLARK_APP_EXE;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p)
    if (c == '/') c = '\\';
  return platform::win::widen(p);
}

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(program().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(module_) << platform::win::last_error_text();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  std::string resource(const wchar_t* type, const wchar_t* name) const {
    HRSRC found = ::FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) return {};
    return std::string(static_cast<const char*>(data), ::SizeofResource(module_, found));
  }
  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, IconGroupHoldsEverySizeOfTheIcon) {
  std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
  ASSERT_GE(group.size(), 6u) << "no icon group 32512";
  auto* bytes = reinterpret_cast<BYTE*>(group.data());
  // Each size the shell asks for comes out of the group as a real icon of that size; the largest
  // image is stored as PNG, which the shell reads itself (wine's icon loader does not).
  for (int size : {16, 32, 128, 256}) {
    const int id = ::LookupIconIdFromDirectoryEx(bytes, TRUE, size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(id, 0) << size;
    const std::string image = resource(RT_ICON, MAKEINTRESOURCEW(id));
    if (size == 256) {
      EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
      continue;
    }
    HICON icon = static_cast<HICON>(
        ::LoadImageW(module_, MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ASSERT_TRUE(icon) << size;
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP colour{};
    ASSERT_TRUE(info.hbmColor) << "a colour icon, not a monochrome one";
    ::GetObjectW(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, size);
    EXPECT_EQ(colour.bmHeight, size);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }
}

TEST_F(ProgramResources, VersionInformationNamesTheProduct) {
  const std::wstring file = program();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::string block(size, '\0');
  ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, 4u << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 0u);
  EXPECT_EQ(fixed->dwProductVersionLS, 4u << 16);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The strings under the language the translation table names.
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
  ASSERT_GE(length, sizeof(Translation));
  wchar_t prefix[64];
  swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
           translation->code_page);
  const std::pair<const wchar_t*, std::string> strings[] = {
      {L"ProductName", "影雀 Vidlark"},     {L"FileDescription", "影雀 Vidlark - 屏幕录制工具"},
      {L"ProductVersion", "1.0.4"},         {L"FileVersion", "1.0.4"},
      {L"OriginalFilename", "vidlark.exe"},
  };
  for (const auto& [key, expected] : strings) {
    wchar_t* value = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), (std::wstring(prefix) + key).c_str(),
                                 reinterpret_cast<void**>(&value), &length))
        << platform::win::narrow(key);
    EXPECT_EQ(platform::win::narrow(value), expected) << platform::win::narrow(key);
  }
}

TEST_F(ProgramResources, ManifestAsksForPerMonitorDpiCommonControlsAndUtf8) {
  const std::string manifest =
      resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));  // RT_MANIFEST, the process's own
  ASSERT_FALSE(manifest.empty()) << "no application manifest";
  const char* wanted[] = {
      R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>)",
      R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
      R"(publicKeyToken="6595b64144ccf1df")",
      R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)",
  };
  for (const char* text : wanted) EXPECT_NE(manifest.find(text), std::string::npos) << text;

  // The loader takes it: an activation context made from the file holds the common controls.
  ACTCTXW request{};
  request.cbSize = sizeof request;
  const std::wstring file = program();
  request.lpSource = file.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  HANDLE context = ::CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << platform::win::last_error_text();
  ::ReleaseActCtx(context);
}

TEST(ProgramImports, NoDllThatAnOlderSystemLacks) {
  // A DLL in the import table must be there for the program to start at all; SHCORE.dll came
  // with Windows 8.1, so its DPI calls are looked up at run time instead.
  HMODULE image = ::LoadLibraryExW(program().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_TRUE(image) << platform::win::last_error_text();
  const auto* base = reinterpret_cast<const BYTE*>(image);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  std::vector<std::string> dlls;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    std::string name = reinterpret_cast<const char*>(base + d->Name);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dlls.push_back(name);
  }
  ::FreeLibrary(image);
  std::string all;
  for (const auto& d : dlls) all += d + " ";
  EXPECT_NE(std::find(dlls.begin(), dlls.end(), "kernel32.dll"), dlls.end()) << all;
  EXPECT_EQ(std::find(dlls.begin(), dlls.end(), "shcore.dll"), dlls.end()) << all;
}

}  // namespace
}  // namespace vidlark
