// minisign signatures, read and checked with libsodium.
//
// Public key line (base64): "Ed", 8-byte key id, 32-byte Ed25519 key.
// Signature file: "untrusted comment: ..." / base64 of (2-byte algorithm, 8-byte key id, 64-byte
// signature) / "trusted comment: ..." / base64 of the 64-byte global signature, which signs the
// signature bytes followed by the trusted comment's text. Algorithm "Ed" signs the file itself,
// "ED" its BLAKE2b-512 digest.

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shell/updater/updater.h"

namespace vidlark::shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strips spaces and line ends from both ends, but not tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  return s;
}

// Decodes strictly: padding is required, and a character outside the alphabet, a line break within
// the text included, makes it fail. Only the ends are trimmed.
std::optional<std::string> base64(std::string_view text) {
  text = trim(text);
  // Four characters give three bytes; the extra 3 cover a last incomplete group. A key line of 56
  // characters gets 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines are views into `text`, which must outlive them. Blank lines in between are kept, so
// that positions hold, but a final line end adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Dropping the "\r" matters beyond looks: the trusted comment is verified byte for byte, and a
    // file saved with Windows line ends would otherwise fail.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The text of a key or signature file given either as its base64 or as itself.
std::string file_text(std::string_view given) {
  // The plain text is tried first, and a decoded one counts only if it begins like such a file. A
  // bare key line is valid base64 too, but its bytes do not begin that way, so it is returned as
  // given for read_public_key to decode.
  given = trim(given);
  if (starts_with(given, kUntrusted)) return std::string(given);
  if (auto decoded = base64(given); decoded && starts_with(*decoded, kUntrusted)) return *decoded;
  return std::string(given);
}

struct PublicKey {
  std::array<unsigned char, 8> id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// Accepts a whole key file, that file in base64, or the key line alone; the first two are reduced
// to their second line.
Result<PublicKey> read_public_key(std::string_view given) {
  const std::string text = file_text(given);
  std::string_view line = text;
  if (starts_with(line, kUntrusted)) {
    const auto lines = lines_of(text);
    if (lines.size() < 2) return make_error("the update public key has no key line");
    line = lines[1];
  }
  // The length is checked before the copies below, which rely on it: 2 + 8 + 32 = 42 bytes, with
  // the id at offset 2 and the key at offset 10.
  const auto bytes = base64(line);
  if (!bytes || bytes->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || bytes->substr(0, 2) != "Ed")
    return make_error("the update public key is not a minisign public key");
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

}  // namespace

namespace {

// Checks the signature with `signed_check`, which is given whether the file was prehashed, the
// 64-byte signature and the key, and says whether the signature matches the file.
Result<void> verify_with(
    std::string_view signature, std::string_view pubkey,
    const std::function<Result<bool>(bool prehashed, const unsigned char* sig,
                                     const unsigned char* key)>& signed_check) {
  // May be called repeatedly: libsodium returns 1 when it is already initialised, and only a
  // negative value is a failure.
  if (sodium_init() < 0) return make_error("cannot initialise libsodium");
  auto key = read_public_key(pubkey);
  if (!key) return make_error(key.error());

  // `lines` holds views into `text`, so this string has to stay alive and unchanged to the end of
  // the function.
  const std::string text = file_text(signature);
  const auto lines = lines_of(text);
  // All four lines must be there before any is used by index; the last is read only near the end.
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return make_error("the update signature is not a minisign signature");
  const auto sig = base64(lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES)
    return make_error("the update signature is not a minisign signature");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return make_error("the update signature uses an unknown algorithm");
  // The id only tells which key is meant, and comparing it gives a clearer error than a failed
  // check would. The proof is in the two signature checks that follow.
  if (std::memcmp(sig->data() + 2, key->id.data(), 8) != 0)
    return make_error("the update was signed with a different key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // Comes after the parsing, so a malformed signature or a wrong key id is reported without the
  // file being read. An error means that the file could not be checked, false that it was checked
  // and did not match.
  auto matched = signed_check(algorithm == "ED", sig_bytes, key->key.data());
  if (!matched) return make_error(matched.error());
  if (!*matched) return make_error("the update's signature does not match the file");

  // The trusted comment is signed too, so that it cannot be swapped between releases.
  const auto global = base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return make_error("the update signature is not a minisign signature");
  // Rebuilds the message that the global signature covers: the 64 raw signature bytes from offset
  // 10, without algorithm and key id, then the comment without its prefix. For "trusted comment:
  // v2" that is 64 + 2 = 66 bytes.
  std::string signed_part(sig->data() + 10, crypto_sign_BYTES);
  signed_part += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key->key.data()) != 0)
    return make_error("the update's trusted comment does not match its signature");
  return {};
}

// `message` is what was signed: the file's bytes for "Ed", its 64-byte digest for "ED".
bool matches(const unsigned char* sig, const unsigned char* key, const unsigned char* message,
             std::size_t size) {
  return crypto_sign_verify_detached(sig, message, size, key) == 0;
}

}  // namespace

// For data already in memory, which must stay valid during the call. Unlike verify_file it sets no
// size limit for signatures of the "Ed" kind.
Result<void> verify(std::string_view bytes, std::string_view signature, std::string_view pubkey) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  return verify_with(
      signature, pubkey,
      [&](bool prehashed, const unsigned char* sig, const unsigned char* key) -> Result<bool> {
        if (!prehashed) return matches(sig, key, data, bytes.size());
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        // The null key of length 0 selects plain, unkeyed hashing. The digest length is part of
        // BLAKE2b's computation, so a shorter one would not be a prefix of this digest and could
        // not match.
        crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
        return matches(sig, key, digest.data(), digest.size());
      });
}

// Gives the same verdict as verify for the same bytes, but hashes a prehashed file in pieces, so a
// large package needs little memory.
Result<void> verify_file(const std::filesystem::path& file, std::string_view signature,
                         std::string_view pubkey) {
  return verify_with(
      signature, pubkey,
      [&](bool prehashed, const unsigned char* sig, const unsigned char* key) -> Result<bool> {
        std::ifstream in(file, std::ios::binary);
        if (!in) return make_error("cannot read the update " + file.string());
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec) return make_error("cannot read the update " + file.string());
        if (!prehashed) {
          // A signature over the file itself needs the whole file in memory at once. The size is
          // tested before the string is allocated, and the number in the error text has to follow
          // the constant.
          if (size > kLegacySignatureLimit)
            return make_error(
                "the update's signature is of the legacy kind, which is accepted "
                "for packages up to 32 MiB only");
          std::string whole(size, '\0');
          if (!in.read(whole.data(), static_cast<std::streamsize>(size)))
            return make_error("cannot read the update " + file.string());
          return matches(sig, key, reinterpret_cast<const unsigned char*>(whole.data()), size);
        }
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buffer(std::size_t{1} << 16);
        // The last read usually comes up short, which sets the stream's fail state although it
        // delivered bytes; gcount tells how many. A file of 100000 bytes is hashed as 65536 and
        // then 34464.
        while (in) {
          in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          if (in.gcount() > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(in.gcount()));
        }
        // The loop ends both at the end of the file and on a read error. Only the first sets eof,
        // and without this test a file read in part would be reported as a wrong signature.
        if (!in.eof()) return make_error("cannot read the update " + file.string());
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        return matches(sig, key, digest.data(), digest.size());
      });
}

}  // namespace vidlark::shell::updater
