// Protection of small secrets for the current user: the stand-in for the
// platform's user-bound data protection. Data is sealed with
// XChaCha20-Poly1305 under a random key of the user, kept in a file only the
// user can read; unsealing fails for altered data and for data sealed under
// another key (another user or machine).
//
// Blob: "TVDP", a version byte (1), a 24-byte nonce, then the ciphertext with
// its 16-byte tag; the first five bytes are bound as associated data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tovemar::session {

inline constexpr std::string_view kProtectFailed = "DPAPI encryption failed: ";
inline constexpr std::string_view kUnprotectFailed = "DPAPI decryption failed: ";

// The key lives in `key_dir` (created 0700) as "user.key" (0600), created on
// the first protect, atomically: a complete file appears or none does.
class DataProtector {
 public:
  explicit DataProtector(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

  Result<std::string> protect(std::string_view plain) const;
  // Never creates a key: without one nothing can have been protected.
  Result<std::string> unprotect(std::string_view blob) const;

  std::filesystem::path key_file() const { return key_dir_ / "user.key"; }

 private:
  std::filesystem::path key_dir_;
};

// The key folder of the current user: "data-protection" in the local
// application data folder.
Result<std::filesystem::path> user_protection_key_dir();

// With the current user's key. Failures: "DPAPI encryption failed: " or
// "DPAPI decryption failed: " and a description.
Result<std::string> dpapi_protect(std::string_view plain);
Result<std::string> dpapi_unprotect(std::string_view blob);

}  // namespace tovemar::session
