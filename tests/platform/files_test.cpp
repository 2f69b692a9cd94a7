/*
 * Runs replace_file_contents on real files, each case in a fresh temporary folder, and then
 * inspects what is left on disk: the text, the mode, the owner, the links and the folder's list of
 * names. That list is how a forgotten temporary file shows up. The umask belongs to the whole
 * process, so it is changed only inside a scope that puts it back. The user is changed only in a
 * forked child, which reports back through its exit code alone.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace vidlark::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Plain numbers, not looked up by name, so no passwd or group entry is needed.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Uses lstat, so a link is described itself and not its target. A failed call fails the test but
// still returns, with every field zero; ASSERT_EQ cannot be used in a function that returns a
// value.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Masks off the file type and keeps the permission, set-id and sticky bits: 0100644 gives 0644.
mode_t mode_of(const fs::path& p) {
  return stat_of(p).st_mode & 07777;
}

// A set, because directory order is unspecified. Subfolders are not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets the umask until the end of the scope, also when an ASSERT returns early. Not copyable,
// since a copy would restore the old mask a second time.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Runs `body` in a child process under the user and group "nobody", so that a file owned by
// root is really another user's; as root, access(W_OK) grants everything. The child's exit
// code is 0 when `body` returned true.
std::optional<int> run_as_nobody(const std::function<bool()>& body) {
  // The order matters: groups go first and the user id last, because a process that has given up
  // root may no longer change its groups. _exit ends the child without running the parent's exit
  // handlers or flushing its copied buffers. Changes `body` makes to captured variables stay in
  // the child.
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(99);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal has no exit code and gives nullopt, as a failed fork does.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST(ReplaceFileContents, NewFilesFollowTheUmaskAndOldFilesKeepTheirMode) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // mode of a file already there; none: no file yet
    mode_t expected;
  };
  // A new file gets 0666 less the umask: 027 gives 0640. With a file already there the umask must
  // not count: 0644 stays 0644 under 077.
  const Case cases[] = {
      {077, std::nullopt, 0600}, {022, std::nullopt, 0644}, {002, std::nullopt, 0664},
      {027, std::nullopt, 0640}, {077, 0644, 0644},         {000, 0640, 0640},
      {077, 0604, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " existing "
                                    << (c.existing ? *c.existing : 0));
    TempDir dir("vidlark-files");
    const fs::path file = dir / "config.json";
    if (c.existing) {
      write_file(file, "old");
      // Set by chmod, which the umask does not touch, so the starting mode is exactly the one in
      // the table.
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
    }
    {
      ScopedUmask mask(c.umask);
      Result<void> r = replace_file_contents(file, "new");
      ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), c.expected) << std::oct << mode_of(file);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});
  }
}

TEST(ReplaceFileContents, ALinkStaysALinkAndItsTargetIsReplaced) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> make;  // makes the link, returns its final target
  };
  const Case cases[] = {
      {"absolute link",
       [](const fs::path& d) {
         write_file(d / "real" / "config.json", "old");
         fs::create_symlink(d / "real" / "config.json", d / "app" / "config.json");
         return d / "real" / "config.json";
       }},
      {"relative link",
       [](const fs::path& d) {
         write_file(d / "real" / "config.json", "old");
         // A relative link is resolved from the folder holding it, here app, not from the working
         // directory.
         fs::create_symlink("../real/config.json", d / "app" / "config.json");
         return d / "real" / "config.json";
       }},
      {"chain of links",
       [](const fs::path& d) {
         write_file(d / "real" / "settings.json", "old");
         fs::create_symlink("settings.json", d / "real" / "middle.json");
         // Two hops: app/config.json to real/middle.json to real/settings.json. The middle link
         // has to survive too, which the listing of real checks by name.
         fs::create_symlink(d / "real" / "middle.json", d / "app" / "config.json");
         return d / "real" / "settings.json";
       }},
      {"link to a file not there yet",
       [](const fs::path& d) {
         fs::create_symlink("../real/config.json", d / "app" / "config.json");
         return d / "real" / "config.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("vidlark-files");
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "real");
    const fs::path target = c.make(dir.path());
    const fs::path link = dir / "app" / "config.json";
    // The raw text of the link, so that a relative link rewritten as an absolute one would be
    // noticed.
    const fs::path link_text = fs::read_symlink(link);
    const bool existed = fs::exists(target);
    if (existed) {
      // Differs from the 0644 a new file gets under umask 022, so a lost mode is visible there.
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    const auto real_names = names_in(dir / "real");

    Result<void> r = replace_file_contents(link, "new");
    ASSERT_TRUE(r) << r.error();

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), link_text);
    EXPECT_EQ(read_file(target), "new");
    if (existed) {
      EXPECT_EQ(mode_of(target), 0640u) << std::oct << mode_of(target);
    }
    // Nothing left behind: no temporary file beside the link or beside the target.
    EXPECT_EQ(names_in(dir / "app"), std::set<std::string>{"config.json"});
    auto expected_names = real_names;
    // Adds a name only for the link whose target did not exist; otherwise it is already in the
    // set.
    expected_names.insert(target.filename().string());
    EXPECT_EQ(names_in(dir / "real"), expected_names);
  }
}

// Following config.json leads to b.json and back, so there is no final file to replace. The call
// must fail and leave both links in place.
TEST(ReplaceFileContents, LinksInACircleAreAnError) {
  TempDir dir("vidlark-files");
  fs::create_symlink("b.json", dir / "config.json");
  fs::create_symlink("config.json", dir / "b.json");
  Result<void> r = replace_file_contents(dir / "config.json", "new");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "b.json"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"b.json", "config.json"}));
}

// Whether the file may be written is this user's right to write it, not its mode bits: a 0644
// file of another user is not replaced (a rename would also have made it ours).
TEST(ReplaceFileContents, OnlyAFileThisUserMayWriteIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create files of another user";
  const std::optional<int> probe = run_as_nobody([] { return true; });
  // An empty optional also compares unequal to 0, so this skips after a failed fork as well as
  // after exit code 99.
  if (probe != 0) GTEST_SKIP() << "cannot run a process as the user nobody here";
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool as_nobody;  // the save runs as "nobody", else as root
    bool replaced;
  };
  // The child has no supplementary groups and is not in group 0, so for root's 0664 file only the
  // last digit, read only, applies to it. The 0444 file saved by root must be refused although
  // access would grant root the write.
  const Case cases[] = {
      {"root's 0644 file, saved by nobody", 0, 0, 0644, true, false},
      {"root's 0664 file of another group, saved by nobody", 0, 0, 0664, true, false},
      {"root's 0666 file, saved by nobody", 0, 0, 0666, true, true},
      {"nobody's own 0444 file", kNobody, kNogroup, 0444, true, false},
      {"nobody's own 0640 file", kNobody, kNogroup, 0640, true, true},
      {"root's 0444 file, saved by root", 0, 0, 0444, false, false},
      {"nobody's 0644 file, saved by root", kNobody, kNogroup, 0644, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("vidlark-files");
    // Anyone may create and rename files here, so only the file's own protection decides.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const fs::path file = dir / "config.json";
    write_file(file, "old");
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);

    bool saved = false;
    if (c.as_nobody) {
      const std::optional<int> code =
          run_as_nobody([&] { return bool(replace_file_contents(file, "new")); });
      ASSERT_TRUE(code);
      // The save's result crosses the process boundary as the exit code: 0 for saved, 1 for
      // refused.
      saved = *code == 0;
    } else {
      saved = bool(replace_file_contents(file, "new"));
    }

    EXPECT_EQ(saved, c.replaced);
    EXPECT_EQ(read_file(file), c.replaced ? "new" : "old");
    EXPECT_EQ(mode_of(file), c.mode) << std::oct << mode_of(file);
    // Not checked when nobody replaces a file, since an unprivileged process cannot give a new
    // file to root, as the 0666 case would need.
    if (!c.replaced || !c.as_nobody) {
      // Left alone, or replaced by root, who may hand the new file to the old owner.
      EXPECT_EQ(stat_of(file).st_uid, c.owner);
      EXPECT_EQ(stat_of(file).st_gid, c.group);
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});
  }
}

}  // namespace
}  // namespace vidlark::platform
