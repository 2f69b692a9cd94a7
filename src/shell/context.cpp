/*
 * Assembles the Context from the embedded data, stopping at the first part that cannot be parsed,
 * so a caller never receives a half-filled one. The manifest and grants go through their own
 * parsers, while scopes and updater settings are kept as plain JSON.
 */
#include "shell/app.h"
#include "shell/embedded.h"

namespace vidlark::shell {

Result<Context> build_context() {
  Context c;
  auto manifest = parse_manifest(embedded::kManifest);
  if (!manifest) return make_error(manifest.error());
  c.manifest = std::move(*manifest);
  auto grants = parse_grants(embedded::kGrants);
  if (!grants) return make_error(grants.error());
  c.grants = std::move(*grants);
  // With exceptions turned off, malformed text yields a discarded value, which the check below
  // turns into an error.
  c.scopes = nlohmann::json::parse(embedded::kScopes, nullptr, false);
  c.updater = nlohmann::json::parse(embedded::kUpdater, nullptr, false);
  if (c.scopes.is_discarded() || c.updater.is_discarded())
    return make_error("invalid scope or updater settings");
  c.assets = AssetTable({embedded::kAssets, embedded::kAssetCount});
  for (std::size_t i = 0; i < embedded::kScriptHashCount; ++i)
    c.script_hashes.emplace_back(embedded::kScriptHashes[i]);
  for (std::size_t i = 0; i < embedded::kInlineScriptHashCount; ++i)
    c.inline_script_hashes.emplace_back(embedded::kInlineScriptHashes[i].document,
                                        embedded::kInlineScriptHashes[i].hash);
  if (!embedded::kDefaultIcon.empty()) c.default_icon_png = std::string(embedded::kDefaultIcon);
  return c;
}

}  // namespace vidlark::shell
