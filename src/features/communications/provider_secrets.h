// Legacy provider account secrets: the OAuth token sets an earlier local
// desktop sign-in left in provider_account_secrets, protected for the user.
// Nothing writes the table any more; reading it tells whether an account
// still holds such credentials and which scopes they grant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kProviderSecretsTable = "provider_account_secrets";

// The token values are secrets: never logged, returned or stored elsewhere.
struct ProviderAccountSecretPayload {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  std::optional<std::string> id_token;
};
TOVEMAR_RECORD(ProviderAccountSecretPayload, field("access_token", &ProviderAccountSecretPayload::access_token),
               field("refresh_token", &ProviderAccountSecretPayload::refresh_token),
               field("expires_at", &ProviderAccountSecretPayload::expires_at),
               field("scope", &ProviderAccountSecretPayload::scope),
               field("token_type", &ProviderAccountSecretPayload::token_type),
               field("id_token", &ProviderAccountSecretPayload::id_token))
TOVEMAR_RECORD_DECLARE(ProviderAccountSecretPayload)

// Reads the payload text in one pass (repeated keys refused, position in
// every message).
Result<ProviderAccountSecretPayload> provider_account_secret_from_json_map(std::string_view text);

// The payload stored for the local account id, unprotected with the user's
// key; none when there is no row. Failures: "communications.account.
// providerUnavailable:" and the database's or reader's text, or the
// unprotect error ("DPAPI decryption failed: ...") unchanged.
Result<std::optional<ProviderAccountSecretPayload>> read_provider_account_secret(db::Connection& conn,
                                                                                 std::string_view account_id);

// The lookup statement prepared once, for a caller that reads the payload
// of several accounts (the account listing reads one per account); its
// failure is the preparing text of the read above.
Result<db::Statement> prepare_provider_account_secret_lookup(db::Connection& conn);
// The read above on that statement, which it resets when done.
Result<std::optional<ProviderAccountSecretPayload>> read_provider_account_secret(db::Statement& lookup,
                                                                                 std::string_view account_id);

}  // namespace tovemar::communications
