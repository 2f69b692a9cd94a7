/*
 * Tests the steps of an update that come before anything is installed: versions are parsed and
 * ordered, a feed is reduced to the entry for one target, the manifest settings are read, and a
 * package is checked against its signature and public key. A test signer makes valid and
 * deliberately damaged signatures. The minisign program then checks that signer and is checked in
 * turn, so the cases do not rest on the code agreeing with itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "shell/updater/updater.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace vidlark::shell::updater {
namespace {

using Signer = test::MinisignSigner;

std::string b64(std::string_view bytes) {
  return test::base64(bytes);
}

std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::string out;
  int i = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += (i == index ? line : text.substr(start, end - start)) + "\n";
    start = end + 1;
    ++i;
  }
  return out;
}

TEST(UpdaterVersion, ReadsSemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A leading v of either case is accepted, but exactly three numbers are needed, without leading
  // zeros, and so are non-empty parts after a dash or plus. A numeric pre-release part may not
  // start with zero either. The twenty nines do not fit in 64 bits and must be refused, not
  // wrapped round.
  const Case cases[] = {
      {"1.0.4", true},
      {"v1.0.5", true},
      {"V2.0.0", true},
      {"1.0.5-beta.1", true},
      {"1.0.5+build.7", true},
      {"1.0.5-rc.1+exp.sha.5114f85", true},
      {"0.0.0", true},
      {"1.0", false},
      {"1", false},
      {"1.0.4.1", false},
      {"01.0.4", false},
      {"1.0.4-", false},
      {"1.0.4-beta..1", false},
      {"1.0.4-01", false},
      {"", false},
      {"v", false},
      {"1.0.x", false},
      {"-1.0.4", false},
      {" 1.0.4", false},
      {"1.0.4+", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  // The pre-release is split at its dots and kept as strings, so "10" stays text here; the build
  // part after the plus does not appear in it.
  const auto v = parse_version("v1.2.3-alpha.10+x");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"alpha", "10"}));
}

TEST(UpdaterVersion, OrdersAsSemanticVersioningSays) {
  // Each is older than the next.
  const char* ascending[] = {
      "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "1.0.3",        "1.0.4-rc.9",    "1.0.4",
      "1.0.5-beta", "1.0.5",        "1.0.10",        "1.1.0",
      "2.0.0",      "10.0.0",
  };
  // Each of the 18 versions is compared with all 18, itself included, so equality and both
  // directions are covered. The list holds the less obvious rules: numeric parts compare as
  // numbers (beta.2 before beta.11), a number comes before a word (alpha.1 before alpha.beta), and
  // a pre-release comes before its release.
  const size_t n = std::size(ascending);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const auto a = parse_version(ascending[i]);
      const auto b = parse_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      const int c = compare_versions(*a, *b);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      // Reduces the result to -1, 0 or 1, so compare_versions may return a number of any size with
      // the right sign.
      EXPECT_EQ((c > 0) - (c < 0), want) << ascending[i] << " vs " << ascending[j];
    }
  }
  // A leading "v" and build metadata change nothing.
  EXPECT_EQ(compare_versions(*parse_version("v1.0.4"), *parse_version("1.0.4+build.5")), 0);
}

constexpr const char* kFeed = R"({
  "version": "v1.0.5",
  "notes": "修复若干问题",
  "pub_date": "2026-12-01T08:00:00Z",
  "platforms": {
    "linux-x86_64": {"url": "https://example.com/vidlark-1.0.5", "signature": "c2ln"},
    "windows-x86_64": {"url": "https://example.com/vidlark-1.0.5-setup.exe", "signature": "d2lu"}
  }
})";

TEST(UpdaterFeed, TakesTheEntryOfTheTarget) {
  struct Case {
    const char* target;
    const char* url;
    const char* signature;
  };
  // Both targets are read from one feed, which shows that the entry is chosen by the argument and
  // not by the machine the test runs on. The signature comes back as the text in the feed; it is
  // not verified at this stage.
  const Case cases[] = {
      {"linux-x86_64", "https://example.com/vidlark-1.0.5", "c2ln"},
      {"windows-x86_64", "https://example.com/vidlark-1.0.5-setup.exe", "d2lu"},
  };
  for (const auto& c : cases) {
    auto release = parse_feed(kFeed, c.target);
    ASSERT_TRUE(release) << release.error();
    // The version keeps its leading v as written.
    EXPECT_EQ(release->version, "v1.0.5");
    EXPECT_EQ(release->notes, "修复若干问题");
    EXPECT_EQ(release->pub_date, "2026-12-01T08:00:00Z");
    EXPECT_EQ(release->target, c.target);
    EXPECT_EQ(release->url, c.url);
    EXPECT_EQ(release->signature, c.signature);
  }
  // Holds for a Linux build on x86_64; the suite expects to run on one.
  EXPECT_EQ(current_target(), "linux-x86_64");
}

TEST(UpdaterFeed, RefusesFeedsItCannotUse) {
  // A usable entry, so that the cases built with it can fail for just the one field they spoil.
  const std::string entry = R"("linux-x86_64": {"url": "https://e.com/p", "signature": "cw=="})";
  struct Case {
    std::string feed;
    const char* error_part;
  };
  // Text that is not JSON and JSON that is not an object give the same message. A version must be
  // a string and also parse, so 105 and "1.0" fail differently. An empty signature counts as a
  // missing one.
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {"{\"version\": \"1.0.5\"", "not a JSON object"},
      {R"({"platforms": {)" + entry + "}}", "no version"},
      {R"({"version": 105, "platforms": {)" + entry + "}}", "no version"},
      {R"({"version": "1.0", "platforms": {)" + entry + "}}", "not a semantic version"},
      {R"({"version": "1.0.5"})", "no platforms"},
      {R"({"version": "1.0.5", "platforms": []})", "no platforms"},
      {R"({"version": "1.0.5", "platforms": {"darwin-aarch64": {"url": "https://e.com/p", "signature": "cw=="}}})",
       "no release for linux-x86_64"},
      {R"({"version": "1.0.5", "platforms": {"linux-x86_64": {"signature": "cw=="}}})",
       "not an http or https address"},
      {R"({"version": "1.0.5", "platforms": {"linux-x86_64": {"url": "file:///etc/passwd", "signature": "cw=="}}})",
       "not an http or https address"},
      {R"({"version": "1.0.5", "platforms": {"linux-x86_64": {"url": "https://e.com/p"}}})",
       "no signature"},
      {R"({"version": "1.0.5", "platforms": {"linux-x86_64": {"url": "https://e.com/p", "signature": ""}}})",
       "no signature"},
      {R"({"version": "1.0.5", "notes": 3, "platforms": {)" + entry + "}}", "notes"},
      {R"({"version": "1.0.5", "pub_date": false, "platforms": {)" + entry + "}}", "pub_date"},
  };
  for (const auto& c : cases) {
    auto release = parse_feed(c.feed, "linux-x86_64");
    ASSERT_FALSE(release) << c.feed;
    // Only part of the message is compared, so its wording may grow around that part.
    EXPECT_NE(release.error().find(c.error_part), std::string::npos)
        << c.feed << " gave " << release.error();
  }
  // Optional parts may be missing or null.
  auto bare = parse_feed(R"({"version": "1.0.5", "notes": null, "platforms": {)" + entry + "}}",
                         "linux-x86_64");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->notes, "");
  EXPECT_EQ(bare->pub_date, "");
}

TEST(UpdaterConfig, ReadsTheManifestSettings) {
  // The folder comes from a macro set by the build, so the test reads the real settings file.
  const auto manifest = std::filesystem::path(VIDLARK_MANIFEST_DIR) / "updater.json";
  auto config = parse_config(test::read_file(manifest));
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->endpoints.size(), 1u);
  EXPECT_TRUE(config->endpoints[0].ends_with("/downloads/vidlark/latest.json"));
  EXPECT_EQ(config->pubkey.size(), 152u);
  // The built-in key is a usable minisign key: a foreign signature is refused for its key id,
  // not for an unreadable key.
  Signer other("\xfe\xdc\xba\x98\x76\x54\x32\x10");
  auto result = verify("x", b64(other.minisig("x")), config->pubkey);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("different key"), std::string::npos) << result.error();

  // Each text lacks one thing: everything, an endpoint, an http or https endpoint, the key, or a
  // key that is not empty.
  const char* bad[] = {
      "{}",
      R"({"endpoints": [], "pubkey": "k"})",
      R"({"endpoints": ["ftp://e.com/latest.json"], "pubkey": "k"})",
      R"({"endpoints": ["https://e.com/latest.json"]})",
      R"({"endpoints": ["https://e.com/latest.json"], "pubkey": ""})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_config(text)) << text;
}

TEST(UpdaterSignature, AcceptsOnlyTheSignedFileUnderTheRightKey) {
  const Signer signer;
  const Signer stranger("\xfe\xdc\xba\x98\x76\x54\x32\x10");  // another key id
  // Sharing the key id gets this signer past the id comparison, so its case has to be caught by
  // the signature check itself.
  const Signer impostor(signer.key_id());                     // the same key id, another key
  // The literal is split because E is a hex digit and would be read as part of \x7f. The length 22
  // counts that first byte and the 21 characters after it; the whole file is 1022 bytes.
  const std::string file = std::string(
                               "\x7f"
                               "ELF new vidlark build",
                               22) +
                           std::string(1000, 'x');
  struct Case {
    const char* name;
    std::string file;
    std::string signature;
    std::string pubkey;
    const char* error_part;  // null: accepted
  };
  const std::string good = signer.minisig(file);
  // Passing false asks for the legacy form, which signs the file itself and not its hash.
  const std::string legacy = signer.minisig(file, false);
  // The signature and the key are each accepted bare or wrapped in base64. The tampered file
  // differs in byte 500 alone and keeps its length. The trusted comment is covered by the global
  // signature, so changing either one is reported there although the file still matches. In the
  // switched case a signature over the raw file is relabelled ED, which stands for prehashed, so
  // it is checked against the hash and fails.
  const Case cases[] = {
      {"prehashed", file, b64(good), signer.pubkey(), nullptr},
      {"legacy", file, b64(legacy), signer.pubkey(), nullptr},
      {"plain signature text", file, good, signer.pubkey(), nullptr},
      {"key line alone", file, b64(good), signer.pubkey_line(), nullptr},
      {"empty file", "", b64(signer.minisig("")), signer.pubkey(), nullptr},
      {"tampered file", file.substr(0, 500) + "y" + file.substr(501), b64(good), signer.pubkey(),
       "does not match the file"},
      {"truncated file", file.substr(0, file.size() - 1), b64(legacy), signer.pubkey(),
       "does not match the file"},
      {"wrong key", file, b64(good), stranger.pubkey(), "different key"},
      {"same key id, other key", file, b64(good), impostor.pubkey(), "does not match the file"},
      {"tampered trusted comment", file,
       b64(replace_line(good, 2, "trusted comment: timestamp:1766000000\tfile:other")),
       signer.pubkey(), "trusted comment"},
      {"tampered global signature", file, b64(replace_line(good, 3, b64(std::string(64, 'z')))),
       signer.pubkey(), "trusted comment"},
      {"algorithm switched", file,
       b64(replace_line(legacy, 1, b64("ED" + signer.key_id() + signer.sign_raw(file)))),
       signer.pubkey(), "does not match the file"},
      {"unknown algorithm", file,
       b64(replace_line(good, 1, b64("Xx" + signer.key_id() + std::string(64, 'a')))),
       signer.pubkey(), "unknown algorithm"},
      {"missing lines", file, b64(good.substr(0, good.find("trusted comment: "))), signer.pubkey(),
       "not a minisign signature"},
      {"not base64", file, "%%%%", signer.pubkey(), "not a minisign signature"},
      {"empty signature", file, "", signer.pubkey(), "not a minisign signature"},
      {"bad key", file, b64(good), "RWQ=", "not a minisign public key"},
      {"secret key instead", file, b64(good),
       b64("untrusted comment: k\nRWRTY0Iy" + std::string(100, 'A') + "\n"),
       "not a minisign public key"},
  };
  // The file form reads the package from disk in pieces and must agree with the bytes form.
  test::TempDir dir("vidlark-verify");
  for (const auto& c : cases) {
    // Written once per case and then checked in both forms, so each row of the table is tried
    // twice.
    test::write_file(dir / "package", c.file);
    for (bool from_file : {false, true}) {
      const auto result = from_file ? verify_file(dir / "package", c.signature, c.pubkey)
                                    : verify(c.file, c.signature, c.pubkey);
      const std::string name = std::string(c.name) + (from_file ? " (file)" : "");
      if (c.error_part == nullptr) {
        EXPECT_TRUE(result) << name << ": " << result.error();
      } else {
        // The error may be read only when there is one, so a wrongly accepted case ends the test
        // here.
        ASSERT_FALSE(result) << name;
        EXPECT_NE(result.error().find(c.error_part), std::string::npos)
            << name << " gave " << result.error();
      }
    }
  }
  // A file that cannot be opened gives an error result like the other refusals.
  EXPECT_FALSE(verify_file(dir / "missing", b64(good), signer.pubkey()));
}

// A legacy signature covers the whole file, which would have to be held in memory: beyond a
// bound only prehashed signatures are accepted.
TEST(UpdaterSignature, LargePackagesNeedAPrehashedSignature) {
  const Signer signer;
  test::TempDir dir("vidlark-verify");
  // One byte over the limit is the smallest size to which the stricter rule applies. The same file
  // passes with a prehashed signature, so the refusal below can come only from the legacy form.
  const std::string file(kLegacySignatureLimit + 1, 'v');
  test::write_file(dir / "package", file);
  EXPECT_TRUE(verify_file(dir / "package", b64(signer.minisig(file)), signer.pubkey()));
  auto legacy = verify_file(dir / "package", b64(signer.minisig(file, false)), signer.pubkey());
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("legacy"), std::string::npos) << legacy.error();
}

// The minisign tool and this reader agree, both ways.
TEST(UpdaterSignature, AgreesWithTheMinisignTool) {
  // Without the tool this test fails; it is not skipped.
  ASSERT_TRUE(platform::find_program("minisign")) << "minisign is not on PATH";
  test::TempDir dir("vidlark-minisign");
  const auto pub = dir / "key.pub";
  const auto sec = dir / "key.sec";
  // -W makes a key without a password; otherwise the tool would ask for one and the run would wait
  // for input.
  auto made =
      platform::run_process({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
  // The whole key file, comment line included, is wrapped in base64, the same form as the key in
  // the settings.
  const std::string pubkey = b64(test::read_file(pub));
  const std::string package = "the new program" + std::string(4096, '\x01');
  test::write_file(dir / "package", package);

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The tool writes package.minisig next to the package, so the second round replaces the first
    // signature and each must be read within its own round.
    std::vector<std::string> argv = {"minisign",   "-S",           "-s",
                                     sec.string(), "-m",           (dir / "package").string(),
                                     "-t",         "vidlark 1.0.5"};
    if (legacy) argv.push_back("-l");
    auto signed_ = platform::run_process(argv);
    ASSERT_TRUE(signed_ && signed_->exit_code == 0) << (signed_ ? signed_->err : signed_.error());
    const std::string sig = test::read_file(dir / "package.minisig");
    // The signature line starts with the two letters of the algorithm in base64: Ed, the legacy
    // one, begins with RW, and ED begins with RU. This makes sure the tool really produced the
    // form that was asked for.
    EXPECT_NE(sig.find(legacy ? "\nRW" : "\nRU"), std::string::npos) << sig;
    EXPECT_TRUE(verify(package, b64(sig), pubkey));
    // One added byte must break the match in both forms.
    EXPECT_FALSE(verify(package + "!", b64(sig), pubkey));
  }

  // Our test signer writes what the tool accepts, so the cases above are real signatures.
  const Signer signer;
  for (bool prehashed : {true, false}) {
    test::write_file(dir / "ours.minisig", signer.minisig(package, prehashed));
    // -P takes the bare key line, without its comment, and -x names the signature file, as it does
    // not lie under the default name beside the package.
    auto checked =
        platform::run_process({"minisign", "-V", "-P", signer.pubkey_line(), "-m",
                               (dir / "package").string(), "-x", (dir / "ours.minisig").string()});
    // This shows that the tool could be run; whether it accepted the signature is told by the exit
    // code.
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exit_code, 0) << checked->err << checked->out;
  }
}

}  // namespace
}  // namespace vidlark::shell::updater
