/*
 * Reads the updater settings and finds out whether the configured endpoints offer a newer release
 * for a target. check fetches the feeds in turn with fetch_text, lets parse_feed turn the JSON
 * into a Release and compares its version with the running one. Both parsers stop at the first
 * thing that is wrong, so a Release that parse_feed returns has a version that parses, an http or
 * https address and a non-empty signature. Whether that signature matches the package is not
 * decided here.
 */
#include <nlohmann/json.hpp>

#include "shell/updater/fetch.h"
#include "shell/updater/updater.h"

namespace vidlark::shell::updater {
namespace {

using nlohmann::json;

constexpr std::size_t kFeedLimit = 1 << 20;  // a feed is a few hundred bytes

// The result points into `object` and is valid only while that lives. A member that is present as
// JSON null gives a non-null pointer, so callers test the type themselves.
const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool http_address(std::string_view url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

}  // namespace

// Gives a text such as "linux-x86_64". It is fixed at compile time, so it describes the build and
// not the machine: an x86_64 program under emulation still says x86_64.
std::string current_target() {
#if defined(_WIN32)
  constexpr const char* os = "windows";
#elif defined(__APPLE__)
  constexpr const char* os = "darwin";
#else
  // Whatever is neither Windows nor Apple counts as linux.
  constexpr const char* os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr const char* arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr const char* arch = "i686";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string(os) + "-" + arch;
}

Result<UpdaterConfig> parse_config(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return make_error("the updater settings are not a JSON object");
  UpdaterConfig config;
  const json* endpoints = member(doc, "endpoints");
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->empty())
    return make_error("the updater settings name no endpoint");
  // One bad entry refuses the whole configuration; it is not skipped.
  for (const auto& e : *endpoints) {
    if (!e.is_string() || !http_address(e.get<std::string>()))
      return make_error("an updater endpoint is not an http or https address");
    config.endpoints.push_back(e.get<std::string>());
  }
  const json* pubkey = member(doc, "pubkey");
  if (pubkey == nullptr || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return make_error("the updater settings have no public key");
  config.pubkey = pubkey->get<std::string>();
  return config;
}

Result<Release> parse_feed(std::string_view text, std::string_view target) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return make_error("the update feed is not a JSON object");
  Release release;
  const json* version = member(doc, "version");
  if (version == nullptr || !version->is_string())
    return make_error("the update feed has no version");
  release.version = version->get<std::string>();
  // check dereferences parse_version of this text without a test, so a version that does not parse
  // has to be refused here.
  if (!parse_version(release.version))
    return make_error("the update feed's version is not a semantic version: " + release.version);
  // Notes and date are optional: null counts as absent, but a value of another type than text
  // fails the whole feed.
  if (const json* notes = member(doc, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return make_error("the update feed's notes are not text");
    release.notes = notes->get<std::string>();
  }
  if (const json* date = member(doc, "pub_date"); date != nullptr && !date->is_null()) {
    if (!date->is_string()) return make_error("the update feed's pub_date is not text");
    release.pub_date = date->get<std::string>();
  }
  const json* platforms = member(doc, "platforms");
  if (platforms == nullptr || !platforms->is_object())
    return make_error("the update feed has no platforms");
  const json* entry = member(*platforms, std::string(target).c_str());
  if (entry == nullptr || !entry->is_object())
    return make_error("the update feed has no release for " + std::string(target));
  const json* url = member(*entry, "url");
  const json* signature = member(*entry, "signature");
  if (url == nullptr || !url->is_string() || !http_address(url->get<std::string>()))
    return make_error("the update feed's address for " + std::string(target) +
                      " is not an http or https address");
  if (signature == nullptr || !signature->is_string() || signature->get<std::string>().empty())
    return make_error("the update feed has no signature for " + std::string(target));
  release.target = std::string(target);
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

// The first endpoint with a readable feed decides, even when it offers nothing newer; later ones
// are asked only after a failed fetch or parse. A feed without an entry for `target` counts as
// such a failure. If all fail, the caller gets the error of the last one.
Result<std::optional<Release>> check(const UpdaterConfig& config, std::string_view current_version,
                                     std::string_view target, const Deadlines& deadlines) {
  const auto current = parse_version(current_version);
  if (!current)
    return make_error("the running version is not a semantic version: " +
                      std::string(current_version));
  // Without this test the loop would not run and the failure below would carry an empty text.
  if (config.endpoints.empty()) return make_error("no update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : config.endpoints) {
    // The deadline applies to each endpoint anew, so three silent endpoints can take three times
    // `feed_total`.
    FetchLimits limits;
    limits.max_bytes = kFeedLimit;
    limits.total = deadlines.feed_total;
    auto body = fetch_text(endpoint, limits);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto release = parse_feed(*body, target);
    if (!release) {
      last_error = release.error();
      continue;
    }
    release->current_version = std::string(current_version);
    // An equal or older version is success with no release: running 1.2.0 against a feed with
    // 1.2.0 compares as 0 and gives an empty optional.
    if (compare_versions(*parse_version(release->version), *current) <= 0)
      return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  return make_error(last_error);
}

}  // namespace vidlark::shell::updater
