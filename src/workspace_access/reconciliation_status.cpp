// Reconciliation status, applied marking, retirement notices, acknowledgement.
#include "workspace_access/reconciliation_status.h"

#include <sqlite3.h>

#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "db/connection.h"
#include "db/settings.h"
#include "db/statements.h"
#include "json/json.h"
#include "util/time.h"
#include "workspace_access/retirement_queries.h"
#include "workspace_access/scope.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_ids.h"

namespace tovemar::workspace_access {

namespace {

// Compares the last workspace snapshot observed for an account with the catalogue, the local list
// and the retirement records, and moves the account forward when they agree. Commands take the
// lifecycle lock, check the scope, open the active database, and check the scope again before they
// answer, so a changed scope gives a stale outcome and not an error. The two reading commands use
// a read-only connection; the two writing ones work in a transaction ended by commit_scoped.
// Marking a snapshot as applied reuses the status computation inside its own transaction, so its
// decision and its update belong together.
std::unexpected<std::string> read_failed() { return fail(std::string(kStatusReadFailed)); }
constexpr db::fixed kReadFailedText{kStatusReadFailed};

// One account's stored row. The observed pair names the snapshot last seen, the applied pair the
// one last marked as applied; the applied members are empty when the database holds NULL.
struct SnapshotStateRow {
  std::string observed_signature;
  std::string snapshot_json;
  std::uint64_t observed_generation = 0;
  std::optional<std::string> applied_signature;
  std::optional<std::uint64_t> applied_generation;
};

Result<std::optional<SnapshotStateRow>> read_snapshot_state(db::Connection& conn, std::string_view account) {
  return db::query_optional(
      conn,
      "SELECT observed_signature, observed_snapshot_json, observed_generation, applied_signature, "
      "applied_generation FROM workspace_access_snapshot_state WHERE account_user_id = ?1",
      kReadFailedText,
      [](const db::Statement& row) -> db::DbResult<SnapshotStateRow> {
        // A negative observed generation becomes 0 before the cast, since -1 would otherwise turn
        // into the largest unsigned value.
        SnapshotStateRow out{TRY(row.get_text(0)), TRY(row.get_text(1)),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(row.get_i64(2)), 0)),
                             TRY(row.get_optional_text(3)), std::nullopt};
        // A negative applied generation is treated as absent, not as 0, so it cannot equal an
        // observed generation of 0.
        if (const auto applied = TRY(row.get_optional_i64(4)); applied && *applied >= 0) {
          out.applied_generation = static_cast<std::uint64_t>(*applied);
        }
        return out;
      },
      account);
}

// The result is empty when the catalogue has no row for the workspace. Callers compare it with
// "accessible", so a workspace without a row counts as not ready.
Result<std::optional<std::string>> catalog_access_state(db::Connection& conn, std::string_view account,
                                                        std::string_view workspace_id) {
  return db::query_optional(
      conn, "SELECT access_state FROM workspace_server_catalog WHERE account_user_id = ?1 AND workspace_id = ?2",
      kReadFailedText, db::first_text, account, workspace_id);
}

// The SQL must have the account as its sole parameter, ?1.
Result<std::int64_t> count_for_account(db::Connection& conn, std::string_view sql, std::string_view account) {
  const auto count =
      TRY(db::query_one(conn, sql, db::fixed{kStatusReadFailed}, kStatusReadFailed, db::first_i64, account));
  return std::max<std::int64_t>(count, 0);
}

using LocalEntry = std::tuple<std::string, std::optional<std::string>, std::string>;

