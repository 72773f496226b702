// Sign-out and the other clears: auth_session_clear.
#include "session/auth_session.h"

#include "db_setup/database_selection.h"
#include "session/draft_retirement.h"
#include "workspace_access/scope.h"

namespace tovemar::session {

namespace {

// Removes the stored session and, depending on the call, retires the mail drafts of its owners.
// The call first checks whether the caller's expectation still names the stored session, then
// picks a path: do nothing, drop the tokens alone, or clear the store and retire the drafts. All
// token store and journal work happens under the lifecycle, auth commit and token store guards,
// taken in that order. The provider token cache is cleared once they are released.
enum class ClearPath { NotCurrent, KeepDrafts, Full };

}  // namespace

Result<AuthSessionClearResult> auth_session_clear(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                  const std::optional<AuthSessionExpectation>& expected,
                                                  bool voluntary) {
  const auto journal = draft_retirement_journal();
  const std::filesystem::path& dir = state.app_data_dir;
  // First, before any lock, whatever the outcome.
  if (!voluntary) workspace_access::bump_auth_session_generation(runtime);

  std::optional<TokenSessionIdentity> identity;
  std::vector<std::string> retired_now;
  {
    auto lifecycle_guard = state.lifecycle->lock();
    if (!lifecycle_guard) return fail(std::string(db_setup::kMailScopeChanged));
    auto auth_guard = runtime.auth_commit_guard.lock();
    if (!auth_guard) return fail(std::string(db_setup::kMailScopeChanged));
    auto token_guard = state.token_store->lock();
    if (!token_guard) return fail(std::string(kTokenStoreLockPoisoned));
    auto& marker = **token_guard;

    auto contents = read_token_store(dir);
    if (!contents) {
      // The session cannot be removed: at least its token is journalled as
      // retired, so that its drafts go when the journal is worked off.
      if (!voluntary && expected && expected->user_id) {
        // A failure to write the journal entry is returned in place of the read error below.
        TRY_VOID(journal_retire_refresh_token(journal, dir, *expected->user_id, expected->refresh_token));
      }
      return fail(std::move(contents).error());
    }
    auto parts = split_token_store(*contents);
    std::vector<std::string>& owners = parts.owners;

    // Without an expectation the path stays Full. An expectation that no longer matches the record
    // changes nothing in the store, so a late sign-out for an old session cannot remove a newer
    // one.
    ClearPath path = ClearPath::Full;
    if (expected) {
      if (!parts.record || !token_record_matches_user(*parts.record, expected->user_id, expected->refresh_token)) {
        path = ClearPath::NotCurrent;
      } else if (voluntary) {
        // The guard is already held: bump the atomic directly.
        ++runtime.auth_session_generation;
        const TokenStoreRecord& record = *parts.record;
        // The order matters: the missing user is tested first because the later operands
        // dereference user_id, and the journal is asked last because its failure ends the call.
        // For a record of user "u1" with "u1" not in owners, no matching marker and no journal
        // entry, retire is false and the drafts are kept.
        const bool retire = !record.user_id || owner_list_contains(owners, *record.user_id) ||
                            (marker && marker == token_session_identity(record)) ||
                            TRY(journal_is_refresh_token_retired(journal, dir, *record.user_id, record.refresh_token));
        if (!retire) path = ClearPath::KeepDrafts;
      }
    }
    if (path == ClearPath::NotCurrent) return AuthSessionClearResult{false, std::nullopt};
    if (path == ClearPath::KeepDrafts) {
      // Only the record goes; the owner list is written back as it was read and the marker is not
      // touched.
      TRY_VOID(write_token_store(dir, std::nullopt, owners));
    } else {
      if (parts.record) identity = token_session_identity(*parts.record);
      if (identity) {
        marker = identity;
        if (!owner_list_contains(owners, identity->owner_id)) owners.push_back(identity->owner_id);
      }
      // On failure the marker stays: every reader sees no session from now on.
      retired_now = TRY(clear_token_store(dir, owners, journal));
      marker.reset();
      // The tokens are already gone here, so a failure is only printed and the sign-out still
      // succeeds. The same holds for each owner below: one failure does not stop the others.
      if (auto metadata = persist_draft_retirement_metadata(dir, journal)) {
        retired_now.insert(retired_now.end(), metadata->purged.begin(), metadata->purged.end());
      } else {
        print_diagnostic(kScopedDraftCleanupRetried);
      }
      for (const auto& owner : owners) {
        auto completed = journal_complete_retirement(journal, dir, owner, std::nullopt);
        if (!completed) {
          print_diagnostic(kScopedDraftCleanupRetried);
        } else if (*completed) {
          retired_now.push_back(owner);
        }
      }
    }
    // The guards go in reverse order: token store, auth commit, lifecycle.
  }
  // Runs for both clearing paths but not for NotCurrent. An error here is returned although the
  // session has already been removed.
  TRY_VOID(db::clear_provider_token_cache(state));

  AuthSessionClearResult result{true, std::nullopt};
  // The digest is reported only when the owner was really retired in this call. On the KeepDrafts
  // path identity is empty, so no digest is returned.
  if (identity && owner_list_contains(retired_now, identity->owner_id)) {
    result.retired_refresh_digest = identity->refresh_digest;
  }
  return result;
}

}  // namespace tovemar::session
