// The session save.
#include "session/session_save.h"

#include "db/active_workspace.h"
#include "session/backend_client.h"
#include "session/device_identity.h"
#include "session/draft_retirement.h"
#include "util/time.h"
#include "workspace_access/default_workspace.h"

namespace tovemar::session {

namespace {

// Merges a caller's tokens with the stored record and writes the result under the token store
// lock. save_session_tokens has finish_interrupted_clear drop a half-cleared session, reads the
// record and owners that remain, and picks each field from input, record or default. Draft
// retirements are settled before the write and again after it.
template <class T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

// Removes the session whose clear was interrupted, if it is still the stored
// one; the marker goes only once the file no longer holds it.
Status finish_interrupted_clear(const std::filesystem::path& dir, std::optional<TokenSessionIdentity>& marker,
                                const DraftRetirementJournal& journal) {
  if (!marker) return {};
  auto parts = split_token_store(TRY(read_token_store(dir)));
  // A record without a user id has no identity and so never equals the marker. The same user with
  // a newer refresh token differs too, as the identity includes the token's digest; that session
  // stays.
  if (!parts.record || token_session_identity(*parts.record) != marker) return {};
  // Listed before the record goes, so the file still names whose drafts await retirement.
  if (!owner_list_contains(parts.owners, marker->owner_id)) parts.owners.push_back(marker->owner_id);
  TRY(clear_token_store(dir, parts.owners, journal));
  // Reached only when the clear succeeded; after a failure the marker stays set and the next save
  // tries again.
  marker.reset();
  return {};
}

}  // namespace

Result<TokenStoreRecord> save_session_tokens(db::DatabaseState& state, db::Connection& conn,
                                             const TokenStoreUpsertInput& input,
                                             const DraftRetirementJournal& journal) {
  const std::filesystem::path& dir = state.app_data_dir;
  auto guard = state.token_store->lock();
  if (!guard) return fail(std::string(kTokenStoreLockPoisoned));
  // Must come before the record is read below, or the merge could copy the user, workspace and
  // device id of a session being cleared.
  TRY_VOID(finish_interrupted_clear(dir, **guard, journal));

  auto metadata = TRY(persist_draft_retirement_metadata(dir, journal));
  const std::optional<TokenStoreRecord>& stored = metadata.record;
  std::vector<std::string>& owners = metadata.owners;

  const auto settings = db::read_sync_settings(conn);
  const std::string workspace =
      settings ? settings->active_workspace_id : std::string(workspace_access::kDefaultWorkspaceId);
  const std::int64_t now = time::now_millis();
  const std::string device_id = TRY(sync_get_or_create_device_id(conn));

  TokenStoreRecord merged;
  merged.access_token = input.access_token;
  merged.refresh_token = input.refresh_token;
  merged.device_id = input.device_id ? *input.device_id : stored ? stored->device_id : device_id;
  merged.api_base_url = input.api_base_url ? input.api_base_url
                        : stored && stored->api_base_url ? stored->api_base_url
                                                         : std::optional<std::string>(default_backend_base_url());
  merged.active_workspace_id = input.active_workspace_id ? input.active_workspace_id
                               : stored && stored->active_workspace_id ? stored->active_workspace_id
                                                                       : std::optional<std::string>(workspace);
  // An input without a user id keeps the stored one: stored "a" with no input stays "a", while
  // input "b" gives "b" and queues "a" below.
  merged.user_id = first_of(input.user_id, stored ? stored->user_id : std::nullopt);
  merged.expires_at = first_of(input.expires_at, stored ? stored->expires_at : std::nullopt);
  merged.created_at = stored ? stored->created_at : now;
  merged.updated_at = now;

  const std::optional<std::string> previous_user = stored ? stored->user_id : std::nullopt;
  if (merged.user_id) {
    if (owner_list_contains(owners, *merged.user_id)) return fail(std::string(kMailDraftRetirementPending));
    TRY(journal_complete_retirement(journal, dir, *merged.user_id, previous_user));
  }
  if (previous_user && merged.user_id != previous_user) {
    owners.push_back(*previous_user);
    if (owners.size() > 1) sort_owner_list(owners);
  }
  TRY_VOID(write_token_store(dir, merged, owners));
  // The previous user, just queued, is purged or journalled at once.
  if (!owners.empty() && !persist_draft_retirement_metadata(dir, journal)) {
    // The session is already written, so this failure is only printed and the save still succeeds.
    print_diagnostic(kScopedDraftCleanupRetried);
  }
  return merged;
}

}  // namespace tovemar::session
