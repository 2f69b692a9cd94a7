/*
 * Checks how packed assets are looked up and served as pages. An AssetTable unpacks Brotli data by
 * exact key; a PageServer on top of it turns a request path into a key, fills nonces into
 * documents and builds the headers with their Content-Security-Policy. The Table fixture supplies
 * a small hand-made table for this, while the embedded page test uses the program's real context
 * and recomputes its script hashes. Entries point into the fixture's strings, so the stored data
 * must stay in place while a table is in use.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "shell/app.h"

namespace vidlark::shell {
namespace {

std::string compress(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // size went in as the room in out and came back as the compressed length; without the cut,
  // trailing zero bytes would count as part of the stream.
  out.resize(size);
  return out;
}

// A small table as the generator lays it out: sorted by key.
class Table : public ::testing::Test {
 protected:
  Table() {
    add("/assets/app.js", "console.log(1)");
    add("/assets/style.css", "body{}");
    add("/docs/index.html", "<p>docs</p>");
    add("/icon.svg", "<svg/>");
    add("/index.html",
        "<style nonce=\"__VIDLARK_STYLE_NONCE__\">a{}</style><style "
        "nonce=\"__VIDLARK_STYLE_NONCE__\">"
        "</style><script type=module src=/assets/app.js></script>");
    add("/page.html", "<p>page</p>");
    // Half a stream cannot be unpacked. It is stored without a key, so the loop below makes six
    // entries and leaves it out; the lookup test adds the entry itself.
    std::string broken = compress("whatever");
    broken.resize(broken.size() / 2);
    store_.push_back(broken);
    // Entries are made only after store_ is complete, because they hold raw pointers. A later
    // push_back may reallocate the vector, and short strings keep their bytes inside the string
    // object, which would then move.
    for (std::size_t i = 0; i < keys_.size(); ++i)
      entries_.push_back(
          {keys_[i], reinterpret_cast<const uint8_t*>(store_[i].data()), store_[i].size()});
  }
  // The key and its data must share an index, since the entries pair them by position.
  void add(std::string key, std::string plain) {
    keys_.push_back(std::move(key));
    store_.push_back(compress(plain));
  }

  std::vector<std::string> keys_;
  std::vector<std::string> store_;
  std::vector<AssetEntry> entries_;
};

// There is no script-src here: the server appends it from the script hashes. It also adds a nonce
// to style-src for documents that have a placeholder.
const std::vector<CspDirective> kCsp = {
    {"default-src", {"'self'"}},
    {"style-src", {"'self'", "'unsafe-inline'"}},
    {"img-src", {"'self'", "asset:", "https://asset.localhost", "data:", "blob:"}},
    {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}},
};

TEST_F(Table, LookupFindsExactKeysOnly) {
  // This key sorts after /page.html, so appending it keeps the table in order.
  keys_.push_back("/z-broken");
  entries_.push_back(
      {keys_.back(), reinterpret_cast<const uint8_t*>(store_.back().data()), store_.back().size()});
  const AssetTable table(entries_);
  EXPECT_EQ(table.get("/icon.svg"), "<svg/>");
  EXPECT_EQ(table.get("/page.html"), "<p>page</p>");
  // get() has no fallbacks: /page and /docs miss here, although serve() finds a document for both.
  // Case and the leading slash count too.
  for (const char* missing : {"/page", "/docs", "/", "", "/ICON.svg", "/assets/", "icon.svg"})
    EXPECT_FALSE(table.get(missing).has_value()) << missing;
  // A damaged stream is no answer rather than a wrong one.
  EXPECT_FALSE(table.get("/z-broken").has_value());
}

TEST_F(Table, RequestsFallBackToHtmlThenIndexThenTheDocument) {
  const AssetTable table(entries_);
  const PageServer server(table, kCsp, {"'sha256-AAA'"}, [] { return std::string("N"); });
  // fallbacks is the number of names that missed. /docs misses as itself and as /docs.html, then
  // hits /docs/index.html, which makes 2; /recorder/settings misses those three forms and gets
  // /index.html, which makes 3.
  struct Case {
    const char* path;
    const char* key;
    std::size_t fallbacks;
  } cases[] = {
      {"/icon.svg", "/icon.svg", 0},
      {"/index.html", "/index.html", 0},
      {"/", "/index.html", 0},
      {"", "/index.html", 0},
      {"/page", "/page.html", 1},
      {"/docs", "/docs/index.html", 2},
      {"/assets/index-NOTBUILT.js", "/index.html", 3},
      {"/recorder/settings", "/index.html", 3},
      // paths arrive as the address carries them and are decoded once
      {"/icon%2esvg", "/icon.svg", 0},
      {"/icon%2Esvg", "/icon.svg", 0},
      {"/icon%252esvg", "/index.html", 3},
      {"/index.html%00.js", "/index.html", 3},
      {"/assets/%00", "/index.html", 3},
      {"/%ff%fe", "/index.html", 3},
      {"/%FF%FE", "/index.html", 3},
      {"/icon.svg%zz", "/index.html", 3},
      {"/icon.svg%", "/index.html", 3},
      {"/page%2", "/index.html", 3},
  };
  // Decoding once turns %252e into %2e, which is no key, so that path ends at the document. Paths
  // with a broken escape, a zero byte or invalid UTF-8 end there as well instead of failing.
  for (const auto& c : cases) {
    // Made anew for each path, so that records of earlier requests are not counted.
    log::Capture capture;
    auto r = server.serve(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    std::size_t debug = 0;
    for (const auto& rec : capture.records())
      if (rec.level == log::Level::Debug && rec.target == "shell::assets") ++debug;
    EXPECT_EQ(debug, c.fallbacks) << c.path;
  }
}

TEST_F(Table, HeadersAndThePolicyOfTheDocument) {
  const AssetTable table(entries_);
  // Counts the nonces handed out. The expected policy names nonce1, so this must be the first
  // document the server delivers; 'nonce-nonce1' is the policy's own prefix followed by that
  // value.
  int n = 0;
  const PageServer server(table, kCsp, {"'sha256-AAA='", "'sha256-BBB='"},
                          [&n] { return "nonce" + std::to_string(++n); });
  auto doc = server.serve("/index.html");
  ASSERT_TRUE(doc.ok());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Security-Policy",
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-nonce1'; img-src 'self' "
       "asset: https://asset.localhost data: blob:; connect-src 'self' ipc: "
       "http://ipc.localhost; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"Content-Type", "text/html"},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Comparing vectors also fixes the order of the headers; the checks below rely on the policy
  // being headers[0].
  EXPECT_EQ(doc->headers, expected);
  // Every placeholder carries the nonce of the policy; none is left.
  EXPECT_EQ(doc->body.find("__VIDLARK_STYLE_NONCE__"), std::string::npos);
  EXPECT_NE(doc->body.find("<style nonce=\"nonce1\">a{}</style><style nonce=\"nonce1\">"),
            std::string::npos);
  // A fresh nonce for every request of the document.
  auto again = server.serve("/");
  ASSERT_TRUE(again.ok());
  // Nothing but the nonce can differ between the two policies, as / and /index.html give the same
  // document.
  EXPECT_NE(again->headers[0].second, doc->headers[0].second);

  // A document's inline scripts are admitted by their hashes, in that document only.
  PageServer with_inline(table, kCsp, {"'sha256-AAA='"}, [] { return std::string("N"); });
  with_inline.set_inline_script_hashes({{"/page.html", "'sha256-INLINE='"}});
  auto page = with_inline.serve("/page.html");
  auto index = with_inline.serve("/index.html");
  ASSERT_TRUE(page.ok() && index.ok());
  EXPECT_TRUE(
      page->headers[0].second.ends_with("; script-src 'self' 'sha256-AAA=' 'sha256-INLINE='"))
      << page->headers[0].second;
  EXPECT_TRUE(index->headers[0].second.ends_with("; script-src 'self' 'sha256-AAA='"));
  // The page has no style placeholder: its policy carries no nonce.
  EXPECT_EQ(page->headers[0].second.find("'nonce-"), std::string::npos);

  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/assets/app.js", "text/javascript"},
               {"/assets/style.css", "text/css"},
               {"/icon.svg", "image/svg+xml"}};
  for (const auto& c : cases) {
    auto r = server.serve(c.path);
    ASSERT_TRUE(r.ok());
    // Assets that are not documents get these two headers and no policy.
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"Content-Type", c.type}, {"X-Content-Type-Options", "nosniff"}};
    EXPECT_EQ(r->headers, plain) << c.path;
  }
}

TEST(EmbeddedPage, ScriptHashesAreThoseOfTheServedScripts) {
  // sodium_init() returns 1 when the library is already set up and -1 on failure, so both 0 and 1
  // are good.
  ASSERT_GE(sodium_init(), 0);
  auto c = build_context();
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<std::string> hashes;
  for (const auto& e : c->assets.entries()) {
    auto body = c->assets.get(e.key);
    ASSERT_TRUE(body.has_value()) << e.key;
    // The check comes after get(), so that each asset is proved to unpack, while only scripts are
    // hashed.
    if (!e.key.ends_with(".js")) continue;
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash covers the unpacked text, because a browser hashes the script it receives, not the
    // stored Brotli data.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body->data()), body->size());
    hashes.push_back(
        "'sha256-" +
        base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) + "'");
    // 32 digest bytes make 44 base64 characters; the 8 of the opening 'sha256- and the closing
    // quote bring that to 53.
    EXPECT_EQ(hashes.back().size(), 53u);
  }
  EXPECT_FALSE(hashes.empty());
  // The order must match too, so the program has to list its hashes in the order of the table's
  // entries.
  EXPECT_EQ(c->script_hashes, hashes);
  // The page document has no inline script.
  EXPECT_TRUE(c->inline_script_hashes.empty());
  // The document is served with the product name and its nonce filled in.
  const PageServer server(c->assets, c->manifest.csp, c->script_hashes, random_nonce);
  auto doc = server.serve("/index.html");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->body.find(kStyleNoncePlaceholder), std::string::npos);
  // The nonce is random here, so only its prefix can be checked.
  EXPECT_NE(doc->headers[0].second.find("'nonce-"), std::string::npos);
  EXPECT_NE(doc->headers[0].second.find("script-src 'self' " + hashes.front()), std::string::npos);
  auto annotation = server.serve("/index.html");
  ASSERT_TRUE(annotation.ok());
}

TEST(Base64, KnownVectors) {
  // Lengths 0 to 6 cover each remainder twice or more: one byte left over gives two = signs, two
  // give one, and full groups of three give none.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

}  // namespace
}  // namespace vidlark::shell
