#include "shell/updater/fetch.h"
#include "shell/updater/updater.h"

namespace vidlark::shell::updater {
namespace {

constexpr std::size_t kPackageLimit = std::size_t{1} << 30;

}  // namespace

Result<std::string> download(const Release& release, std::string_view pubkey,
                             const Progress& progress) {
  auto bytes = fetch(release.url, kPackageLimit, progress);
  if (!bytes) return bytes;
  if (auto verified = verify(*bytes, release.signature, pubkey); !verified)
    return make_error(verified.error());
  return bytes;
}

Result<void> download_and_install(const Release& release, std::string_view pubkey,
                                  const std::filesystem::path& executable,
                                  const Progress& progress) {
  auto bytes = download(release, pubkey, progress);
  if (!bytes) return make_error(bytes.error());
  return install(*bytes, executable);
}

}  // namespace vidlark::shell::updater
