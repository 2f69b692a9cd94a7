#include "shell/scopes.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "shell/app.h"
#include "support/temp_dir.h"

namespace vidlark::shell {
namespace {

namespace fs = std::filesystem;

class Scopes : public ::testing::Test {
 protected:
  Scopes() {
    folders_.config = dir_ / "config/app";
    folders_.data = dir_ / "data/app";
    folders_.local_data = dir_ / "data/app";
    folders_.cache = dir_ / "cache/app";
    folders_.log = dir_ / "data/app/logs";
    fs::create_directories(folders_.data / "sub");
    fs::create_directories(webview_data_dir(folders_));
    fs::create_directories(dir_ / "outside");
    test::write_file(folders_.data / "note.txt", "x");
    test::write_file(webview_data_dir(folders_) / "cookies", "x");
    test::write_file(dir_ / "outside/secret", "x");
    fs::create_symlink(dir_ / "outside", folders_.data / "link-out");
    fs::create_symlink(webview_data_dir(folders_), folders_.data / "link-webview");
    fs::create_symlink(folders_.data / "note.txt", dir_ / "outside/link-in");
    auto c = build_context();
    EXPECT_TRUE(c.ok());
    scope_json_ = c->scopes;
  }

  test::TempDir dir_{"vidlark-scopes"};
  AppFolders folders_;
  nlohmann::json scope_json_;
};

TEST_F(Scopes, FileSystemPathsAreNormalisedBeforeTheyAreMatched) {
  const FsScope scope(scope_json_.at("fs"), folders_);
  const std::string data = folders_.data.string();
  const std::string base = dir_.path().string();
  struct Case {
    std::string path;
    bool admitted;
  } cases[] = {
      {data + "/note.txt", true},
      {data, true},
      {data + "/sub", true},
      {data + "/sub/not-yet-there.txt", true},
      {"$APPDATA/note.txt", true},
      {"$APPCONFIG/config.json", true},
      {"$APPCACHE", true},
      {"$APPLOG/today.log", true},
      {data + "/sub/../note.txt", true},
      // the web view's own data folder, however it is named
      {data + "/webview/cookies", false},
      {"$APPLOCALDATA/webview/cookies", false},
      {data + "/sub/../webview/cookies", false},
      {data + "/./webview/cookies", false},
      {data + "/link-webview/cookies", false},
      // out of the allowed folders
      {data + "/../../outside/secret", false},
      {data + "/link-out/secret", false},
      {base + "/outside/secret", false},
      {base + "/outside/link-in", true},  // a link into the folder is matched where it points
      {"/etc/passwd", false},
      {base + "/data", false},
      {base + "/data/app2/x", false},
      {"relative/note.txt", false},
      {"$HOME/.bashrc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.admitted) << c.path;
}

TEST_F(Scopes, OpenerAdmitsMailTelephoneAndWebAddressesOnly) {
  const OpenerScope scope(scope_json_.at("opener"));
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://example.com/help", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+861012345678", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vidlark://app/index.html", false},
      {"https://", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--help", false},
      {"--help", false},
      {"HTTPS://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.url), c.admitted) << c.url;
}

}  // namespace
}  // namespace vidlark::shell
