// Installing an update on Linux: the package is the new executable itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shell/updater/updater.h"

namespace vidlark::shell::updater {
namespace {

Error system_error(const std::string& what) {
  return make_error(what + ": " + std::strerror(errno));
}

}  // namespace

Result<std::filesystem::path> process_executable(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return system_error("cannot find the running program");
  if (static_cast<size_t>(n) == buffer.size()) return make_error("the program's path is too long");
  std::string path(buffer.data(), static_cast<size_t>(n));
  // Once an update has replaced the file, the kernel names the old image " (deleted)"; the
  // program to start next is the new file at the same place.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) path.resize(path.size() - kDeleted.size());
  }
  return std::filesystem::path(path);
}

Result<std::filesystem::path> running_executable() {
  return process_executable(static_cast<int>(::getpid()));
}

namespace {

// The file that `executable` names, links followed, with its status.
Result<std::filesystem::path> target_of(const std::filesystem::path& executable,
                                        struct stat& info) {
  std::error_code ec;
  // Replace the file itself, not a link that leads to it.
  const std::filesystem::path target = std::filesystem::canonical(executable, ec);
  if (ec) return make_error("cannot find " + executable.string() + ": " + ec.message());
  if (::stat(target.c_str(), &info) != 0) return system_error("cannot read " + target.string());
  if (!S_ISREG(info.st_mode)) return make_error(target.string() + " is not a regular file");
  return target;
}

}  // namespace

Result<StagedFile> stage_beside(const std::filesystem::path& executable) {
  struct stat info {};
  auto target = target_of(executable, info);
  if (!target) return make_error(target.error());
  // Beside the target, so that the rename stays within one file system and is atomic.
  std::string temp =
      (target->parent_path() / ("." + target->filename().string() + ".update-XXXXXX"));
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return system_error("cannot write beside " + target->string());
  return StagedFile{temp, fd};
}

Result<void> install_downloaded(const std::filesystem::path& package,
                                const std::filesystem::path& executable) {
  auto fail = [&](Error error) -> Result<void> {
    ::unlink(package.c_str());
    return error;
  };
  struct stat info {};
  auto target = target_of(executable, info);
  if (!target) return fail(make_error(target.error()));
  const int fd = ::open(package.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_error("cannot open the update"));
  if (::fchmod(fd, info.st_mode & 07777) != 0) {
    Error error = system_error("cannot set the update's permissions");
    ::close(fd);
    return fail(error);
  }
  if (::fsync(fd) != 0) {
    Error error = system_error("cannot flush the update to disk");
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(system_error("cannot write the update"));
  if (::rename(package.c_str(), target->c_str()) != 0)
    return fail(system_error("cannot replace " + target->string()));
  // The rename itself is on disk only once the folder is.
  if (const int dir = ::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> install(std::string_view bytes, const std::filesystem::path& executable) {
  auto staged = stage_beside(executable);
  if (!staged) return make_error(staged.error());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(staged->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = system_error("cannot write the update");
      ::close(staged->fd);
      ::unlink(staged->path.c_str());
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(staged->fd) != 0) {
    Error error = system_error("cannot write the update");
    ::unlink(staged->path.c_str());
    return error;
  }
  return install_downloaded(staged->path, executable);
}

}  // namespace vidlark::shell::updater
