// The bootstrap marker steps.
#include "sync_apply/bootstrap_state.h"

#include <fmt/format.h>

#include "db/active_database.h"
#include "db/connection.h"
#include "util/time.h"

namespace tovemar::sync_apply {

namespace {

// Keeps the sync_state row truthful about a bootstrap that is under way. The start step saves the
// old bootstrap columns, writes "in_progress" and hands back an armed guard. That guard ends in
// one of three ways: the caller disarms it, the restore step puts the old columns back, or its
// destructor abandons the run. The last two take the lifecycle lock themselves and compare the
// file generation first, so they do not write into a database file that was replaced meanwhile.
constexpr std::string_view kDeleteOwnMarker =
    "DELETE FROM sync_state WHERE workspace_id = ?1 AND bootstrap_status = 'in_progress' AND "
    "bootstrap_started_at = ?2";

db::DbResult<std::optional<std::string>> optional_text(const db::Statement& stmt, int i) {
  return stmt.get_optional_text(i);
}

}  // namespace

BootstrapStateGuard::BootstrapStateGuard(std::filesystem::path database_path_in, std::string workspace_id_in,
                                         std::string started_at_in, std::optional<BootstrapPriorState> prior_in,
                                         std::shared_ptr<db::DatabaseState::Lifecycle> lifecycle_in,
                                         std::uint64_t file_generation_in, bool delete_on_abandon_in)
    : database_path(std::move(database_path_in)),
      workspace_id(std::move(workspace_id_in)),
      started_at(std::move(started_at_in)),
      prior(std::move(prior_in)),
      lifecycle(std::move(lifecycle_in)),
      file_generation(file_generation_in),
      delete_on_abandon(delete_on_abandon_in) {}

// Disarms the source, so of the objects a marker passes through on its way into the run's
// optional, only the last one can write when destroyed.
BootstrapStateGuard::BootstrapStateGuard(BootstrapStateGuard&& other) noexcept
    : database_path(std::move(other.database_path)),
      workspace_id(std::move(other.workspace_id)),
      started_at(std::move(other.started_at)),
      prior(std::move(other.prior)),
      lifecycle(std::move(other.lifecycle)),
      file_generation(other.file_generation),
      armed(std::exchange(other.armed, false)),
      delete_on_abandon(other.delete_on_abandon),
      error_code(std::move(other.error_code)) {}

// Takes the lifecycle lock while armed, so a thread must release its own hold before the guard
// goes out of scope.
BootstrapStateGuard::~BootstrapStateGuard() { abandon_bootstrap_state(*this); }

// The caller already holds the lifecycle lock and passes the locked object in. The old columns are
// read before the save below overwrites them, and a failed save returns no guard.
Result<BootstrapStateGuard> read_bootstrap_prior_state(db::Connection& conn, const std::filesystem::path& database_path,
                                                       std::string_view workspace_id,
                                                       const db::DatabaseFileLifecycle& locked,
                                                       std::shared_ptr<db::DatabaseState::Lifecycle> lifecycle,
                                                       bool delete_on_abandon) {
  auto read = [&]() -> db::DbResult<std::optional<BootstrapPriorState>> {
    auto stmt = TRY(conn.prepare(
        "SELECT bootstrap_status, bootstrap_cursor, bootstrap_started_at, bootstrap_completed_at, "
        "bootstrap_error_code FROM sync_state WHERE workspace_id = ?1 LIMIT 1"));
    TRY_VOID(stmt.bind_all(workspace_id));
    // No row is kept apart from a row of NULL columns: the restore deletes the marker in the first
    // case and updates the row in the second.
    if (!TRY(stmt.step())) return std::nullopt;
    BootstrapPriorState prior;
    prior.status = TRY(optional_text(stmt, 0));
    prior.cursor = TRY(optional_text(stmt, 1));
    prior.started_at = TRY(optional_text(stmt, 2));
    prior.completed_at = TRY(optional_text(stmt, 3));
    prior.error_code = TRY(optional_text(stmt, 4));
    return prior;
  };
  auto prior = read();
  if (!prior) return fail("DB bootstrap prior-state read failed: " + prior.error().message);
  // Taken under the caller's lock, as the value that later steps compare with before they write.
  const std::uint64_t generation = locked.file_generation(database_path);
  std::string started_at = time::now_rfc3339();
  auto save = [&]() -> db::DbStatus {
    // The conflict branch leaves the general sync cursor out, so an existing cursor survives the
    // bootstrap. A new row starts at '0'.
    auto stmt = TRY(conn.prepare(
        "INSERT INTO sync_state(workspace_id, cursor, bootstrap_status, bootstrap_cursor, bootstrap_started_at, "
        "bootstrap_completed_at, bootstrap_error_code) VALUES (?1, '0', ?2, NULL, ?3, NULL, NULL) "
        "ON CONFLICT(workspace_id) DO UPDATE SET bootstrap_status = excluded.bootstrap_status, "
        "bootstrap_cursor = NULL, bootstrap_started_at = excluded.bootstrap_started_at, "
        "bootstrap_completed_at = NULL, bootstrap_error_code = NULL"));
    TRY_VOID(stmt.bind_all(workspace_id, "in_progress", started_at));
    return stmt.run();
  };
  if (auto saved = save(); !saved) {
    return fail("DB bootstrap in-progress state save failed: " + saved.error().message);
  }
  return BootstrapStateGuard(database_path, std::string(workspace_id), std::move(started_at), std::move(*prior),
                             std::move(lifecycle), generation, delete_on_abandon);
}

// Undoes the marker as if the run had not started, for a run that is to be repeated with a fresh
// token. Error returns leave the guard armed.
Status restore_bootstrap_prior_state(BootstrapStateGuard& guard, db::Connection& conn) {
  auto locked = guard.lifecycle->lock();
  if (!locked) return fail(db::database_file_lifecycle_lock_error(std::move(locked.error())));
  // An armed guard meets the same mismatch in its destructor and writes nothing there either.
  if ((*locked)->file_generation(guard.database_path) != guard.file_generation) {
    return fail("Database file generation changed during bootstrap refresh handoff.");
  }
  // The transaction lets the row count be checked before the change becomes permanent.
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) {
    return fail("DB bootstrap defer transaction failed: " + begun.error().message);
  }
  auto undo = [&]() -> db::DbResult<std::int64_t> {
    if (!guard.prior) {
      // Matches the start time as well as the status, so a marker with another start time is left
      // alone.
      auto stmt = TRY(conn.prepare(kDeleteOwnMarker));
      TRY_VOID(stmt.bind_all(guard.workspace_id, guard.started_at));
      TRY_VOID(stmt.run());
    } else {
      // Puts the five saved columns back, NULLs included, and does not touch the sync cursor.
      auto stmt = TRY(conn.prepare(
          "UPDATE sync_state SET bootstrap_status = ?1, bootstrap_cursor = ?2, bootstrap_started_at = ?3, "
          "bootstrap_completed_at = ?4, bootstrap_error_code = ?5 WHERE workspace_id = ?6"));
      const auto& p = *guard.prior;
      TRY_VOID(stmt.bind_all(p.status, p.cursor, p.started_at, p.completed_at, p.error_code, guard.workspace_id));
      TRY_VOID(stmt.run());
    }
    return conn.changes();
  };
  const auto changed = undo();
  if (!changed) {
    db::rollback_if_open(conn);
    return fail("DB bootstrap defer restore failed: " + changed.error().message);
  }
  // Zero means the expected row is gone. For example, a marker rewritten with another start time
  // makes the delete match nothing, and the restore fails with "affected 0 rows".
  if (*changed != 1) {
    db::rollback_if_open(conn);
    return fail(fmt::format("DB bootstrap defer restore affected {} rows; expected exactly one.", *changed));
  }
  if (auto committed = conn.exec("COMMIT"); !committed) {
    db::rollback_if_open(conn);
    return fail("DB bootstrap defer commit failed: " + committed.error().message);
  }
  // Done after the commit, so an earlier failure still leaves the destructor something to clean
  // up.
  guard.armed = false;
  return {};
}

