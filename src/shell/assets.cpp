/*
 * Answers page requests from a table of Brotli streams. PageServer::serve turns a request path
 * into a table key, has AssetTable::get find and decompress the entry, and builds the response
 * headers around the bytes. For an HTML document it also writes fresh nonces into the text and has
 * policy name the same nonces in the Content-Security-Policy, so the body and header of one
 * response belong together. Serving changes neither the table nor the server.
 */
#include "shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

#include "common/log.h"
#include "platform/env.h"
#include "shell/log_targets.h"

namespace vidlark::shell {

std::optional<std::string> brotli_decompress(const uint8_t* data, std::size_t size) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[16384];
  // Each pass offers the decoder the whole buffer again, while available_in and next_in carry the
  // input position from pass to pass. The output is appended before the result is looked at,
  // because the last pass leaves bytes in the buffer too.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    r = BrotliDecoderDecompressStream(s, &available_in, &next_in, &available_out, &next_out,
                                      nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // A truncated stream asks for more input that will never come.
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(s);
  // Output gathered before an error is dropped, so the caller gets the whole file or nothing.
  // Bytes left over after the end of the stream count as damage as well.
  if (!ok) return std::nullopt;
  return out;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  // The binary search needs the entries sorted by key. It stops at the first key not less than the
  // wanted one, which may be a different key, hence the equality check after it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress(e->data, e->size);
}

std::string_view mime_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
  };
  // The comparison is case-sensitive and includes the dot, so "/app.mjs" does not match ".js".
  for (const auto& [ext, type] : kTypes)
    if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

// Only a reference to the table is kept, so the table must outlive the server.
PageServer::PageServer(const AssetTable& table, std::vector<CspDirective> csp,
                       std::vector<std::string> script_hashes, NonceSource nonce)
    : table_(table),
      csp_(std::move(csp)),
      script_hashes_(std::move(script_hashes)),
      nonce_(std::move(nonce)) {}

std::string PageServer::policy(const std::optional<std::string>& style_nonce,
                               const std::optional<std::string>& script_nonce,
                               std::string_view key) const {
  // Script file hashes go into the policy of every document, inline script hashes only into that
  // of the document they belong to.
  std::vector<std::string> scripts = script_hashes_;
  for (const auto& [document, hash] : inline_hashes_)
    if (document == key) scripts.push_back(hash);
  std::string out;
  auto directive = [&](const std::string& name, const std::vector<std::string>& sources,
                       const std::vector<std::string>& extra) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    for (const auto& s : extra) out += " " + s;
  };
  bool had_script = false;
  for (const auto& d : csp_) {
    std::vector<std::string> extra;
    if (d.name == "style-src" && style_nonce) extra.push_back("'nonce-" + *style_nonce + "'");
    if (d.name == "script-src") {
      had_script = true;
      extra = scripts;
      if (script_nonce) extra.push_back("'nonce-" + *script_nonce + "'");
    }
    directive(d.name, d.sources, extra);
  }
  // Hashes and nonces need a script-src to sit in. When the configured directives have none, one
  // is added that starts from 'self', so even an empty configuration yields a policy.
  if (!had_script) {
    std::vector<std::string> sources = {"'self'"};
    sources.insert(sources.end(), scripts.begin(), scripts.end());
    if (script_nonce) sources.push_back("'nonce-" + *script_nonce + "'");
    directive("script-src", sources, {});
  }
  return out;
}

namespace {

bool replace_all(std::string& text, std::string_view from, const std::string& to) {
  bool any = false;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a replacement that contained the placeholder would
    // not be replaced again. `from` must not be empty: it would match at every position and the
    // loop would not end.
    at += to.size();
    any = true;
  }
  return any;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is. Skipping them
    // keeps the decoding to one pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<PageResponse> PageServer::serve(std::string_view path) const {
  std::string key = percent_decode(path);
  if (key.empty() || key == "/") key = "/index.html";
  if (key[0] != '/') key.insert(0, "/");

  std::optional<std::string> body = table_.get(key);
  if (!body) {
    // All candidates are built from the requested key before the loop overwrites it: "/docs" leads
    // to "/docs.html", "/docs/index.html", then "/index.html". A damaged entry looks the same as a
    // missing one here and also falls back.
    const std::string tries[] = {key + ".html", key + "/index.html", "/index.html"};
    for (const auto& next : tries) {
      log::write(log::Level::Debug, target::kAssets,
                 fmt::format("asset `{}` not found; fallback to {}", key, next));
      key = next;
      body = table_.get(key);
      if (body) break;
    }
  }
  if (!body) return make_error("the page document is missing from the asset table");

  PageResponse r;
  r.key = key;
  r.mime = std::string(mime_type_for(key));
  if (r.mime == "text/html") {
    std::optional<std::string> style_nonce, script_nonce;
    std::string n = nonce_();
    if (replace_all(*body, kStyleNoncePlaceholder, n)) style_nonce = n;
    // A second draw, so the style nonce does not also admit scripts. A nonce whose placeholder is
    // absent stays out of the policy.
    n = nonce_();
    if (replace_all(*body, kScriptNoncePlaceholder, n)) script_nonce = n;
    // `key` is the entry that answered, not the requested path, so after a fallback the inline
    // hashes are those of the document really sent.
    r.headers.emplace_back("Content-Security-Policy", policy(style_nonce, script_nonce, key));
  }
  r.headers.emplace_back("Content-Type", r.mime);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(*body);
  return r;
}

std::string base64_encode(std::string_view bytes) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits.
    const uint32_t v =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += kChars[(v >> 6) & 63];
    out += kChars[v & 63];
  }
  // One byte left gives two characters and "==": "M" is 77, so the indexes are 77 >> 2 = 19 and
  // (77 & 3) << 4 = 16, giving "TQ==".
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += kChars[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string random_nonce() {
  char bytes[16];
  if (!platform::random_bytes(bytes, sizeof bytes)) {
    // Without the system's random source a nonce would be guessable; fail loudly.
    throw std::runtime_error("no random bytes for a page nonce");
  }
  // The length is passed explicitly because the random bytes may include zeros.
  return base64_encode(std::string_view(bytes, sizeof bytes));
}

}  // namespace vidlark::shell
