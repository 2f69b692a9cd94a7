/*
 * Drives an update end to end against a local HTTP server: a feed is checked, the package it names
 * is downloaded and verified, and the result replaces an executable in a temporary folder. A small
 * shell script plays the program, so running it shows which build is in place. One server gives
 * both the feed and the package, so a test must set the package response after the check and
 * before the download. Refusals are judged by three things: the error text, the old build still
 * running, and a folder that holds nothing but the executable.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/updater/updater.h"
#include "support/http_server.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace vidlark::shell::updater {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::MinisignSigner;

std::string feed(const std::string& version, const std::string& url, const std::string& signature) {
  // The values are pasted in without JSON escaping, so callers must pass text free of quotes and
  // backslashes; base64 signatures qualify. The only platform listed is linux-x86_64.
  return R"({"version": ")" + version + R"(", "notes": "新版本", "pub_date": "2026-12-01T08:00:00Z",
    "platforms": {"linux-x86_64": {"url": ")" +
         url + R"(", "signature": ")" + signature + R"("}}})";
}

// An executable that says which build it is.
std::string program(const std::string& build) {
  // The row of # is a comment to the shell, so it adds size without changing the output.
  // program("new") is 10 + 9 + 70000 + 1 = 70020 bytes, a little over 64 KiB.
  return "#!/bin/sh\necho " + build + "\n" + std::string(70000, '#') + "\n";
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type but keeps setuid, setgid and sticky beside the permissions: a regular
  // file's 0100751 becomes 0751. If stat failed, info is still zeroed and the result is 0.
  return info.st_mode & 07777;
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "vidlark";
    test::write_file(exe_, program("old"));
    // Neither 0644 nor 0755, the modes new files usually get under umask 022, so finding 0751
    // after an install shows that the mode was carried over.
    fs::permissions(exe_, static_cast<fs::perms>(0751));
    config_.endpoints = {server_.url()};
    config_.pubkey = signer_.pubkey();
  }

  // Same server as the feed but another path, so the target of the last request tells whether the
  // package was fetched from the URL in the feed.
  std::string package_url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/vidlark-1.0.5";
  }

  // Returns standard output with its newline, hence "old\n" in the comparisons. The exit code is
  // not checked, which matters for packages padded with text the shell cannot run.
  std::string run_exe() {
    auto out = platform::run_process({exe_.string()});
    EXPECT_TRUE(out) << out.error();
    return out ? out->out : std::string();
  }

  // Hidden files are listed too, so a staging file left behind would show up. The iteration order
  // is unspecified; comparing with a one-name list does not depend on it.
  std::vector<std::string> names_in_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }

  // GoogleTest builds a new fixture for each test, so the server's request log starts empty and
  // the request counts below cover one test only.
  HttpServer server_;
  MinisignSigner signer_;
  test::TempDir dir_{"vidlark-update"};
  fs::path exe_;
  UpdaterConfig config_;
};

TEST_F(Updater, OffersOnlyReleasesNewerThanTheRunningOne) {
  struct Case {
    const char* feed_version;
    const char* current;
    bool offered;
  };
  // A leading v does not affect the comparison, and a pre-release ranks below its own release:
  // 1.0.4-rc.1 is older than 1.0.4, while 1.0.5-beta.1 is still newer than 1.0.4.
  const Case cases[] = {
      {"1.0.5", "1.0.4", true},        {"v1.0.5", "1.0.4", true},
      {"1.1.0", "1.0.4", true},        {"1.0.4", "1.0.4", false},
      {"v1.0.4", "1.0.4", false},      {"1.0.3", "1.0.4", false},
      {"1.0.5-beta.1", "1.0.4", true}, {"1.0.4-rc.1", "1.0.4", false},
      {"1.0.4", "1.0.4-rc.1", true},   {"0.9.9", "1.0.4", false},
  };
  for (const auto& c : cases) {
    // The signature is one that download refuses as malformed; a check succeeds with it because
    // verification belongs to the download.
    server_.respond_with(200, feed(c.feed_version, package_url(), "c2ln"));
    auto found = check(config_, c.current, "linux-x86_64");
    // Two layers: the outer result fails when the check itself failed, and the inner optional is
    // empty when the feed was read but has nothing newer.
    ASSERT_TRUE(found) << c.feed_version << ": " << found.error();
    ASSERT_EQ(found->has_value(), c.offered) << c.feed_version << " against " << c.current;
    if (c.offered) {
      // The version comes back as the feed wrote it, so "v1.0.5" keeps its v.
      EXPECT_EQ((*found)->version, c.feed_version);
      EXPECT_EQ((*found)->current_version, c.current);
      EXPECT_EQ((*found)->url, package_url());
      EXPECT_EQ((*found)->notes, "新版本");
    }
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/upload");
}

TEST_F(Updater, ACheckFailsWithTheReasonAndTriesTheNextEndpoint) {
  struct Case {
    int status;
    std::string body;
    const char* error_part;
  };
  // The last case is valid JSON with a newer version, yet a feed without this platform counts as
  // an error and not as "nothing to offer".
  const Case cases[] = {
      {404, "not here", "HTTP status 404"},
      {500, "", "HTTP status 500"},
      {200, "<html>", "not a JSON object"},
      {200, R"({"version": "1.0.5", "platforms": {}})", "no release for linux-x86_64"},
  };
  for (const auto& c : cases) {
    server_.respond_with(c.status, c.body);
    auto found = check(config_, "1.0.4", "linux-x86_64");
    ASSERT_FALSE(found) << c.body;
    EXPECT_NE(found.error().find(c.error_part), std::string::npos) << found.error();
  }

  // A dead endpoint first: the next one answers.
  HttpServer dead;
  const std::string dead_url = dead.url();
  dead.respond_with(503, "");
  server_.respond_with(200, feed("1.0.5", package_url(), "c2ln"));
  config_.endpoints = {dead_url, server_.url()};
  auto found = check(config_, "1.0.4", "linux-x86_64");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_value());
  // Shows that the failing endpoint really was asked first, and asked once without a retry.
  EXPECT_EQ(dead.requests().size(), 1u);
}

TEST_F(Updater, InstallsASignedPackageOverTheExecutableWithItsPermissions) {
  const std::string package = program("new");
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    // Puts the old build back, so that in the second round "new" can only come from that round's
    // install.
    test::write_file(exe_, program("old"));
    server_.respond_with(
        200, feed("1.0.5", package_url(), test::base64(signer_.minisig(package, prehashed))));
    auto found = check(config_, "1.0.4", current_target());
    ASSERT_TRUE(found && found->has_value()) << (found ? "none offered" : found.error());

    server_.respond_with(200, package);
    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> lengths;
    auto installed =
        download_and_install(**found, config_.pubkey, exe_,
                             [&](std::uint64_t chunk, std::optional<std::uint64_t> length) {
                               // The callback gets the size of each piece, not a running total;
                               // the sum must come to the whole package.
                               received += chunk;
                               lengths.push_back(length);
                             });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(received, package.size());
    ASSERT_FALSE(lengths.empty());
    for (const auto& l : lengths) EXPECT_EQ(l, package.size());
    EXPECT_EQ(server_.requests().back().target, "/vidlark-1.0.5");

    EXPECT_EQ(test::read_file(exe_), package);
    EXPECT_EQ(mode_of(exe_), 0751u);
    EXPECT_EQ(run_exe(), "new\n");
  }
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"vidlark"}));
}

TEST_F(Updater, RefusesAPackageWhoseSignatureDoesNotVerifyAndKeepsTheProgram) {
  const std::string package = program("new");
  const MinisignSigner stranger("\xfe\xdc\xba\x98\x76\x54\x32\x10");
  struct Case {
    const char* name;
    std::string served;     // what the server sends as the package
    std::string signature;  // what the feed says
    const char* error_part;
  };
  // Three separate grounds for refusal: a good signature over other bytes, the right bytes under
  // another key, and text that is no signature at all.
  const Case cases[] = {
      {"tampered in transit", program("evil"), test::base64(signer_.minisig(package)),
       "does not match the file"},
      {"signed by another key", package, test::base64(stranger.minisig(package)), "different key"},
      {"not a signature", package, "c2ln", "not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    release.version = "1.0.5";
    release.url = package_url();
    release.signature = c.signature;
    server_.respond_with(200, c.served);
    auto installed = download_and_install(release, config_.pubkey, exe_);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
    // Download must refuse by itself as well, since a caller may install later from the path it
    // returns.
    auto downloaded = download(release, config_.pubkey, exe_);
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(run_exe(), "old\n");
    EXPECT_EQ(mode_of(exe_), 0751u);
  }
  // A failed download installs nothing either.
  Release release;
  release.url = package_url();
  release.signature = test::base64(signer_.minisig(package));
  server_.respond_with(404, "");
  auto installed = download_and_install(release, config_.pubkey, exe_);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("404"), std::string::npos) << installed.error();
  EXPECT_EQ(run_exe(), "old\n");
  EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"vidlark"}));
}

// The package goes to disk as it arrives, into the folder whose file it will replace; what is
// verified is that file, and installing it is a rename.
TEST_F(Updater, ThePackageStreamsIntoAFileBesideTheExecutable) {
  // The shell takes the 3 MiB of x as a command it cannot run, but only after echo has printed, so
  // run_exe still returns "new\n".
  const std::string package = program("new") + std::string(3 << 20, 'x');
  Release release;
  release.version = "1.0.5";
  release.url = package_url();
  release.signature = test::base64(signer_.minisig(package));
  server_.respond_with(200, package);
  std::uint64_t received = 0;
  std::vector<std::string> mismatches;
  auto downloaded = download(release, config_.pubkey, exe_, [&](std::uint64_t chunk, auto) {
    received += chunk;
    // Every piece that arrived is in the file beside the executable already.
    std::uint64_t staged = 0;
    // file_size counts only what was handed to the system. If the first piece were 4096 bytes and
    // still sat in a program buffer, this would find 0 of 4096.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind(".vidlark.update-", 0) == 0)
        staged += fs::file_size(e.path());
    if (staged != received)
      mismatches.push_back(std::to_string(staged) + " of " + std::to_string(received));
  });
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  // The same folder means the same filesystem, which a rename needs.
  EXPECT_EQ(downloaded->parent_path(), exe_.parent_path());
  EXPECT_EQ(test::read_file(*downloaded), package);
  EXPECT_EQ(run_exe(), "old\n");  // downloaded, not yet installed
  ASSERT_TRUE(install_downloaded(*downloaded, exe_));
  EXPECT_EQ(run_exe(), "new\n");
  EXPECT_EQ(mode_of(exe_), 0751u);
  EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"vidlark"}));

  // A file changed after its check is not installed unchecked: the check is of the file.
  server_.respond_with(200, package);
  // The signature covers one byte more than the server sends, so the staged file fails its check
  // and must be removed.
  release.signature = test::base64(signer_.minisig(package + "!"));
  EXPECT_FALSE(download(release, config_.pubkey, exe_));
  EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"vidlark"}));
}

// A feed that trickles in ends at its deadline; a package ends once it stops making progress.
// The deadlines here are short stand-ins for the program's own (30 s each).
TEST_F(Updater, SlowServersEndAtTheirDeadlines) {
  Deadlines deadlines;
  deadlines.feed_total = std::chrono::milliseconds(1500);
  deadlines.package_min_rate = 1024;
  deadlines.package_stall = std::chrono::seconds(2);

  // Two bytes a second would need over fifty seconds for this feed, so the 1.5 s limit on the
  // whole transfer ends it.
  server_.respond_slowly(200, feed("1.0.5", package_url(), "c2ln"), 2,
                         std::chrono::milliseconds(1000));
  auto found = check(config_, "1.0.4", "linux-x86_64", deadlines);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("timed out"), std::string::npos) << found.error();

  const std::string package = program("new") + std::string(512 << 10, 'x');
  Release release;
  release.version = "1.0.5";
  release.url = package_url();
  release.signature = test::base64(signer_.minisig(package));
  // Two bytes a second stays far below the 1024 required, so the download is given up after the 2
  // s stall time.
  server_.respond_slowly(200, package, 2, std::chrono::milliseconds(1000));
  auto slow = download(release, config_.pubkey, exe_, {}, deadlines);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("too slow"), std::string::npos) << slow.error();
  EXPECT_EQ(run_exe(), "old\n");
  EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"vidlark"}));

  // A slow line that keeps making progress is no stall: 64 KiB pieces four times a second.
  server_.respond_slowly(200, package, 64 << 10, std::chrono::milliseconds(250));
  // About 256 KiB a second. The 594308 bytes take ten pieces and at least 2.25 s, longer than the
  // stall time, so success shows that the limit is on the rate and not on the total time.
  auto steady = download(release, config_.pubkey, exe_, {}, deadlines);
  ASSERT_TRUE(steady) << steady.error();
  ASSERT_TRUE(install_downloaded(*steady, exe_));
  EXPECT_EQ(run_exe(), "new\n");
}

TEST_F(Updater, ReplacesTheFileALinkLeadsToAndNotTheLink) {
  const fs::path link = dir_ / "vidlark-link";
  fs::create_symlink(exe_, link);
  // install takes the bytes themselves and no signature. A rename onto the link's own path would
  // turn the link into a regular file and leave exe_ old.
  ASSERT_TRUE(install(program("new"), link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(run_exe(), "new\n");

  // The target must be an existing file: neither a missing path nor a folder is accepted.
  auto missing = install("x", dir_ / "nowhere");
  EXPECT_FALSE(missing);
  auto folder = install("x", dir_.path());
  EXPECT_FALSE(folder);

  auto self = running_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(fs::canonical(*self), fs::canonical("/proc/self/exe"));
}

TEST_F(Updater, ReplacesARunningProgramWhichThenStillNamesItsOwnPath) {
  // A real program, running from the file that the update replaces.
  fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing);
  std::vector<char*> argv = {const_cast<char*>(exe_.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno.
  ASSERT_EQ(::posix_spawn(&pid, exe_.c_str(), nullptr, nullptr, argv.data(), nullptr), 0);
  struct Reaper {
    pid_t pid;
    // Runs also when a failed ASSERT returns early, so the sleeping child is killed and reaped on
    // every way out.
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // Until exec has happened the child still runs this test program.
  for (int i = 0; i < 1000; ++i) {
    auto now = process_executable(pid);
    if (now && *now == fs::canonical(exe_)) break;
    ::usleep(1000);
  }
  ASSERT_EQ(process_executable(pid).value(), fs::canonical(exe_));

  // Linux refuses to open a running executable for writing, so the new build has to arrive as
  // another file renamed over the path; the process keeps the old one.
  ASSERT_TRUE(install(program("new"), exe_));
  EXPECT_EQ(::kill(pid, 0), 0) << "the running program was disturbed";
  auto named = process_executable(pid);
  ASSERT_TRUE(named) << named.error();
  // Once the file is replaced, Linux shows the process's /proc exe link with " (deleted)"
  // appended. The plain path is expected here, and it now leads to the new build.
  EXPECT_EQ(*named, fs::canonical(exe_));
  EXPECT_EQ(run_exe(), "new\n");
}

}  // namespace
}  // namespace vidlark::shell::updater
