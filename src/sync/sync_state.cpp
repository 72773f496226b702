// Sync state rows and the sync settings: readers and commands.
#include "sync/sync_state.h"

#include <charconv>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/settings.h"
#include "session/backend_client.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "workspace_access/guards.h"
#include "workspace_access/mail_epoch.h"
#include "workspace_access/scope.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::sync {

// Reads and writes the sync_state row of a workspace and the two sync settings. The get and the
// upsert share one row reader, so the upsert returns what the database holds, not an echo of its
// input. The upsert runs under the runtime's sync lock and inside a transaction. The settings
// change holds the lifecycle lock and the auth commit guard instead, and compares the caller's
// expected workspace and session before it advances the mail epoch or writes a setting.
TOVEMAR_RECORD_DEFINE(SyncStateRecord)
TOVEMAR_RECORD_DEFINE(SyncStateUpsertInput)
TOVEMAR_RECORD_DEFINE(SyncSettingsPatch)
TOVEMAR_RECORD_DEFINE(SyncSettingsWorkspaceGuard)
TOVEMAR_RECORD_DEFINE(SyncSettingsRecord)

namespace {

// Joins the two texts with nothing between them, so a context has to bring its own ": " at the
// end.
std::string with_context(std::string_view context, const db::DbError& e) {
  return std::string(context) + e.message;
}

}  // namespace

std::string parse_bootstrap_status(std::string_view text) {
  // " Completed " gives "completed", while "done" or an empty text gives "none".
  const std::string word = text::ascii_lower(text::trim(text));
  if (word == "in_progress" || word == "completed" || word == "failed") return word;
  return "none";
}

Result<std::optional<SyncStateRecord>> read_sync_state(db::Connection& conn, std::string_view workspace_id) {
  // TRY leaves the lambda, not the function, so every database failure below reaches the one place
  // that adds the read prefix.
  auto read = [&]() -> db::DbResult<std::optional<SyncStateRecord>> {
    auto stmt = TRY(conn.prepare(
        "SELECT workspace_id, cursor, last_sync_at, last_success_at, last_error, last_error_at, bootstrap_status, "
        "bootstrap_cursor, bootstrap_started_at, bootstrap_completed_at, bootstrap_error_code "
        "FROM sync_state WHERE workspace_id = ?1 LIMIT 1"));
    TRY_VOID(stmt.bind_all(workspace_id));
    // A missing row is a success with an empty optional, which keeps it apart from a failed read.
    if (!TRY(stmt.step())) return std::optional<SyncStateRecord>();
    SyncStateRecord r;
    // The numbers are positions in the SELECT list above, status being 6; a column added in the
    // middle shifts all that follow it.
    r.bootstrap_status = parse_bootstrap_status(TRY(stmt.get_text(6)));
    r.workspace_id = TRY(stmt.get_text(0));
    r.cursor = TRY(stmt.get_optional_text(1));
    r.last_sync_at = TRY(stmt.get_optional_i64(2));
    r.last_success_at = TRY(stmt.get_optional_text(3));
    r.last_error = TRY(stmt.get_optional_text(4));
    r.last_error_at = TRY(stmt.get_optional_text(5));
    r.bootstrap_cursor = TRY(stmt.get_optional_text(7));
    r.bootstrap_started_at = TRY(stmt.get_optional_text(8));
    r.bootstrap_completed_at = TRY(stmt.get_optional_text(9));
    r.bootstrap_error_code = TRY(stmt.get_optional_text(10));
    return std::optional<SyncStateRecord>(std::move(r));
  };
  auto row = read();
  if (!row) return fail(with_context(kSyncStateReadFailed, row.error()));
  return std::move(*row);
}

// Returns the plain database error, without the prefix read_sync_state adds, so the caller
// supplies the context.
db::DbResult<std::optional<std::string>> read_sync_cursor(db::Connection& conn, std::string_view workspace_id) {
  auto stmt = TRY(conn.prepare("SELECT cursor FROM sync_state WHERE workspace_id = ?1 LIMIT 1"));
  TRY_VOID(stmt.bind_all(workspace_id));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.get_text(0)));
}

std::int64_t parse_cursor_number(std::string_view text) {
  std::string_view t = text::trim(text);
  // from_chars accepts a leading minus but no plus, so one plus is dropped by hand: "+42" gives
  // 42, "++42" gives 0.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return 0;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed, so "12a" gives 0, and so does a number too large for 64 bits.
  // "-5" passes here and becomes 0 in the next line.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v < 1 ? 0 : v;
}

// The runtime argument is unused: this read does not take the sync lock that the upsert holds.
Result<std::optional<SyncStateRecord>> sync_state_get(state::AppRuntimeState&, db::DatabaseState& state,
                                                      const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(state, workspace_id));
  return read_sync_state(guard.connection(), guard.workspace_id());
}