// The local list mirrors the snapshot: a pristine default row and exactly the
// snapshot's workspaces with equal names, shortcuts and roles.
Result<bool> local_list_matches(db::Connection& conn, const std::vector<CanonicalWorkspaceSnapshotItem>& items) {
  // Reads name, shortcut and role from three neighbouring columns in the order of LocalEntry. The
  // default query starts at column 0; the list query starts at 1 because the id comes first.
  const auto entry = [](const db::Statement& row, int first) -> db::DbResult<LocalEntry> {
    return LocalEntry{TRY(row.get_text(first)), TRY(row.get_optional_text(first + 1)), TRY(row.get_text(first + 2))};
  };
  const auto pristine = TRY(db::query_optional(
      conn, "SELECT name, shortcut, role FROM workspaces_local WHERE id = ?1", kReadFailedText,
      [&](const db::Statement& row) { return entry(row, 0); }, std::string_view("default")));
  if (!pristine || *pristine != LocalEntry{"Default", std::nullopt, "LOCAL"}) return false;
  // Both sides become maps keyed by id, so the order of the snapshot items has no influence on the
  // comparison.
  std::map<std::string, LocalEntry> snapshot;
  for (const auto& item : items) snapshot[item.id] = {item.name, item.shortcut, item.role};
  std::map<std::string, LocalEntry> local;
  TRY_VOID(db::for_each_row(
      conn, "SELECT id, name, shortcut, role FROM workspaces_local WHERE id <> ?1 ORDER BY id", kReadFailedText,
      [&](const db::Statement& row) -> db::DbStatus {
        auto id = TRY(row.get_text(0));
        local[std::move(id)] = TRY(entry(row, 1));
        return {};
      },
      std::string_view("default")));
  // A workspace present on one side alone, or a difference in one field, makes the lists unequal.
  return local == snapshot;
}

}  // namespace

// Opened without the create flag, so a database file that does not exist is an error and is not
// created. The busy timeout lets a read wait for a lock held by another connection before it
// fails.
Result<db::Connection> open_status_connection(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READONLY);
  if (!conn || !conn->set_busy_timeout(db::busy_timeout_ms())) return read_failed();
  return std::move(*conn);
}

// Text that does not parse gives the general read error, while an error from the canonicalising
// step is passed on as it is.
Result<std::vector<CanonicalWorkspaceSnapshotItem>> parse_observed_snapshot(std::string_view text) {
  auto items = json::from_text<std::vector<CanonicalWorkspaceSnapshotItem>>(text);
  if (!items) return read_failed();
  return canonicalise_snapshot_items(std::move(*items));
}

Result<WorkspaceReconciliationStatus> compute_reconciliation_status(db::Connection& conn,
                                                                    std::string_view account,
                                                                    std::string_view candidate) {
  WorkspaceReconciliationStatus status;
  const auto row = TRY(read_snapshot_state(conn, account));
  // An account with no stored observation is not an error: the status goes back as it was
  // initialised, without counts or workspace lists.
  if (!row) return status;
  const auto items = TRY(parse_observed_snapshot(row->snapshot_json));
  // With another candidate both flags keep their initial values and the local list is not
  // compared, because the stored items do not describe that candidate.
  if (row->observed_signature == candidate) {
    // The signature alone is not enough. If generation 7 is observed and 6 was applied with the
    // same signature, the result is false.
    status.candidate_is_observed_and_applied = row->applied_signature == candidate && row->applied_generation &&
                                               *row->applied_generation == row->observed_generation;
    status.guarded_list_matches = TRY(local_list_matches(conn, items));
  }
  for (const auto& item : items) {
    // Sorts the snapshot's workspaces into two lists that together hold each item once. A state
    // such as "rejoining", or no catalogue row, puts the workspace among the preparing ones.
    const auto state = TRY(catalog_access_state(conn, account, item.id));
    (state == "accessible" ? status.ready_workspace_ids : status.preparing_workspace_ids).push_back(item.id);
  }
  const auto active = TRY(db::settings_get(conn, "active_workspace_id"));
  // An absent setting stands for "default", which counts as ready without a catalogue lookup.
  const std::string active_id = active.value_or("default");
  status.active_workspace_ready =
      active_id == "default" || TRY(catalog_access_state(conn, account, active_id)) == "accessible";
  // Counts the phase 'discovered' and no other, so a retirement that has moved on to a later phase
  // no longer holds things up here.
  status.pending_retirement_count = TRY(count_for_account(
      conn, "SELECT COUNT(*) FROM workspace_access_retirements WHERE account_user_id = ?1 AND phase = 'discovered'",
      account));
  status.pending_external_action_count = TRY(count_for_account(
      conn,
      "SELECT COUNT(*) FROM workspace_retirement_external_actions WHERE account_user_id = ?1 AND state = 'pending'",
      account));
  status.pending_rejoin_count = TRY(count_for_account(
      conn, "SELECT COUNT(*) FROM workspace_server_catalog WHERE account_user_id = ?1 AND access_state = 'rejoining'",
      account));
  // Stricter about external actions than marking as applied: one pending action rules out the
  // no-op, but workspace_access_mark_snapshot_applied does not test that count.
  status.semantic_noop_eligible = status.pending_retirement_count == 0 && status.pending_external_action_count == 0 &&
                                  status.pending_rejoin_count == 0 && status.candidate_is_observed_and_applied &&
                                  status.guarded_list_matches && status.active_workspace_ready;
  status.observed_signature = row->observed_signature;
  status.observed_generation = row->observed_generation;
  status.applied_signature = row->applied_signature;
  status.applied_generation = row->applied_generation;
  return status;
}

