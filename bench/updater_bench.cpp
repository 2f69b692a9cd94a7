// The updater's package download, from a local HTTP server, at several package sizes: the time,
// the rate and the process's peak resident memory while it downloads, verifies and refuses.
// The package streams to a file beside the executable, so the peak should not grow with the size.
//
//   build/bench/updater_bench [size in MiB ...]   (default: 16 256 1024)
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "shell/updater/updater.h"
#include "support/http_server.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace {

using namespace vidlark;
namespace updater = vidlark::shell::updater;

// VmHWM, after "5" to clear_refs has set it back to the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

std::string digest_of_pattern(std::uint64_t size) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - at));
    const std::string piece = test::HttpServer::pattern_bytes(at, n);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), n);
    at += n;
  }
  std::string digest(64, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), 64);
  return digest;
}

void run(test::HttpServer& server, const test::MinisignSigner& signer, std::uint64_t size,
         const char* label) {
  test::TempDir dir("vidlark-updater-bench");
  const auto exe = dir / "vidlark";
  std::ofstream(exe) << "#!/bin/sh\n";
  server.respond_with_pattern(200, size);
  updater::Release release;
  release.version = "1.0.5";
  release.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/vidlark-1.0.5";
  release.signature = test::base64(signer.minisig_of_digest(digest_of_pattern(size)));
  reset_peak();
  const double before = peak_mib();
  const auto start = std::chrono::steady_clock::now();
  auto package = updater::download(release, signer.pubkey(), exe);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = peak_mib();
  std::printf("%-10s %8.1f MiB  %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB (%+.1f)  %s\n", label,
              size / 1048576.0, seconds, size / 1048576.0 / seconds, peak, peak - before,
              package ? "verified" : package.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10) << 20);
  if (sizes.empty()) sizes = {16ull << 20, 256ull << 20, 1024ull << 20};
  test::HttpServer server;
  test::MinisignSigner signer;
  std::printf("package download: to a file beside the executable, verified there\n");
  for (auto size : sizes) run(server, signer, size, "package");
  // Refused at the cap: the whole cap has arrived by then.
  run(server, signer, updater::kPackageLimit + 1, "over cap");
  return 0;
}
