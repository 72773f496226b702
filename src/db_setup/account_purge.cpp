// Deleted-account purge, its start-up scan, and the deletion of a user's file.
#include "db_setup/account_purge.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "db/active_database.h"
#include "db/database_files.h"
#include "db_setup/database_open.h"
#include "db_setup/database_selection.h"
#include "util/files.h"
#include "util/os_error.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::db_setup {

namespace {

using namespace std::chrono_literals;
// The array length sets the number of retries: attempt n sleeps for entry n before the next one,
// so a new entry adds one more attempt and lengthens the time a purge can block its caller.
constexpr std::array kPurgeWaits = {100ms, 200ms, 400ms, 800ms, 800ms};

void print_line(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

// An empty file, on the disk before anything is deleted.
bool write_marker(const std::filesystem::path& marker) {
  std::error_code ec;
  std::filesystem::create_directories(marker.parent_path(), ec);
  if (ec) return false;
  // O_CREAT with O_TRUNC makes a repeated purge of the same account succeed on the marker that is
  // already there.
  files::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  const bool synced = ::fsync(fd.get()) == 0;
  // The close is the left operand so that it runs even when the sync failed; both must succeed for
  // the marker to count as written.
  return fd.close() && synced;
}

}  // namespace

Result<AccountPurgeResult> db_purge_deleted_account_data(db::DatabaseState& state, std::string_view user_id) {
  const std::string user = TRY(workspace_access::normalize_scope_user_id(user_id));
  const std::string name = TRY(db::user_database_file_name(user));
  const std::filesystem::path path = state.app_data_dir / name;
  // The marker bears the same file name as the database, which is how the start-up scan and
  // open_user_database_checked get from one to the other. It comes before any deletion, so a run
  // cut short after this point is finished later; if it cannot be written, nothing has been
  // touched.
  if (!write_marker(state.app_data_dir / kPendingAccountPurgesDir / name)) {
    return fail(std::string(kAccountDeletionMarkerFailed));
  }

  {
    // This lock ends with the block, because purge_database_files_with_retry takes the lifecycle
    // lock itself for each attempt.
    auto guard = state.lifecycle->lock();
    if (!guard) return fail(database_file_lifecycle_lock_error(std::move(guard).error()));
    auto& lifecycle = **guard;
    lifecycle.bump_file_generation(path);
    const auto active = TRY(active_database_path(state));
    if (files::same_path(active, path)) {
      const std::filesystem::path local = state.app_data_dir / db::kLocalDatabaseFileName;
      // The local file is brought to the current schema before it is selected. If that fails, the
      // account's file stays active and none of its files are removed in this call, but the marker
      // remains.
      TRY(migrate_schema_or_quarantine(local, true, lifecycle));
      TRY(select_active_database(state, lifecycle, std::nullopt, local));
    }
  }

  const auto status = TRY(purge_database_files_with_retry(state, path));
  return AccountPurgeResult{status};
}

Result<AccountPurgeStatus> purge_database_files_with_retry(db::DatabaseState& state,
                                                           const std::filesystem::path& database_path) {
  const db::FileOps ops = db::file_ops();
  for (std::size_t waits = 0;; ++waits) {
    // Declared outside the locked block so that the result can be judged, and the wait spent,
    // after the lock is released.
    tovemar::Expected<void, std::error_code> removed;
    {
      auto guard = state.lifecycle->lock();
      if (!guard) return fail(database_file_lifecycle_lock_error(std::move(guard).error()));
      removed = db::remove_database_files(database_path);
    }
    if (removed) return AccountPurgeStatus::Purged;
    // The lock is not held while waiting, so the holder can close the file.
    if (waits < kPurgeWaits.size() && db::is_file_busy_error(removed.error())) {
      ops.sleep(kPurgeWaits[waits]);
      continue;
    }
    return AccountPurgeStatus::Deferred;
  }
}

Status resume_pending_account_purges(const std::filesystem::path& app_data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(app_data_dir / kPendingAccountPurgesDir, ec);
  // No marker directory means that no purge is pending, which is a success.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail(os_error_text(ec));
  // A failing increment sets the error and turns the iterator into the end iterator, so the loop
  // stops and the check after it reports the failure.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) return fail(os_error_text(ec));
    const std::string name = it->path().filename().string();
    // The marker's name decides which file is deleted from the data directory, so only names of
    // user databases pass. The unfollowed status also rules out symbolic links.
    if (type != std::filesystem::file_type::regular || !db::is_user_database_file_name(name)) continue;
    // One attempt per marker, without waiting. A failure is only printed so that the remaining
    // accounts still get their turn, and the marker is kept either way.
    if (!db::remove_database_files(app_data_dir / name)) {
      print_line("[tovemar] Deleted-account local cleanup remains pending.");
    }
  }
  if (ec) return fail(os_error_text(ec));
  return {};
}

// Unlike the purge, this writes no marker, so a deletion that fails is reported to the caller and
// not taken up again at start-up.
Result<OkResult> db_delete_user_data(db::DatabaseState& state, std::string_view user_id) {
  const std::string name = TRY(db::user_database_file_name(user_id));
  const std::filesystem::path path = state.app_data_dir / name;

  auto guard = state.lifecycle->lock();
  if (!guard) return fail(database_file_lifecycle_lock_error(std::move(guard).error()));
  auto& lifecycle = **guard;
  lifecycle.bump_file_generation(path);
  if (lifecycle.selection_epoch == db::DatabaseFileLifecycle::kMax) return fail(std::string(kSelectionEpochExhausted));
  // The epoch moves whether or not this user is active, and before the file goes away, so a later
  // failure leaves it raised.
  ++lifecycle.selection_epoch;

  const auto active = TRY(active_database_path(state));
  // Only the main file: its journal and quarantine copies stay.
  if (files::metadata_readable(path)) {
    if (const std::error_code ec = db::file_ops().remove_file(path)) {
      return fail(fmt::format("Could not remove local data file '{}': {}", path.string(), os_error_text(ec)));
    }
  }
  if (files::same_path(active, path)) {
    // The file is built anew under the same path. When this user is already bound, the selection
    // below finds nothing to change and returns false; the epoch has moved once already, for
    // example from 4 to 5, and stays at 5.
    const auto opened = TRY(open_user_database_checked(state.app_data_dir, user_id, lifecycle));
    const std::string user = TRY(workspace_access::normalize_scope_user_id(user_id));
    TRY(select_active_database(state, lifecycle, user, opened.database_path));
  }
  return OkResult{};
}

// Compiled here once for every file that reads or writes it.
TOVEMAR_RECORD_DEFINE(AccountPurgeResult)

}  // namespace tovemar::db_setup
