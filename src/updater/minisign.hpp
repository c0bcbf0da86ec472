#pragma once

// minisign keys and signatures, checked with libsodium. Both arrive as base64 of the
// file's text (the "pubkey" setting and the manifest's `signature`):
//   public key file: a comment line, then base64 of "Ed" + key id (8) + Ed25519 key (32)
//   signature file:  "untrusted comment: ...", base64 of algorithm (2) + key id (8) +
//                    signature (64), "trusted comment: ...", base64 of the global
//                    signature (64) over the signature followed by the trusted comment.
// Only the prehashed form ("ED": the signature is over BLAKE2b-512 of the file,
// minisign's default) is accepted; the legacy form over the whole file is refused.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/outcome.hpp"

namespace qv::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Outcome<PublicKey> parse_public_key(std::string_view base64_of_file);

// Reads the signature and checks that it is of the prehashed form and of `key`.
Outcome<Signature> parse_signature(std::string_view base64_of_file, const PublicKey& key);

// The value of `name` in a trusted comment of tab-separated "name:value" fields
// ("timestamp:1765843200\tfile:x\tversion:4.185.0\thashed"), or nothing. The comment
// is only to be believed once PrehashedVerifier::finish has checked it.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

// BLAKE2b-512 of a file fed in pieces as it arrives, then the two signature checks.
class PrehashedVerifier {
 public:
  PrehashedVerifier();
  void update(const void* data, std::size_t size) noexcept;
  // Nothing when the signature and the global signature both hold for the bytes fed.
  // Call once.
  std::optional<Failure> finish(const PublicKey& key, const Signature& signature) noexcept;

 private:
  crypto_generichash_state state_;
};

}  // namespace qv::updater