Result<SyncStateRecord> sync_state_upsert(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                          const SyncStateUpsertInput& input) {
  // Taken before the connection is opened and held until the function returns, so two upserts
  // cannot interleave.
  auto sync_lock = runtime.sync_lock.lock();
  if (!sync_lock) return fail(std::string(kSyncLockPoisoned));
  auto guard = TRY(workspace_access::open_workspace_connection(state, input.workspace_id));
  auto& conn = guard.connection();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(with_context("DB sync state transaction failed: ", tx.error()));
  // Access is checked on the writing connection after the transaction has begun; a refusal returns
  // before anything is written.
  TRY_VOID(workspace_access::require_workspace_access(conn, guard.lifecycle(), input.workspace_id));
  // A null cursor starts a new row at '0' but keeps the cursor of an existing one. The other four
  // values are overwritten even by null, so an upsert without last_error clears the stored error.
  // The bootstrap columns are not named and survive an update.
  static constexpr std::string_view kUpsert = R"(
INSERT INTO sync_state(workspace_id, cursor, last_sync_at, last_success_at, last_error, last_error_at)
VALUES (?1, COALESCE(?2, '0'), ?3, ?4, ?5, ?6)
ON CONFLICT(workspace_id) DO UPDATE SET cursor = COALESCE(?2, sync_state.cursor),
                                        last_sync_at = ?3,
                                        last_success_at = ?4,
                                        last_error = ?5,
                                        last_error_at = ?6)";
  auto upsert = [&]() -> db::DbStatus {
    auto stmt = TRY(conn.prepare(kUpsert));
    TRY_VOID(stmt.bind_all(input.workspace_id, input.cursor, input.last_sync_at, input.last_success_at,
                           input.last_error, input.last_error_at));
    return stmt.run();
  };
  if (auto done = upsert(); !done) return fail(with_context("DB sync state upsert failed: ", done.error()));
  // Read back before the commit, so the result carries the cursor the COALESCE chose and the
  // bootstrap columns, and a failed read leaves the write uncommitted.
  auto stored = TRY(read_sync_state(conn, input.workspace_id));
  if (!stored) return fail("Sync state write failed");
  if (auto c = tx->commit(); !c) return fail(with_context("DB sync state commit failed: ", c.error()));
  return std::move(*stored);
}

Result<SyncSettingsRecord> sync_settings_get(db::DatabaseState& state) {
  auto conn = TRY(db::open_active_database(state));
  const auto settings = TRY(db::read_sync_settings(conn));
  // The getter runs the backfill too, so a failure there fails the read of the settings.
  TRY_VOID(db::backfill_legacy_workspace_ids(conn, settings.active_workspace_id));
  return SyncSettingsRecord{settings.sync_enabled, settings.active_workspace_id};
}

Result<SyncSettingsRecord> sync_settings_set(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                             const SyncSettingsPatch& patch,
                                             const std::optional<SyncSettingsWorkspaceGuard>& expected_workspace) {
  const std::string scope_changed(workspace_access::kMailScopeChangedCode);
  // Lifecycle first, commit guard second: code that needs both must keep this order, or two
  // threads can deadlock. Failing to get either lock is reported with the scope-changed code.
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return fail(scope_changed);
  auto commit_guard = runtime.auth_commit_guard.lock();
  if (!commit_guard) return fail(scope_changed);
  // Both stay held across the check, the epoch change and every write, so no
  // session change, database switch or scoped commit falls between them.
  auto opened = TRY(db::open_active_database_for_sync(*state.active_path, *state.maintenance));
  auto& conn = opened.connection;
  const std::string active = TRY(db::read_sync_settings(conn)).active_workspace_id;

  // Without an expectation none of these comparisons run. With one, each mismatch gives the same
  // stale code, so the caller cannot tell which one failed.
  if (expected_workspace) {
    const auto& expected = *expected_workspace;
    if (active != expected.workspace_id) return fail(std::string(kSwitchStale));
    const auto record = TRY(session::auth_load_tokens(state));
    const auto& bound = (*lifecycle)->bound_account_user_id;
    // The stored tokens must name a user and the lifecycle must be bound to that same user; a
    // missing id on either side counts as stale.
    if (!record || !record->user_id || !bound || *bound != *record->user_id) return fail(std::string(kSwitchStale));
    if (!workspace_access::scope_token_matches(state, **lifecycle, expected.scope)) {
      return fail(std::string(kSwitchStale));
    }
    // Catches a session that changed after the caller obtained its scope, even when the user and
    // the workspace are the same.
    if (expected.scope.expected_auth_session_generation != runtime.auth_session_generation.load()) {
      return fail(std::string(kSwitchStale));
    }
  }

  std::string next = patch.active_workspace_id ? text::trimmed(*patch.active_workspace_id) : active;
  // An id that is blank after trimming is compared as "default". With "ws1" active, a patch of "
  // ws1 " leaves the epoch alone and "ws2" advances it.
  if (next.empty()) next = "default";
  // Done ahead of the setting writes, so a failure to advance leaves both settings as they were.
  if (next != active) TRY_VOID(workspace_access::advance_mail_epoch(**lifecycle));

  const auto current = TRY(db::read_sync_settings(conn));
  // Absent patch members are filled from the stored settings and then both keys are written, so a
  // patch of just syncEnabled stores the workspace id again as well.
  const bool enabled = patch.sync_enabled.value_or(current.sync_enabled);
  const std::string active_id = patch.active_workspace_id.value_or(current.active_workspace_id);
  TRY_VOID(db::settings_set(conn, "sync_enabled", enabled ? "true" : "false"));
  TRY_VOID(db::settings_set(conn, "active_workspace_id", active_id));
  TRY_VOID(db::backfill_legacy_workspace_ids(conn, active_id));
  // Hands the token store the same id that was just written to the settings, so the two agree on
  // the active workspace.
  TRY(session::token_store_set_active_workspace(state, session::default_backend_base_url(), active_id));
  return SyncSettingsRecord{enabled, active_id};
}

}  // namespace tovemar::sync