Result<ScopedOutcome<WorkspaceReconciliationStatus>> workspace_access_get_reconciliation_status(
    db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope, const std::string& candidate_signature) {
  using Out = ScopedOutcome<WorkspaceReconciliationStatus>;
  // The lifecycle lock stays held until the return, over both scope checks and the reads between
  // them.
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return read_failed();
  if (!scope_token_matches(state, **lifecycle, scope)) return Out::stale();
  const auto path = active_path_copy(state);
  if (!path) return read_failed();
  auto conn = TRY(open_status_connection(*path));
  auto status = TRY(compute_reconciliation_status(conn, scope.expected_account_user_id, candidate_signature));
  // Asked again after the reads, so that figures from a database that is no longer the scope's are
  // dropped and not returned.
  if (!scope_token_matches(state, **lifecycle, scope)) return Out::stale();
  return Out::applied(std::move(status));
}

Result<ScopedOutcome<SnapshotAppliedResult>> workspace_access_mark_snapshot_applied(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    std::uint64_t observed_generation, const std::string& observed_signature) {
  using Out = ScopedOutcome<SnapshotAppliedResult>;
  const auto failed = [] { return fail(std::string(kAppliedFailed)); };
  const std::string& account = scope.expected_account_user_id;
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return failed();
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  if (!scope_is_current(ctx)) return Out::stale();
  const auto path = active_path_copy(state);
  if (!path) return failed();
  auto conn = TRY(db::open_database_connection(*path));
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed();
  // Opening the database and beginning the transaction can take time, so the scope is tested once
  // more before the rows are trusted for a decision.
  if (!scope_is_current(ctx)) return Out::stale();

  const auto row = TRY(read_snapshot_state(conn, account));
  if (!row) return Out::applied({"superseded", std::nullopt});
  // Shared by the exits below that ask the caller to try later; it carries the generation applied
  // so far. Nothing has been written when it is returned.
  const SnapshotAppliedResult not_ready{"notReady", row->applied_generation};
  // Both values must match. A caller holding generation 7 is superseded by a row at 8 even if the
  // signature is the same.
  if (row->observed_generation != observed_generation || row->observed_signature != observed_signature) {
    return Out::applied({"superseded", row->applied_generation});
  }
  // The signature was just found equal to the observed one, so the local list is really compared
  // and guarded_list_matches can become true.
  const auto status = TRY(compute_reconciliation_status(conn, account, observed_signature));
  std::set<std::string> observed;
  for (const auto& item : TRY(parse_observed_snapshot(row->snapshot_json))) observed.insert(item.id);

  // Every catalogued workspace the server no longer lists must be on its way
  // out with exactly one open retirement.
  {
    auto sweep = conn.prepare(
        "SELECT c.workspace_id, c.access_state FROM workspace_server_catalog c WHERE c.account_user_id = ?1");
    if (!sweep || !sweep->bind_all(account)) return failed();
    while (true) {
      const auto next = sweep->step();
      if (!next) return failed();
      if (!*next) break;
      const auto workspace = sweep->get_text(0);
      const auto access = sweep->get_text(1);
      if (!workspace || !access) return failed();
      // Workspaces still in the snapshot are judged through the status below, so the sweep passes
      // over them.
      if (observed.contains(*workspace)) continue;
      // A state such as "accessible" or "rejoining" for an unlisted workspace means its retirement
      // is not under way, so the snapshot cannot count as applied.
      if (*access != "retired" && *access != "retiring") return Out::applied(not_ready);
      // Rejoined cycles are finished history and are left out: a rejoined cycle 1 beside an open
      // cycle 2 counts as 1. A count of 0 or 2 answers "notReady".
      auto open = conn.prepare(
          "SELECT COUNT(*) FROM workspace_access_retirements WHERE account_user_id = ?1 AND workspace_id = ?2 "
          "AND phase <> 'rejoined'");
      if (!open || !open->bind_all(account, *workspace)) return failed();
      const auto counted = open->step();
      if (!counted || !*counted) return failed();
      const auto count = open->get_i64(0);
      if (!count) return failed();
      if (*count != 1) return Out::applied(not_ready);
    }
  }
  if (!status.guarded_list_matches || !status.active_workspace_ready || !status.preparing_workspace_ids.empty() ||
      status.pending_retirement_count != 0 || status.pending_rejoin_count != 0) {
    return Out::applied(not_ready);
  }
  // SQLite integers are signed 64-bit, so the value has to fit before the cast.
  if (observed_generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return failed();
  const auto generation = static_cast<std::int64_t>(observed_generation);
  // The WHERE clause repeats the observed generation and signature, so the applied pair is written
  // only beside the observation it belongs to. ?3 serves as both the filter and the new value.
  auto update = conn.prepare(
      "UPDATE workspace_access_snapshot_state SET applied_signature = ?3, applied_generation = ?4, applied_at = ?5 "
      "WHERE account_user_id = ?1 AND observed_generation = ?2 AND observed_signature = ?3");
  if (!update || !update->bind_all(account, generation, observed_signature, generation, time::now_millis()) ||
      !update->run()) {
    return failed();
  }
  // No changed row means the observation no longer matched, which is reported as superseded with
  // the earlier applied generation.
  if (conn.changes() != 1) return Out::applied({"superseded", row->applied_generation});
  // The outcome is decided here: false from commit_scoped is answered as stale, and an error is
  // passed on. "applied" must not be returned before this.
  if (!TRY(commit_scoped(ctx, std::move(*tx), kAppliedFailed))) return Out::stale();
  return Out::applied({"applied", observed_generation});
}

Result<ScopedOutcome<RetirementNoticeList>> workspace_access_list_retirement_notices(
    db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope) {
  using Out = ScopedOutcome<RetirementNoticeList>;
  // Used from the query onwards; failures of the lock, the path or the connection before it carry
  // the general status text.
  const auto notice_failed = [] { return fail(std::string(kNoticeReadFailed)); };
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return read_failed();
  if (!scope_token_matches(state, **lifecycle, scope)) return Out::stale();
  const auto path = active_path_copy(state);
  if (!path) return read_failed();
  auto conn = TRY(open_status_connection(*path));
  // The inner join leaves out retirements without a catalogue row, and the state filter hides a
  // workspace that has become accessible again. The name falls back from the retirement to the
  // catalogue and then to an empty string. Newest come first, with the id settling ties; SQLite
  // sorts NULL lowest, so notices without a retirement time come last.
  constexpr std::string_view kSql = R"sql(
SELECT r.workspace_id, COALESCE(r.workspace_name, c.last_name, ''),
r.retirement_cycle, r.retired_at,
r.original_outbox_total, r.original_outbox_executable,
r.original_recovery_total, r.acknowledged_at
FROM workspace_access_retirements r
INNER JOIN workspace_server_catalog c
ON c.account_user_id = r.account_user_id AND c.workspace_id = r.workspace_id
WHERE r.account_user_id = ?1
AND r.acknowledged_at IS NULL
AND c.access_state IN ('retiring', 'retired')
ORDER BY r.retired_at DESC, r.workspace_id ASC
)sql";
  auto stmt = conn.prepare(kSql);
  if (!stmt || !stmt->bind_all(scope.expected_account_user_id)) return notice_failed();
  RetirementNoticeList list;
  while (true) {
    const auto row = stmt->step();
    if (!row) return notice_failed();
    if (!*row) break;
    auto workspace = stmt->get_text(0);
    auto name = stmt->get_text(1);
    auto cycle = stmt->get_i64(2);
    auto retired_at = stmt->get_optional_i64(3);
    auto outbox_total = stmt->get_optional_i64(4);
    auto outbox_executable = stmt->get_optional_i64(5);
    auto recovery_total = stmt->get_optional_i64(6);
    auto acknowledged_at = stmt->get_optional_i64(7);
    // Tests whether the columns could be read, not whether they hold a value: a NULL time or total
    // passes and reaches the notice as an empty optional.
    if (!workspace || !name || !cycle || !retired_at || !outbox_total || !outbox_executable || !recovery_total ||
        !acknowledged_at) {
      return notice_failed();
    }
    list.notices.push_back({std::move(*workspace), std::move(*name), *cycle, *retired_at, *outbox_total,
                            *outbox_executable, *recovery_total, *acknowledged_at});
  }
  // The list is dropped if the scope went stale while the rows were read.
  if (!scope_token_matches(state, **lifecycle, scope)) return Out::stale();
  return Out::applied(std::move(list));
}