// Returns quietly on failure, because it runs from a destructor that has no caller to tell.
void abandon_bootstrap_state(BootstrapStateGuard& guard) {
  if (!guard.armed || !guard.lifecycle) return;
  // Cleared before the first step that can fail, so a second call does nothing.
  guard.armed = false;
  auto locked = guard.lifecycle->lock();
  if (!locked) return;
  if ((*locked)->file_generation(guard.database_path) != guard.file_generation) return;
  // The guard keeps a path and no connection, so it opens its own, after the generation check has
  // passed.
  auto conn = db::open_database_connection(guard.database_path);
  if (!conn) return;
  auto write = [&]() -> db::DbStatus {
    // Used for a rejoin. The saved prior columns are not consulted, and a delete that matches no
    // row is accepted here.
    if (guard.delete_on_abandon) {
      auto stmt = TRY(conn->prepare(kDeleteOwnMarker));
      TRY_VOID(stmt.bind_all(guard.workspace_id, guard.started_at));
      return stmt.run();
    }
    // COALESCE keeps the start time already in the row: a marker from 10:00 abandoned at 10:05
    // becomes "failed" with 10:00. The new time serves a missing row or a NULL start. The error
    // code is whatever the run put on the guard.
    auto stmt = TRY(conn->prepare(
        "INSERT INTO sync_state(workspace_id, cursor, bootstrap_status, bootstrap_cursor, bootstrap_started_at, "
        "bootstrap_completed_at, bootstrap_error_code) VALUES (?1, '0', ?2, NULL, ?3, NULL, ?4) "
        "ON CONFLICT(workspace_id) DO UPDATE SET bootstrap_status = excluded.bootstrap_status, "
        "bootstrap_cursor = NULL, bootstrap_started_at = COALESCE(sync_state.bootstrap_started_at, "
        "excluded.bootstrap_started_at), bootstrap_completed_at = NULL, "
        "bootstrap_error_code = excluded.bootstrap_error_code"));
    TRY_VOID(stmt.bind_all(guard.workspace_id, "failed", time::now_rfc3339(), guard.error_code));
    return stmt.run();
  };
  // The failure stays unrecorded when the write fails; the marker then
  // still says "in_progress", which the next run overwrites.
  (void)write();
}

}  // namespace tovemar::sync_apply
