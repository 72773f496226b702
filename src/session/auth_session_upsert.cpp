// Sign-in: auth_session_upsert.
#include "session/auth_session.h"

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "db_setup/database_selection.h"
#include "session/draft_retirement.h"
#include "session/session_save.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "workspace_access/default_workspace.h"
#include "workspace_access/scope.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::session {

namespace {

// When the stored session is this user's and its digest is forced, or it is
// the session whose clear was interrupted, removes it and retires its
// owner's drafts before the new session is stored. Result: the retired
// digest, if a session was retired.
Result<std::optional<std::string>> retire_replaced_session(db::DatabaseState& state, const std::string& user,
                                                           const std::vector<std::string>& forced,
                                                           const DraftRetirementJournal& journal) {
  using Digest = std::optional<std::string>;
  const std::filesystem::path& dir = state.app_data_dir;
  auto guard = state.token_store->lock();
  if (!guard) return fail(std::string(kTokenStoreLockPoisoned));
  auto& marker = **guard;
  // With nothing forced and no interrupted clear there is nothing to retire, so the token file is
  // not even read.
  if (forced.empty() && !marker) return Digest();

  auto parts = split_token_store(TRY(read_token_store(dir)));
  // A record without a user also differs from user and ends here, which is what the dereference on
  // the next line relies on.
  if (!parts.record || parts.record->user_id != user) return Digest();
  const TokenSessionIdentity identity = *token_session_identity(*parts.record);
  // An empty marker never equals an identity, so then only the forced list decides. With forced
  // holding "d1" and a stored digest "d1" the retirement goes on; with a stored digest "d2" the
  // session is left alone.
  if (marker != identity && !owner_list_contains(forced, identity.refresh_digest)) return Digest();

  // The marker is set before the store is cleared and reset only after that succeeds. If the clear
  // fails it keeps naming this session, and the next sign-in of the same user comes through here
  // without a forced digest.
  marker = identity;
  if (!owner_list_contains(parts.owners, identity.owner_id)) parts.owners.push_back(identity.owner_id);
  TRY(clear_token_store(dir, parts.owners, journal));
  marker.reset();
  // Stricter than sign-out: a failure here, or the user still being listed among the owners, stops
  // the sign-in before any new token is stored.
  const auto metadata = TRY(persist_draft_retirement_metadata(dir, journal));
  if (owner_list_contains(metadata.owners, user)) return fail(std::string(kMailDraftRetirementPending));
  TRY(journal_complete_retirement(journal, dir, user, std::nullopt));
  return Digest(identity.refresh_digest);
}

}  // namespace

// Stores a new session in a fixed order: outdate the old authorities, retire a replaced session,
// open and select the user's database, save the tokens, then read the result back through
// auth_session_get. Lifecycle and auth commit stay locked from the retirement to the save, so code
// taking those guards does not see the new database with the old tokens. Input without a user
// skips the retirement and the switch, and uses the active database.
Result<AuthSessionRecord> auth_session_upsert(const platform::AppHandle& app, state::AppRuntimeState& runtime,
                                              db::DatabaseState& state, const AuthSessionUpsertInput& input,
                                              const std::optional<std::vector<std::string>>& forced_retirement_digests) {
  const auto journal = draft_retirement_journal();
  const std::filesystem::path& dir = state.app_data_dir;
  // First, and kept when a later step fails.
  workspace_access::bump_auth_session_generation(runtime);
  TRY_VOID(db::clear_provider_token_cache(state));
  std::optional<std::string> user = text::normalize_optional_text(input.user_id);
  std::optional<std::string> retired_digest;
  {
    auto lifecycle_guard = state.lifecycle->lock();
    if (!lifecycle_guard) return fail(db::database_file_lifecycle_lock_error(std::move(lifecycle_guard).error()));
    auto& lifecycle = **lifecycle_guard;
    auto auth_guard = runtime.auth_commit_guard.lock();
    if (!auth_guard) return fail(std::string(db_setup::kMailScopeChanged));

    db::Connection conn;
    if (!user) {
      // Tokens of the stored user: no switch, no retirement.
      conn = TRY(db::open_active_database(state));
    } else {
      user = TRY(workspace_access::normalize_scope_user_id(*user));
      retired_digest = TRY(retire_replaced_session(state, *user, forced_retirement_digests.value_or(
                                                                         std::vector<std::string>()),
                                                   journal));
      // Read after the retirement, so a session just retired no longer counts as the previous
      // owner.
      const auto previous = TRY(auth_load_tokens(state));
      const std::optional<std::string> previous_owner = previous ? previous->user_id : std::nullopt;
      const auto opened = TRY(db_setup::open_user_database_checked(dir, *user, lifecycle));
      if (opened.quarantine_path) db_setup::emit_database_recovery_event(*app, *opened.quarantine_path);
      // Comes before the selection below: if finishing the retirement or opening the connection
      // fails, the call returns without having selected the new database.
      TRY(journal_complete_retirement(journal, dir, *user, previous_owner));
      conn = TRY(db::open_database_connection(opened.database_path));
      TRY(db_setup::select_active_database(state, lifecycle, user, opened.database_path));
    }

    const auto settings = db::read_sync_settings(conn);
    TokenStoreUpsertInput save;
    save.access_token = input.access_token;
    save.refresh_token = input.refresh_token;
    save.api_base_url = default_backend_base_url();
    // A database without sync settings yet gets the default workspace.
    save.active_workspace_id =
        settings ? settings->active_workspace_id : std::string(workspace_access::kDefaultWorkspaceId);
    save.user_id = user;
    save.expires_at = input.expires_at;
    TRY(save_session_tokens(state, conn, save, journal));
  }

  // The guards above must be gone by now, because auth_session_get takes the lifecycle and auth
  // commit locks itself.
  auto record = TRY(auth_session_get(runtime, state));
  if (!record) return fail(std::string(kAuthSessionWriteFailed));
  record->retired_refresh_digest = std::move(retired_digest);
  return std::move(*record);
}

}  // namespace tovemar::session
