// Database selection, the checked opening of a user's file and the switch
// commands.
#include "db_setup/database_selection.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_files.h"
#include "db_setup/database_open.h"
#include "db_setup/schema.h"
#include "db_setup/switch_services.h"
#include "features/transcription/store/cleanup_journal.h"
#include "util/files.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::db_setup {

Result<bool> select_active_database(db::DatabaseState& state, db::DatabaseFileLifecycle& lifecycle,
                                    const std::optional<std::string>& account, const std::filesystem::path& path) {
  auto active = state.active_path->lock();
  if (!active) return fail(std::string(db::kActivePathPoisoned));
  // The same file under another account still counts as a switch. This test comes before the epoch
  // check, so selecting what is already active succeeds even when the epoch is exhausted.
  if (files::same_path(**active, path) && lifecycle.bound_account_user_id == account) return false;
  if (lifecycle.selection_epoch == db::DatabaseFileLifecycle::kMax) return fail(std::string(kSelectionEpochExhausted));
  // Both locks are held before the first write, so a poisoned one leaves path, account and epoch
  // as they were. The order is active path first, then maintenance, both inside the caller's
  // lifecycle lock.
  auto maintenance = state.maintenance->lock();
  if (!maintenance) return fail(std::string(db::kMaintenancePoisoned));
  **active = path;
  lifecycle.bound_account_user_id = account;
  // Moves only on a real change: going from the local file to a user at epoch 7 gives 8, and
  // asking for that user again returns false with 8 unchanged.
  ++lifecycle.selection_epoch;
  (*maintenance)->prepared_path.reset();
  return true;
}

Result<CheckedUserDatabase> open_user_database_checked(const std::filesystem::path& app_data_dir,
                                                       std::string_view user_id, db::DatabaseFileLifecycle& lifecycle) {
  const std::string name = TRY(db::user_database_file_name(user_id));
  const std::filesystem::path path = app_data_dir / name;

  // A deleted account always starts over from an empty file.
  if (files::metadata_readable(app_data_dir / kPendingAccountPurgesDir / name)) {
    lifecycle.bump_file_generation(path);
    // A single attempt: the retrying purge takes the lifecycle lock itself, which the caller
    // already holds. Failing here keeps the deleted account's old data from being opened.
    if (!db::remove_database_files(path)) return fail(std::string(kDeletedAccountCleanupPending));
  }

  // The schema step also prepares the file and rewrites its legacy section
  // ids; the account's catalogue seed runs inside the step's transaction, so
  // a new user's file costs one connection and one commit.
  const auto seed = database_switch_services().seed_workspace_catalog_for_account;
  // No sample content goes into a user's file, unlike the local one. The lambda captures by
  // reference, which holds because the seed function and the id outlive this call.
  auto quarantine = TRY(migrate_schema_or_quarantine(
      path, false, lifecycle, [&](db::Connection& conn) { return seed(conn, std::string(user_id)); }));
  return CheckedUserDatabase{path, std::move(quarantine)};
}

void emit_database_recovery_event(platform::App& app, const std::filesystem::path& quarantine_path) {
  nlohmann::json payload = nlohmann::json::object();
  payload["backupPath"] = quarantine_path.string();
  if (auto sent = app.emit(std::string(kDatabaseRecoveryEvent), json::Value(std::move(payload))); !sent) {
    std::fprintf(stderr, "[tovemar] Failed to emit database recovery event: %s\n", sent.error().c_str());
    std::fflush(stderr);
  }
}

// Locks are taken in the order lifecycle, auth commit guard, then those inside
// select_active_database. Selection is the last step that can fail within the block, so an earlier
// failure leaves the previous database active, even if the user's file has already been migrated.
Result<OkResult> db_use_user(const platform::AppHandle& app, state::AppRuntimeState& runtime, db::DatabaseState& state,
                             std::string_view user_id) {
  {
    auto lifecycle_guard = state.lifecycle->lock();
    if (!lifecycle_guard) return fail(db::database_file_lifecycle_lock_error(std::move(lifecycle_guard).error()));
    auto& lifecycle = **lifecycle_guard;
    const std::string user = TRY(workspace_access::normalize_scope_user_id(user_id));
    // Held to the end of the block, so it covers reading the stored session's user, opening the
    // file and selecting it.
    auto auth_guard = runtime.auth_commit_guard.lock();
    if (!auth_guard) return fail(std::string(kMailScopeChanged));

    const auto services = database_switch_services();
    // Read before the user's file is opened, so a failure here leaves that file untouched.
    const auto stored_user = TRY(services.stored_session_user_id(state));
    const auto opened = TRY(open_user_database_checked(state.app_data_dir, user, lifecycle));
    // Sent as soon as the file has been moved aside, so the windows learn of it even if a later
    // step makes the switch fail.
    if (opened.quarantine_path) emit_database_recovery_event(*app, *opened.quarantine_path);
    TRY(services.complete_draft_retirement(state.app_data_dir, user, stored_user));
    // The clean-up works on the active database, so it has to follow the selection, and it is
    // skipped when the selection changed nothing.
    if (TRY(select_active_database(state, lifecycle, user, opened.database_path))) {
      transcription::clean_replacements_of_active_database(state);
    }
  }
  // Runs after both guards are released, and also when the same user was already active. An error
  // here is returned although the switch itself stands.
  TRY_VOID(db::clear_provider_token_cache(state));
  return OkResult{};
}

Result<OkResult> db_use_local(const platform::AppHandle& app, db::DatabaseState& state) {
  {
    auto lifecycle_guard = state.lifecycle->lock();
    if (!lifecycle_guard) return fail(db::database_file_lifecycle_lock_error(std::move(lifecycle_guard).error()));
    auto& lifecycle = **lifecycle_guard;
    const std::filesystem::path path = state.app_data_dir / db::kLocalDatabaseFileName;
    // The schema step runs even if the local file is already active. If that file proves malformed
    // at epoch 5, the quarantine raises the epoch to 6, and the selection below then finds the
    // same path and leaves it at 6.
    const auto quarantine = TRY(migrate_schema_or_quarantine(path, true, lifecycle));
    if (quarantine) emit_database_recovery_event(*app, *quarantine);
    // An empty account unbinds the previous user, so leaving a user's file for the local one
    // changes both path and account in one epoch step.
    if (TRY(select_active_database(state, lifecycle, std::nullopt, path))) {
      transcription::clean_replacements_of_active_database(state);
    }
  }
  TRY_VOID(db::clear_provider_token_cache(state));
  return OkResult{};
}

Result<RecoveryCheckResult> db_check_recovery(db::DatabaseState& state) {
  auto guard = state.recovery->lock();
  if (!guard) return fail(std::string(db::kRecoveryPoisoned));
  RecoveryCheckResult out;
  // The exchange empties the stored path while the lock is held, so two callers cannot both
  // receive it; the later one gets an empty backup_path, as does a caller when nothing was
  // quarantined.
  if (auto taken = std::exchange((*guard)->backup_path, std::nullopt)) out.backup_path = taken->string();
  return out;
}

// Compiled here once for every file that reads or writes it.
TOVEMAR_RECORD_DEFINE(RecoveryCheckResult)

}  // namespace tovemar::db_setup
