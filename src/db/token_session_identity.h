// The identity of a stored session: its owner and the digest of its refresh
// token. The token store lock guards one such value, the session whose
// clearing is under way.
#pragma once

#include <string>

namespace tovemar::db {

struct TokenSessionIdentity {
  std::string owner_id;
  // Lower-case hexadecimal SHA-256 of the refresh token, 64 characters.
  std::string refresh_digest;
  friend bool operator==(const TokenSessionIdentity&, const TokenSessionIdentity&) = default;
};

}  // namespace tovemar::db
