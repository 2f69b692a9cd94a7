/*
 * Generates an Ed25519 key pair with libsodium and writes public keys and signature files in
 * minisign's text format. Every signature goes through one raw signing method; the callers differ
 * in whether they sign the file, its digest or a supplied digest. Each signature file carries a
 * second, global signature that ties the trusted comment to the first.
 */
#include "support/minisign_signer.h"

#include <stdexcept>

namespace vidlark::test {

std::string base64(std::string_view bytes) {
  // The encoded length includes a terminating NUL: 3 bytes need 5 here and leave 4 characters
  // after the trim.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignSigner::MinisignSigner(std::string key_id) : key_id_(std::move(key_id)) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("cannot initialise libsodium");
  crypto_sign_keypair(pk_.data(), sk_.data());
}

std::string MinisignSigner::pubkey_line() const {
  // With an 8-byte key id this is 2 + 8 + 32 = 42 bytes, encoded as 56 characters without padding.
  return base64("Ed" + key_id_ +
                std::string(reinterpret_cast<const char*>(pk_.data()), pk_.size()));
}

std::string MinisignSigner::pubkey() const {
  return base64("untrusted comment: minisign public key\n" + pubkey_line() + "\n");
}

std::string MinisignSigner::sign_raw(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk_.data());
  return sig;
}

std::string MinisignSigner::minisig(std::string_view file, bool prehashed,
                                    const std::string& trusted) const {
  std::string signature;
  if (prehashed) {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                       0);
    signature = sign_raw(std::string_view(reinterpret_cast<char*>(digest.data()), digest.size()));
  } else {
    signature = sign_raw(file);
  }
  // Covers the 64 raw signature bytes followed by the comment text, without the "trusted comment:
  // " label or newline.
  const std::string global = sign_raw(signature + trusted);
  return "untrusted comment: signature from minisign secret key\n" +
         base64(std::string(prehashed ? "ED" : "Ed") + key_id_ + signature) + "\n" +
         "trusted comment: " + trusted + "\n" + base64(global) + "\n";
}

// `digest` must be the 64 raw bytes, not hex; its length is not checked.
std::string MinisignSigner::minisig_of_digest(std::string_view digest,
                                              const std::string& trusted) const {
  const std::string signature = sign_raw(digest);
  const std::string global = sign_raw(signature + trusted);
  return "untrusted comment: signature from minisign secret key\n" +
         base64("ED" + key_id_ + signature) + "\n" + "trusted comment: " + trusted + "\n" +
         base64(global) + "\n";
}

}  // namespace vidlark::test
