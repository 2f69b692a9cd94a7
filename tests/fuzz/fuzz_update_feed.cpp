// Feeds arbitrary text to the update feed reader, and the signature it names to the signature
// check. No input may pass the check: the key below has no secret anyone knows of.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/updater/updater.h"

namespace {

// A minisign public key file, base64, whose secret key was thrown away.
constexpr std::string_view kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTU4NUI4NzE1OTk4MEQ1MgpSV1JTRFpoWmNiaUZw"
    "ZE91V1VJd2I5b00zRzRuWk9DUUpuKy9yeDVyZ1NwUUMwZERKc1I3RTFNcQo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidlark::shell::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = parse_feed(text, "linux-x86_64");
  if (release.ok()) {
    if (!parse_version(release->version)) std::abort();
    if (verify(text, release->signature, kPubkey).ok()) std::abort();
  }
  // The raw input as a signature too, over itself and over nothing.
  if (verify(text, text, kPubkey).ok() || verify("", text, kPubkey).ok()) std::abort();
  return 0;
}
