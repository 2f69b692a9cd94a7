#pragma once
// The page files compiled into the program and the page server that answers the web view's
// requests from them. Entries are Brotli streams, decompressed anew for every request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "shell/manifest.h"

namespace vidlark::shell {

struct AssetEntry {
  std::string_view key;           // path from the page root, with a leading "/"
  const uint8_t* data = nullptr;  // Brotli stream
  std::size_t size = 0;
};

// Read-only; entries sorted by key (the generator writes them so).
class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}
  // The decompressed bytes, or none when the key is not in the table or its stream is damaged.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
};

// Decompresses one Brotli stream; none when it is damaged.
std::optional<std::string> brotli_decompress(const uint8_t* data, std::size_t size);

// What the page document's one inline style carries instead of a nonce; the server replaces it.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VIDLARK_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__VIDLARK_SCRIPT_NONCE__";

std::string_view mime_type_for(std::string_view key);

struct PageResponse {
  std::string key;  // the table entry that answered
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order to send them
  std::string body;
};

class PageServer {
 public:
  using NonceSource = std::function<std::string()>;

  // `script_hashes` are quoted hash sources ("'sha256-...'"), one per script file of the table.
  PageServer(const AssetTable& table, std::vector<CspDirective> csp,
             std::vector<std::string> script_hashes, NonceSource nonce);

  // The path of a request of our scheme as the address carries it, percent escapes and all (such
  // as "/index.html"; "" and "/" name the document); it is decoded here, once. Keys not in the
  // table are tried as path + ".html", path + "/index.html" and finally "/index.html", each
  // fallback logged at debug level, so every path that names no file gets the document. Fails
  // only when even the document is missing or damaged.
  Result<PageResponse> serve(std::string_view path) const;

  // The hashes of the inline scripts of each document: (key, quoted hash).
  void set_inline_script_hashes(std::vector<std::pair<std::string, std::string>> hashes) {
    inline_hashes_ = std::move(hashes);
  }

  // The policy sent with the HTML document `key` whose inline styles and scripts got these
  // nonces.
  std::string policy(const std::optional<std::string>& style_nonce,
                     const std::optional<std::string>& script_nonce,
                     std::string_view key = "/index.html") const;

 private:
  const AssetTable& table_;
  std::vector<CspDirective> csp_;
  std::vector<std::string> script_hashes_;
  std::vector<std::pair<std::string, std::string>> inline_hashes_;
  NonceSource nonce_;
};

// A fresh nonce from the system's random source: 16 bytes in base64.
std::string random_nonce();

// Every "%XX" replaced by its byte, once; an escape that is not two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace vidlark::shell
