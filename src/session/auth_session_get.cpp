// The auth session record, its reader and the refresh commit.
#include "session/auth_session.h"

#include "session/backend_authority.h"
#include "session/draft_retirement.h"
#include "session/token_commands.h"
#include "util/time.h"
#include "workspace_access/scope.h"

namespace tovemar::session {

// Hands out the stored session and replaces its tokens after a refresh. The reader copies the
// stored record and, when the state around it holds still, attaches the authority that later
// backend requests are checked against. It holds no guard across its steps, so it samples the
// generation first and verifies the whole authority last. The refresh commit instead compares and
// writes under one token store guard.
AuthSessionRecord session_record_from_tokens(TokenStoreRecord record) {
  AuthSessionRecord out;
  out.user_id = std::move(record.user_id);
  out.access_token = std::move(record.access_token);
  out.refresh_token = std::move(record.refresh_token);
  out.api_base_url = std::move(record.api_base_url);
  out.expires_at = record.expires_at;
  out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  return out;
}

Result<std::optional<AuthSessionRecord>> auth_session_get(state::AppRuntimeState& runtime, db::DatabaseState& state) {
  // Must be read before the tokens. If it reads 7 and a sign-in raises it to 8 meanwhile, the
  // check below sees 7 against 8 and the record goes out without an authority.
  const std::uint64_t generation = runtime.auth_session_generation.load();
  auto stored = TRY(auth_load_tokens(state));
  if (!stored) return std::optional<AuthSessionRecord>();
  AuthSessionRecord record = session_record_from_tokens(std::move(*stored));
  if (!record.user_id) return record;

  auto scope = workspace_access::workspace_access_capture_scope(runtime, state, *record.user_id);
  // From here on a failure costs only the authority: the caller still gets the tokens.
  if (!scope) return record;
  std::uint64_t mail_epoch = 0;
  {
    // Locked in a block of its own because check_backend_authority locks the lifecycle again.
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return record;
    mail_epoch = (*lifecycle)->mail_epoch;
  }
  BackendHttpAuthority authority{generation, std::move(*scope), mail_epoch};
  if (!check_backend_authority(runtime, state, authority)) return record;
  record.native_http_authority = std::move(authority);
  return record;
}

Result<std::optional<AuthSessionRecord>> auth_session_refresh_commit(db::DatabaseState& state,
                                                                     const AuthSessionRefreshCommitInput& input) {
  const auto journal = draft_retirement_journal();
  TokenStoreRecord written;
  {
    auto guard = state.token_store->lock();
    if (!guard) return fail(std::string(kTokenStoreLockPoisoned));
    auto record = TRY(load_token_store(state.app_data_dir, **guard, journal));
    // An empty result means the session changed while the refresh was under way. Nothing is
    // written then, and the new tokens are dropped rather than stored over another session.
    if (!record || !token_record_matches_user(*record, input.expected_user_id, input.expected_refresh_token)) {
      return std::optional<AuthSessionRecord>();
    }
    // User, base address and creation time stay those of the stored record.
    record->access_token = input.access_token;
    record->refresh_token = input.refresh_token;
    record->expires_at = input.expires_at;
    record->updated_at = time::now_millis();
    TRY_VOID(save_token_record(state.app_data_dir, *record));
    written = std::move(*record);
  }
  // Done after the guard is released. A failure is returned even though the new tokens are already
  // stored.
  TRY_VOID(db::clear_provider_token_cache(state));
  return session_record_from_tokens(std::move(written));
}

// The records of this area, compiled here once for every file that reads or
// writes them.
TOVEMAR_RECORD_DEFINE(AuthSessionRecord)
TOVEMAR_RECORD_DEFINE(AuthSessionUpsertInput)
TOVEMAR_RECORD_DEFINE(AuthSessionRefreshCommitInput)
TOVEMAR_RECORD_DEFINE(AuthSessionExpectation)
TOVEMAR_RECORD_DEFINE(AuthSessionClearResult)

}  // namespace tovemar::session
