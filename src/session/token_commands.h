// The stored session as the rest of the system reads and updates it: the
// shared reader (also the command auth_load_tokens), the current user, the
// two record updates of the sync code, and the command auth_save_tokens.
//
// Each routine holds the token store lock of DatabaseState for its one
// load, change and write, and never across anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "session/token_store.h"
#include "util/result.h"

namespace tovemar::session {

// The argument `input` of auth_save_tokens; texts are stored as given.
struct TokenStoreUpsertInput {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> device_id;
  std::optional<std::string> api_base_url;
  std::optional<std::string> active_workspace_id;
  std::optional<std::string> user_id;
  std::optional<std::int64_t> expires_at;
};
TOVEMAR_RECORD(TokenStoreUpsertInput, field("accessToken", &TokenStoreUpsertInput::access_token),
               field("refreshToken", &TokenStoreUpsertInput::refresh_token),
               field("deviceId", &TokenStoreUpsertInput::device_id),
               field("apiBaseUrl", &TokenStoreUpsertInput::api_base_url),
               field("activeWorkspaceId", &TokenStoreUpsertInput::active_workspace_id),
               field("userId", &TokenStoreUpsertInput::user_id),
               field("expiresAt", &TokenStoreUpsertInput::expires_at))
TOVEMAR_RECORD_DECLARE(TokenStoreUpsertInput)

// The visible stored session (none: no file, or a session being cleared or
// retired). Poisoned lock: "Token store lock poisoned".
Result<std::optional<TokenStoreRecord>> auth_load_tokens(db::DatabaseState& state);

// The trimmed user id of the stored session; "local" when there is none, it
// is blank, or the store cannot be read.
std::string current_user_id(db::DatabaseState& state);

// Sets the base address and the active workspace (none clears it) of the
// stored session. None when there is no session; nothing is written then.
Result<std::optional<TokenStoreRecord>> token_store_set_active_workspace(
    db::DatabaseState& state, std::string_view api_base_url, const std::optional<std::string>& active_workspace_id);

// Sets the device id of the stored session when it is still the expected
// one (token_record_matches_user); none otherwise, nothing written.
Result<std::optional<TokenStoreRecord>> token_store_update_for_user(db::DatabaseState& state,
                                                                    const std::optional<std::string>& expected_user_id,
                                                                    std::string_view expected_refresh_token,
                                                                    std::string_view device_id);

// Empties the provider token cache, then stores the tokens through
// save_session_tokens on the active database.
Result<OkResult> auth_save_tokens(db::DatabaseState& state, const TokenStoreUpsertInput& input);

}  // namespace tovemar::session
