#pragma once
// What the build compiles into the program (written by the embed generator): the page files,
// the hashes of their scripts, the manifest files and the default window icon.

#include <cstddef>
#include <string_view>

#include "shell/assets.h"

namespace vidlark::shell::embedded {

extern const AssetEntry kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;

// The hash of each inline script of a page document, by the document's key.
struct InlineScriptHash {
  std::string_view document;
  std::string_view hash;
};
extern const InlineScriptHash kInlineScriptHashes[];
extern const std::size_t kInlineScriptHashCount;

extern const std::string_view kManifest;     // manifest/app.json
extern const std::string_view kGrants;       // manifest/grants.json
extern const std::string_view kScopes;       // manifest/scopes.json
extern const std::string_view kUpdater;      // manifest/updater.json, "{}" when absent
extern const std::string_view kDefaultIcon;  // icons/128x128.png

}  // namespace vidlark::shell::embedded
