/*
 * Streams a release's package into a staging file beside the executable and lets it through only
 * when its signature matches. Each piece of the body goes from fetch to the file descriptor, the
 * file is closed and then verified under its path, and that path is what install_downloaded
 * receives. Once the staging file exists, a failed transfer, close or verification removes it
 * before the error is returned.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/updater/fetch.h"
#include "shell/updater/updater.h"

namespace vidlark::shell::updater {

Result<std::filesystem::path> download(const Release& release, std::string_view pubkey,
                                       const std::filesystem::path& executable,
                                       const Progress& progress, const Deadlines& deadlines) {
  auto staged = stage_beside(executable);
  if (!staged) return make_error(staged.error());
  const int fd = staged->fd;
  auto discard = [&](const std::string& error) -> Result<std::filesystem::path> {
    ::unlink(staged->path.c_str());
    return make_error(error);
  };
  // `total` stays zero: a large package may take as long as it needs while it keeps above the
  // minimum rate.
  FetchLimits limits;
  limits.max_bytes = kPackageLimit;
  limits.min_rate = deadlines.package_min_rate;
  limits.stall = deadlines.package_stall;
  auto fetched = fetch(
      release.url, limits,
      [fd](std::string_view piece) -> Result<void> {
        // write may take fewer bytes than offered, so the rest of the piece is offered again;
        // after EINTR the same bytes are retried.
        while (!piece.empty()) {
          const ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0)
            return make_error(std::string("cannot write the update: ") + std::strerror(errno));
          piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
      },
      progress);
  // Closed before any result is looked at, so that a failed transfer releases the descriptor too.
  // close may also be the call that reports a late write error.
  const bool closed = ::close(fd) == 0;
  if (!fetched) return discard(fetched.error());
  if (!closed) return discard(std::string("cannot write the update: ") + std::strerror(errno));
  // What is checked is the file that will be installed, not bytes held elsewhere.
  if (auto verified = verify_file(staged->path, release.signature, pubkey); !verified)
    return discard(verified.error());
  return staged->path;
}

Result<void> download_and_install(const Release& release, std::string_view pubkey,
                                  const std::filesystem::path& executable,
                                  const Progress& progress) {
  auto package = download(release, pubkey, executable, progress);
  if (!package) return make_error(package.error());
  return install_downloaded(*package, executable);
}

}  // namespace vidlark::shell::updater
