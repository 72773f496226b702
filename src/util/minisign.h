// The minisign signature format on libsodium: public keys, signature files
// and their verification (Ed25519 over the BLAKE2b-512 digest of the bytes,
// the key identifier, and the global signature over the signature and its
// trusted comment). Signatures of the legacy form, over the raw bytes, are
// refused: a signer that still makes them is not one we accept.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tovemar::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED": the signature covers the BLAKE2b-512 digest; "Ed": the raw bytes.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The base64 text of a key (56 characters), or a key file whose last
// non-empty line is that text.
Result<PublicKey> decode_public_key(std::string_view text);
// A signature file: untrusted comment line, signature line, trusted comment
// line, global signature line.
Result<Signature> decode_signature(std::string_view text);
// Checks the signature of `message` with the key.
Status verify(const PublicKey& key, const Signature& signature, std::string_view message);
// The same for a message whose BLAKE2b-512 digest the caller computed while
// streaming it.
Status verify_digest(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& digest);

}  // namespace tovemar::minisign
