// The signed-in session as the interface sees it, and the commands that
// change it: sign-in (upsert), the conditional commit of refreshed tokens,
// and the clears. There is no session store of its own: the record is
// derived from the token store on every call.
//
// The commands that take several locks take them in the order of
// util/lock_ranks.h.
// A sign-in and an involuntary clear first raise the auth session
// generation, so every authority or scope captured before them is stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/traits.h"
#include "platform/app.h"
#include "session/backend_client.h"
#include "session/token_store.h"
#include "util/result.h"

namespace tovemar::session {

inline constexpr std::string_view kAuthSessionWriteFailed = "Auth session write failed";
inline constexpr std::string_view kSingletonSessionId = "singleton";

// userId, accessToken, refreshToken and expiresAt are written as null when
// absent; apiBaseUrl, nativeHttpAuthority and retiredRefreshDigest are left
// out.
struct AuthSessionRecord {
  std::string id{kSingletonSessionId};
  std::optional<std::string> user_id;  // as stored, not trimmed
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> api_base_url;
  std::optional<std::int64_t> expires_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<BackendHttpAuthority> native_http_authority;
  std::optional<std::string> retired_refresh_digest;
  friend bool operator==(const AuthSessionRecord&, const AuthSessionRecord&) = default;
};
TOVEMAR_RECORD(AuthSessionRecord, field("id", &AuthSessionRecord::id), field("userId", &AuthSessionRecord::user_id),
               field("accessToken", &AuthSessionRecord::access_token),
               field("refreshToken", &AuthSessionRecord::refresh_token),
               field("apiBaseUrl", &AuthSessionRecord::api_base_url).omit_empty(),
               field("expiresAt", &AuthSessionRecord::expires_at),
               field("createdAt", &AuthSessionRecord::created_at),
               field("updatedAt", &AuthSessionRecord::updated_at),
               field("nativeHttpAuthority", &AuthSessionRecord::native_http_authority).omit_empty(),
               field("retiredRefreshDigest", &AuthSessionRecord::retired_refresh_digest).omit_empty())
TOVEMAR_RECORD_DECLARE(AuthSessionRecord)

// The argument `input` of auth_session_upsert.
struct AuthSessionUpsertInput {
  std::optional<std::string> user_id;
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
};
TOVEMAR_RECORD(AuthSessionUpsertInput, field("userId", &AuthSessionUpsertInput::user_id),
               field("accessToken", &AuthSessionUpsertInput::access_token),
               field("refreshToken", &AuthSessionUpsertInput::refresh_token),
               field("expiresAt", &AuthSessionUpsertInput::expires_at))
TOVEMAR_RECORD_DECLARE(AuthSessionUpsertInput)

// The argument `input` of auth_session_refresh_commit.
struct AuthSessionRefreshCommitInput {
  std::optional<std::string> expected_user_id;
  std::string expected_refresh_token;
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
};
TOVEMAR_RECORD(AuthSessionRefreshCommitInput,
               field("expectedUserId", &AuthSessionRefreshCommitInput::expected_user_id),
               field("expectedRefreshToken", &AuthSessionRefreshCommitInput::expected_refresh_token),
               field("accessToken", &AuthSessionRefreshCommitInput::access_token),
               field("refreshToken", &AuthSessionRefreshCommitInput::refresh_token),
               field("expiresAt", &AuthSessionRefreshCommitInput::expires_at))
TOVEMAR_RECORD_DECLARE(AuthSessionRefreshCommitInput)

// The argument `expected` of the two if-current clears.
struct AuthSessionExpectation {
  std::optional<std::string> user_id;
  std::string refresh_token;
};
TOVEMAR_RECORD(AuthSessionExpectation, field("userId", &AuthSessionExpectation::user_id),
               field("refreshToken", &AuthSessionExpectation::refresh_token))
TOVEMAR_RECORD_DECLARE(AuthSessionExpectation)

// retiredRefreshDigest: the removed session's digest, present only when its
// owner's drafts were retired during the call.
struct AuthSessionClearResult {
  bool cleared = false;
  std::optional<std::string> retired_refresh_digest;
  friend bool operator==(const AuthSessionClearResult&, const AuthSessionClearResult&) = default;
};
TOVEMAR_RECORD(AuthSessionClearResult, field("cleared", &AuthSessionClearResult::cleared),
               field("retiredRefreshDigest", &AuthSessionClearResult::retired_refresh_digest).omit_empty())
TOVEMAR_RECORD_DECLARE(AuthSessionClearResult)

// The record of a stored session, without authority or retired digest.
AuthSessionRecord session_record_from_tokens(TokenStoreRecord record);

// The stored session (none when hidden or absent) with the authority under
// which native backend requests for it are accepted, when one can be
// captured and is still current; any failure there only drops the
// authority. Reads the generation first and checks it last, so the record
// never carries an authority older than the latest session change.
Result<std::optional<AuthSessionRecord>> auth_session_get(state::AppRuntimeState& runtime, db::DatabaseState& state);

// Sign-in: raises the generation, makes the user's database active (retiring
// first the same user's stored session when its digest is forced or its
// clear was interrupted), saves the session with the default backend
// address, and answers the record as auth_session_get reads it.
Result<AuthSessionRecord> auth_session_upsert(const platform::AppHandle& app, state::AppRuntimeState& runtime,
                                              db::DatabaseState& state, const AuthSessionUpsertInput& input,
                                              const std::optional<std::vector<std::string>>& forced_retirement_digests);

// Stores refreshed tokens only while the expected session is still the stored
// one; none otherwise, nothing written.
Result<std::optional<AuthSessionRecord>> auth_session_refresh_commit(db::DatabaseState& state,
                                                                     const AuthSessionRefreshCommitInput& input);

// Removes the stored session: any session without an expectation, only the
// expected one with it. An involuntary clear retires the owner's drafts; a
// voluntary sign-out of a healthy session keeps them.
Result<AuthSessionClearResult> auth_session_clear(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                  const std::optional<AuthSessionExpectation>& expected,
                                                  bool voluntary);

}  // namespace tovemar::session
