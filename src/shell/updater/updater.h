#pragma once
// Updating from a signed feed: the feed names the newest release per target, with the address of
// its package and the package's minisign signature. A package is only ever handed out after its
// signature has verified against the public key built into the program.
//
// Portable apart from install(), whose Linux form replaces the running executable. Every call
// blocks; none touches the main loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vidlark::shell::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;  // base64 of the minisign public key file, or its key line alone
};

// The updater settings as the manifest writes them: {"endpoints": [...], "pubkey": "..."}.
Result<UpdaterConfig> parse_config(std::string_view json);

struct Release {
  std::string version;          // as the feed writes it
  std::string current_version;  // what it was compared against
  std::string notes;            // empty when the feed has none
  std::string pub_date;         // RFC 3339 text as the feed writes it; empty when absent
  std::string target;           // such as "linux-x86_64"
  std::string url;              // the package
  std::string signature;        // base64 of the package's .minisig file
};

// The feed key of this build: "linux-x86_64", "windows-x86_64", ...
std::string current_target();

// Semantic versions (major.minor.patch, optional pre-release and build parts, an optional
// leading "v"). Build metadata does not take part in the order.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive as a is older than, the same as or newer than b.
int compare_versions(const Version& a, const Version& b);

// Reads a feed for one target. Fails when the feed is not such a JSON object, its version is not
// a semantic version, or it has no usable entry for the target.
Result<Release> parse_feed(std::string_view json, std::string_view target);

// How long the network may take. A feed is a few hundred bytes: each endpoint has a deadline of
// its own. A package may be large and the line slow: it fails only when it stops making progress,
// staying under `package_min_rate` bytes a second for `package_stall`.
struct Deadlines {
  std::chrono::milliseconds feed_total{30000};
  std::uint64_t package_min_rate = 1024;
  std::chrono::seconds package_stall{30};
};

// Fetches the feed from the first endpoint that answers with one that parses. None when its
// release is not newer than `current_version`.
Result<std::optional<Release>> check(const UpdaterConfig& config, std::string_view current_version,
                                     std::string_view target, const Deadlines& deadlines = {});

// Called for each chunk of the package as it arrives: the chunk's length, and the whole length
// when the server announced it.
using Progress =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;

// The largest package accepted.
inline constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 30;

// Downloads the package into a new file beside `executable` (its folder, so that installing it
// is a rename) and checks its signature there. The file is returned only when it verifies; else
// it is removed. The package streams through a small buffer whatever its size.
Result<std::filesystem::path> download(const Release& release, std::string_view pubkey,
                                       const std::filesystem::path& executable,
                                       const Progress& progress = {},
                                       const Deadlines& deadlines = {});

// Checks a minisign signature (the base64 of the .minisig text, or the text itself) of `bytes`:
// the key id, the Ed25519 signature over the file (legacy "Ed") or over its BLAKE2b-512 digest
// ("ED"), and the global signature over that signature and the trusted comment.
Result<void> verify(std::string_view bytes, std::string_view signature, std::string_view pubkey);
// The same for a file, read in pieces. A legacy signature ("Ed") covers the file itself and needs
// it whole in memory: it is accepted for files up to kLegacySignatureLimit only.
inline constexpr std::uint64_t kLegacySignatureLimit = std::uint64_t{32} << 20;
Result<void> verify_file(const std::filesystem::path& file, std::string_view signature,
                         std::string_view pubkey);

// The file that runs as this process (what /proc/self/exe names on Linux), or as another one.
// After install() has replaced it, this is still the path of the file, now the new one.
Result<std::filesystem::path> running_executable();
Result<std::filesystem::path> process_executable(int pid);

// Replaces `executable` with `bytes` at once: written beside it under a temporary name with the
// same permissions, flushed to disk, then renamed over it. A running program keeps running its
// old image; the next start runs the new one.
Result<void> install(std::string_view bytes, const std::filesystem::path& executable);

// A new file beside `executable` (the file a link to it leads to) for its replacement, opened
// for writing; the caller closes the descriptor.
struct StagedFile {
  std::filesystem::path path;
  int fd = -1;
};
Result<StagedFile> stage_beside(const std::filesystem::path& executable);

// Puts a file that download() left beside `executable` in its place as install() does, with the
// executable's permissions. The file is gone afterwards, whether it succeeded or not.
Result<void> install_downloaded(const std::filesystem::path& package,
                                const std::filesystem::path& executable);

// download(), then install_downloaded() over `executable`.
Result<void> download_and_install(const Release& release, std::string_view pubkey,
                                  const std::filesystem::path& executable,
                                  const Progress& progress = {});

}  // namespace vidlark::shell::updater
