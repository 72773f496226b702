/*
 * Hashes the exact bytes of a body with libsodium, so even a changed space gives another source;
 * the encoded buffer includes the closing NUL that appending it needs.
 */
#include "support/csp_hash.h"

#include <sodium.h>

namespace tovemar::testing {

std::string csp_hash_source(std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

}  // namespace tovemar::testing
