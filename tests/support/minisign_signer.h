#pragma once
// A minisign key pair made for one test, writing signatures exactly as the minisign tool does,
// so tests can sign packages and forge every part of a signature.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace vidlark::test {

std::string base64(std::string_view bytes);

class MinisignSigner {
 public:
  explicit MinisignSigner(std::string key_id = "\x01\x23\x45\x67\x89\xab\xcd\xef");

  const std::string& key_id() const { return key_id_; }
  // The key line ("RW..."), and the base64 of the two-line key file as the manifest holds it.
  std::string pubkey_line() const;
  std::string pubkey() const;

  // A bare Ed25519 signature of `message`.
  std::string sign_raw(std::string_view message) const;
  // The .minisig text; `prehashed` signs the BLAKE2b-512 digest ("ED"), else the file ("Ed").
  std::string minisig(std::string_view file, bool prehashed = true,
                      const std::string& trusted = "timestamp:1766000000\tfile:vidlark") const;
  // The prehashed .minisig text for a file whose BLAKE2b-512 digest is given, for files too
  // large to hold.
  std::string minisig_of_digest(
      std::string_view digest,
      const std::string& trusted = "timestamp:1766000000\tfile:vidlark") const;

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::string key_id_;
};

}  // namespace vidlark::test