Result<ScopedOutcome<RetirementAcknowledgement>> workspace_access_acknowledge_retirement(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    const std::string& workspace_id, std::int64_t retirement_cycle) {
  using Out = ScopedOutcome<RetirementAcknowledgement>;
  const auto failed = [] { return fail(std::string(kAckFailed)); };
  // Checked before the lock is taken, so a malformed id or a cycle below 1 gets its own error and
  // never reaches the database.
  if (!is_canonical_server_workspace_id(workspace_id) || retirement_cycle < 1) return fail(std::string(kAckInvalid));
  const std::string& account = scope.expected_account_user_id;
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return failed();
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  if (!scope_is_current(ctx)) return Out::stale();
  const auto path = active_path_copy(state);
  if (!path) return failed();
  auto conn = TRY(db::open_database_connection(*path));
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed();
  if (!scope_is_current(ctx)) return Out::stale();

  // Read inside the transaction that also holds the update, after the second scope check.
  const auto found = read_retirement_acknowledgement_state(conn, account, workspace_id);
  if (!found) return failed();
  if (!*found) return Out::applied({"superseded", std::nullopt});
  const auto& row = **found;
  // The cycle ties the acknowledgement to the notice the user saw: one for cycle 1 that arrives
  // when the row is at cycle 2 is superseded and does not silence the newer notice.
  if (row.retirement_cycle != retirement_cycle || row.phase == "rejoined" ||
      (row.access_state != "retired" && row.access_state != "retiring")) {
    return Out::applied({"superseded", row.acknowledged_at});
  }
  // A repeated acknowledgement is harmless: it writes nothing and returns the time stored the
  // first time.
  if (row.acknowledged_at) return Out::applied({"alreadyAcknowledged", row.acknowledged_at});
  const std::int64_t now = time::now_millis();
  // Repeats the cycle, phase and unacknowledged conditions, so an existing time is not
  // overwritten. If no row fits, the change count below is 0 and the answer is superseded.
  auto update = conn.prepare(
      "UPDATE workspace_access_retirements SET acknowledged_at = ?4 WHERE account_user_id = ?1 AND workspace_id = ?2 "
      "AND retirement_cycle = ?3 AND acknowledged_at IS NULL AND phase <> 'rejoined'");
  if (!update || !update->bind_all(account, workspace_id, retirement_cycle, now) || !update->run()) return failed();
  if (conn.changes() != 1) return Out::applied({"superseded", std::nullopt});
  if (!TRY(commit_scoped(ctx, std::move(*tx), kAckFailed))) return Out::stale();
  // Returns the same time value that was bound to the update, so the caller and the database
  // agree.
  return Out::applied({"acknowledged", now});
}

}  // namespace tovemar::workspace_access
