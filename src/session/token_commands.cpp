// The token commands and the current user.
#include "session/token_commands.h"

#include "db/active_database.h"
#include "session/draft_retirement.h"
#include "session/session_save.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::session {

namespace {

// Reads and updates the stored session for callers that hold no token store lock. Both updates
// take the lock, load the visible session through load_token_store, change a few fields and write
// the record back before the lock is released. A full save goes through save_session_tokens
// instead, which takes that lock itself.
constexpr std::string_view kLocalUser = "local";

using Loaded = std::optional<TokenStoreRecord>;

}  // namespace

Result<std::optional<TokenStoreRecord>> auth_load_tokens(db::DatabaseState& state) {
  const auto journal = draft_retirement_journal();
  auto guard = state.token_store->lock();
  if (!guard) return fail(std::string(kTokenStoreLockPoisoned));
  return load_token_store(state.app_data_dir, **guard, journal);
}

std::string current_user_id(db::DatabaseState& state) {
  const auto record = auth_load_tokens(state);
  // The first test catches a failed read, the second an empty result. A session hidden by a
  // pending clear or a retirement therefore also counts as "local".
  if (!record || !*record) return std::string(kLocalUser);
  return text::normalize_optional_text((*record)->user_id).value_or(std::string(kLocalUser));
}

Result<std::optional<TokenStoreRecord>> token_store_set_active_workspace(
    db::DatabaseState& state, std::string_view api_base_url, const std::optional<std::string>& active_workspace_id) {
  const auto journal = draft_retirement_journal();
  auto guard = state.token_store->lock();
  if (!guard) return fail(std::string(kTokenStoreLockPoisoned));
  auto record = TRY(load_token_store(state.app_data_dir, **guard, journal));
  if (!record) return Loaded();
  record->api_base_url = std::string(api_base_url);
  // Assigned even when empty, unlike in save_session_tokens, where a missing workspace keeps the
  // stored one.
  record->active_workspace_id = active_workspace_id;
  record->updated_at = time::now_millis();
  // Reads the file again to carry its retired owners over; the lock held since the load keeps
  // record and owners in step.
  TRY_VOID(save_token_record(state.app_data_dir, *record));
  return record;
}

Result<std::optional<TokenStoreRecord>> token_store_update_for_user(db::DatabaseState& state,
                                                                    const std::optional<std::string>& expected_user_id,
                                                                    std::string_view expected_refresh_token,
                                                                    std::string_view device_id) {
  const auto journal = draft_retirement_journal();
  auto guard = state.token_store->lock();
  if (!guard) return fail(std::string(kTokenStoreLockPoisoned));
  auto record = TRY(load_token_store(state.app_data_dir, **guard, journal));
  // Checked under the same lock as the write, so a session saved by another lock holder in the
  // meantime is not given this device id.
  if (!record || !token_record_matches_user(*record, expected_user_id, expected_refresh_token)) return Loaded();
  record->device_id = std::string(device_id);
  record->updated_at = time::now_millis();
  TRY_VOID(save_token_record(state.app_data_dir, *record));
  return record;
}

Result<OkResult> auth_save_tokens(db::DatabaseState& state, const TokenStoreUpsertInput& input) {
  // Runs first, so a failure here leaves the stored session untouched.
  TRY_VOID(db::clear_provider_token_cache(state));
  auto conn = TRY(db::open_active_database(state));
  TRY(save_session_tokens(state, conn, input, draft_retirement_journal()));
  return OkResult{};
}

// Compiled here once for every file that reads or writes it.
TOVEMAR_RECORD_DEFINE(TokenStoreUpsertInput)

}  // namespace tovemar::session
