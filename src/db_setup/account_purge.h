// Removing the local data of an account deleted on the backend. A marker in
// "pending-account-purges" records the deletion for good: the account's
// files are removed now, or at the latest at every later start-up and before
// the account's database is opened again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::db_setup {

inline constexpr std::string_view kAccountDeletionMarkerFailed = "account_deletion_marker_failed";

enum class AccountPurgeStatus { Purged, Deferred };
TOVEMAR_ENUM(AccountPurgeStatus, {AccountPurgeStatus::Purged, "purged"}, {AccountPurgeStatus::Deferred, "deferred"})

struct AccountPurgeResult {
  AccountPurgeStatus status = AccountPurgeStatus::Purged;
};
TOVEMAR_RECORD(AccountPurgeResult, field("status", &AccountPurgeResult::status))
TOVEMAR_RECORD_DECLARE(AccountPurgeResult)

// Writes the marker, switches to the device-local file when the account's
// file is active, then removes the files. Blocks for up to 2.3 s of waits.
Result<AccountPurgeResult> db_purge_deleted_account_data(db::DatabaseState& state, std::string_view user_id);

// Up to six removal attempts, each under the lifecycle lock; a file still
// held is waited for (100, 200, 400, 800, 800 ms) with the lock released.
// Deferred when it stays held or another error occurs.
Result<AccountPurgeStatus> purge_database_files_with_retry(db::DatabaseState& state,
                                                           const std::filesystem::path& database_path);

// The start-up scan of the markers; the error is the listing failure.
Status resume_pending_account_purges(const std::filesystem::path& app_data_dir);

// Deletes the user's main database file; for the active user a new empty
// database takes its place.
Result<OkResult> db_delete_user_data(db::DatabaseState& state, std::string_view user_id);

}  // namespace tovemar::db_setup
