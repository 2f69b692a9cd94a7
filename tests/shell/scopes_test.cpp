/*
 * Tests which file paths and web addresses the page may reach. The first fixture builds a folder
 * tree with links that lead in, out, nowhere and in circles, and asks the scope objects directly.
 * The second sends real file commands through the router and then looks at the disk, since a
 * refusal must also leave nothing behind. Both take their rules from the built context.
 */
#include "shell/scopes.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/plugins.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace vidlark::shell {
namespace {

namespace fs = std::filesystem;

class Scopes : public ::testing::Test {
 protected:
  Scopes() {
    folders_.config = dir_ / "config/app";
    folders_.data = dir_ / "data/app";
    // The data and local data folders are the same here, so the web view's folder can be reached
    // under either variable and must be denied under both.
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
    fs::create_symlink(dir_ / "outside/created", folders_.data / "dangling-out");
    // A relative target is resolved from the folder that holds the link: from data/app,
    // "../app/webview/created" leads back into the denied web view folder.
    fs::create_symlink("../app/webview/created", folders_.data / "dangling-webview");
    // The target does not exist yet but would lie inside the allowed folder, so this dangling link
    // is admitted.
    fs::create_symlink("sub/created", folders_.data / "dangling-in");
    // The link points at itself and never resolves to a place, so there is nothing to match and it
    // is refused.
    fs::create_symlink("link-loop", folders_.data / "link-loop");
    auto c = build_context();
    EXPECT_TRUE(c.ok());
    scope_json_ = c->scopes;
  }

