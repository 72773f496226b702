// The interface's view of the connected accounts: the Google account and the
// accounts of one kind, and the check that a Google OAuth client id is
// available when there is no account yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/communications/provider_accounts.h"
#include "db/database_state.h"
#include "util/result.h"

namespace tovemar::communications {

// The client id trimmed, unless blank or a placeholder ("dummy",
// "changeme", "replace_me", "placeholder", "your-client-id",
// "your_google_client_id", in any ASCII case).
std::optional<std::string> normalize_google_client_id(std::string_view value);

// TOVEMAR_GOOGLE_COMMUNICATIONS_CLIENT_ID, else GOOGLE_CLIENT_ID (each only
// when valid UTF-8); a value taken and refused falls back to the built-in id,
// never to the second variable.
std::optional<std::string> google_client_id(std::string_view built_in);
// The id the application was built with (a public identifier).
std::string_view built_in_google_client_id();

// Signed out: null. Otherwise the most recently updated Google account, or
// null when there is none and a client id is available
// ("communications.account.providerUnavailable" when none is).
Result<std::optional<ConnectedProviderAccountRecord>> communications_account_get(db::DatabaseState& state);

// Signed out: []. Otherwise the accounts of that kind, as sent.
Result<std::vector<ConnectedProviderAccountRecord>> communications_accounts_get(db::DatabaseState& state,
                                                                                const std::string& kind);

}  // namespace tovemar::communications