  test::TempDir dir_{"vidlark-scopes"};
  AppFolders folders_;
  nlohmann::json scope_json_;
};

TEST_F(Scopes, FileSystemPathsAreNormalisedBeforeTheyAreMatched) {
  // The scope takes the folders as well as the rules, since the variables in the paths stand for
  // them.
  const FsScope scope(scope_json_.at("fs"), folders_);
  const std::string data = folders_.data.string();
  const std::string base = dir_.path().string();
  // Dots and links are resolved before matching: data/app/../../outside/secret climbs two levels
  // to the base and ends in outside/secret, which is refused. Names are matched as whole
  // components, so "webview2" is admitted next to the denied "webview", and "app2" does not pass
  // for "app". A denied folder is refused itself, with or without a trailing slash, and not just
  // its contents. A path that does not exist yet is judged by where it would be.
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
      // a dangling link is matched where writing through it would create the file
      {data + "/dangling-out", false},
      {data + "/dangling-webview", false},
      {data + "/dangling-in", true},
      {data + "/link-loop", false},
      // the web view's caches, and the denied folders themselves
      {"$APPCACHE/webview", false},
      {"$APPCACHE/webview/", false},
      {"$APPCACHE/webview/hsts-storage.sqlite", false},
      {"$APPCACHE/webview2", true},
      {"$APPLOCALDATA/webview", false},
      {"/etc/passwd", false},
      {base + "/data", false},
      {base + "/data/app2/x", false},
      {"relative/note.txt", false},
      {"$HOME/.bashrc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.admitted) << c.path;
}

// The file-system commands as the page calls them, on folders that the XDG variables point at.
class FsCommands : public ::testing::Test {
 protected:
  FsCommands()
      : config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
        data_("XDG_DATA_HOME", (dir_ / "data").c_str()),
        cache_("XDG_CACHE_HOME", (dir_ / "cache").c_str()) {
    auto c = build_context();
    EXPECT_TRUE(c.ok());
    app_.context_ = std::move(*c);
    // The environment must already be set at this point. The member initialisers above have done
    // that, so these folders lie inside the temporary directory.
    folders_ = app_folders(app_.context_.manifest.identifier);
    fs::create_directories(webview_data_dir(folders_));
    fs::create_directories(webview_cache_dir(folders_));
    fs::create_directories(dir_ / "outside");
    test::write_file(webview_cache_dir(folders_) / "hsts-storage.sqlite", "hsts");
    // Both links lead to files that do not exist, so a write that followed them would create a
    // file where the tests can look for it.
    fs::create_symlink(dir_ / "outside/created", folders_.data / "dangling-out");
    fs::create_symlink(webview_data_dir(folders_) / "created", folders_.data / "dangling-webview");
  }

  commands::Answer call(const std::string& command, nlohmann::json args) {
    // Built anew for each call from the real grants, so a command has to pass the gate as well as
    // the path check.
    Router router({fs_plugin()}, CommandGate(app_.context_.grants), {});
    std::vector<commands::Answer> answers;
    router.route(app_, {"main", true}, Request{1, "plugin:fs|" + command, std::move(args)},
                 Reply([&answers](const commands::Answer& a) { answers.push_back(a); }));
    EXPECT_EQ(answers.size(), 1u) << command;
    return answers.empty() ? commands::Answer{} : answers[0];
  }

  // The order of these members matters: the three variables are initialised from dir_, and they
  // are destroyed before the directory is.
  test::TempDir dir_{"vidlark-fs"};
  test::ScopedEnv config_, data_, cache_;
  test::FakeApp app_;
  AppFolders folders_;
};

TEST_F(FsCommands, NothingIsReadOrWrittenOutsideTheScope) {
  using nlohmann::json;
  // File data given as a list must hold whole numbers from 0 to 255. One bad element, such as 256,
  // -1, 1.5 or "B", refuses the entire write. Listing the cache folder itself is allowed although
  // it contains the denied web view folder.
  struct Case {
    std::string command;
    json args;
    bool resolved;
  } cases[] = {
      {"write_file", {{"path", "$APPDATA/dangling-out"}, {"data", "x"}}, false},
      {"write_file", {{"path", "$APPDATA/dangling-webview"}, {"data", "x"}}, false},
      {"read_dir", {{"path", "$APPCACHE/webview"}}, false},
      {"read_dir", {{"path", "$APPLOCALDATA/webview"}}, false},
      {"read_file", {{"path", "$APPCACHE/webview/hsts-storage.sqlite"}}, false},
      {"write_file", {{"path", "$APPCACHE/webview/hsts-storage.sqlite"}, {"data", "x"}}, false},
      {"write_file", {{"path", "$APPDATA/bytes"}, {"data", {256, -1, 65}}}, false},
      {"write_file", {{"path", "$APPDATA/bytes"}, {"data", {65, 1.5}}}, false},
      {"write_file", {{"path", "$APPDATA/bytes"}, {"data", {65, "B"}}}, false},
      {"read_dir", {{"path", "$APPCACHE"}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, c.args).resolved, c.resolved) << c.command << " " << c.args;
  // The disk is checked besides the answers: nothing was created through the links, no part of a
  // refused list was written, and the existing file kept its content.
  EXPECT_FALSE(fs::exists(dir_ / "outside/created"));
  EXPECT_FALSE(fs::exists(webview_data_dir(folders_) / "created"));
  EXPECT_FALSE(fs::exists(folders_.data / "bytes"));
  EXPECT_EQ(test::read_file(webview_cache_dir(folders_) / "hsts-storage.sqlite"), "hsts");
}

TEST_F(FsCommands, BytesAreWrittenAndReadBackUnchanged) {
  using nlohmann::json;
  EXPECT_TRUE(call("write_file", {{"path", "$APPDATA/bytes"}, {"data", {0, 255, 65}}}).resolved);
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end. The literal is split because A is a hex digit and would otherwise be read as part of
  // \xff.
  EXPECT_EQ(test::read_file(folders_.data / "bytes"), std::string("\0\xff"
                                                                  "A",
                                                                  3));
  EXPECT_EQ(call("read_file", {{"path", "$APPDATA/bytes"}}),
            (commands::Answer{true, "[0,255,65]"}));
}

TEST_F(Scopes, OpenerAdmitsMailTelephoneAndWebAddressesOnly) {
  const OpenerScope scope(scope_json_.at("opener"));
  // The scheme is matched in lower case, so "HTTPS" is refused. An address needs something after
  // the scheme, and a space or line break anywhere in it refuses the whole text, even behind an
  // admitted beginning.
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
