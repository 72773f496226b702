// The outbox store: row readers, the status partition and the outbox commands.
#include "sync/outbox_store.h"

#include <algorithm>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/statements.h"
#include "json/json.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/guards.h"
#include "workspace_access/scope.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::sync {

// Stores local changes in the outbox table and reads them back as whole rows, a queue head or
// counts by status. Readers that take a connection run on whatever the caller has open; most
// commands first open a workspace connection and then use those readers. Enqueuing settles the
// target workspace, checks scope and access inside a transaction, upserts the row and returns it
// as stored. Whole-row queries share kOutboxColumns and read_outbox_row, which must keep the same
// column order.
TOVEMAR_RECORD_DEFINE(OutboxMutationRecord)
TOVEMAR_RECORD_DEFINE(OutboxEnqueueInput)
TOVEMAR_RECORD_DEFINE(SyncOutboxCounts)

namespace {

constexpr std::string_view kScopeChanged = "workspace_access_scope_changed";
constexpr std::string_view kAccessDenied = "workspace_access_denied";

std::string with_context(std::string_view context, const db::DbError& e) {
  return std::string(context) + e.message;
}

}  // namespace

// Derives the overlapping figures from one partition. With 2 pending, 1 sent, 4 acked and 3 other
// rows, active is 3 and bootstrap blocking is 6. Acked rows do not block, while conflict and
// rejected rows do, because other already contains them.
SyncOutboxCounts outbox_counts_of(std::string workspace_id, const OutboxStatusPartition& p) {
  return SyncOutboxCounts{.workspace_id = std::move(workspace_id),
                          .pending_count = p.pending,
                          .in_flight_count = p.sent,
                          .active_count = p.pending + p.sent,
                          .completed_cleanup_count = p.acked,
                          .terminal_or_integrity_count = p.other,
                          .bootstrap_blocking_count = p.pending + p.sent + p.other,
                          .conflict_count = p.conflict,
                          .rejected_count = p.rejected};
}

// Columns are read by position, so a change to kOutboxColumns needs the same change here.
// base_version and last_error may be NULL; the remaining columns go through the plain getters. The
// first column that fails ends the read, and no half-filled record is returned.
db::DbResult<OutboxMutationRecord> read_outbox_row(const db::Statement& row) {
  OutboxMutationRecord r;
  r.mutation_id = TRY(row.get_text(0));
  r.device_id = TRY(row.get_text(1));
  r.workspace_id = TRY(row.get_text(2));
  r.entity = TRY(row.get_text(3));
  r.op = TRY(row.get_text(4));
  r.entity_id = TRY(row.get_text(5));
  r.base_version = TRY(row.get_optional_i64(6));
  r.payload_json = TRY(row.get_text(7));
  r.client_ts = TRY(row.get_i64(8));
  r.status = TRY(row.get_text(9));
  r.last_error = TRY(row.get_optional_text(10));
  r.created_at = TRY(row.get_i64(11));
  r.updated_at = TRY(row.get_i64(12));
  return r;
}

db::DbResult<std::optional<OutboxMutationRecord>> read_outbox_mutation(db::Connection& conn,
                                                                       std::string_view workspace_id,
                                                                       std::string_view mutation_id) {
  auto stmt = TRY(conn.prepare("SELECT " + std::string(kOutboxColumns) +
                               " FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2"));
  TRY_VOID(stmt.bind_all(workspace_id, mutation_id));
  // No matching row is a successful empty result, which callers must tell apart from a database
  // error.
  if (!TRY(stmt.step())) return std::optional<OutboxMutationRecord>();
  return std::optional<OutboxMutationRecord>(TRY(read_outbox_row(stmt)));
}

Result<OutboxStatusPartition> count_outbox_status_partitions(db::Connection& conn, std::string_view workspace_id) {
  // SUM over no rows is NULL, hence COALESCE, which turns an empty workspace into zeros. NULL
  // status needs its own test, because NULL NOT IN (...) is not true and such a row would
  // otherwise fall out of every bucket and break the total.
  static constexpr std::string_view kSql = R"(
SELECT COUNT(*),
       COALESCE(SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN status = 'sent' THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN status IN ('acked', 'duplicate') THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN status IS NULL OR status NOT IN ('pending', 'sent', 'acked', 'duplicate')
                         THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN status = 'conflict' THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN status = 'rejected' THEN 1 ELSE 0 END), 0)
FROM outbox WHERE workspace_id = ?1)";
  auto read = [&]() -> db::DbResult<OutboxStatusPartition> {
    auto stmt = TRY(conn.prepare(kSql));
    TRY_VOID(stmt.bind_all(workspace_id));
    // An aggregate without GROUP BY yields exactly one row, even for an empty workspace, so
    // whether a row came back is not tested.
    TRY(stmt.step());
    OutboxStatusPartition p;
    p.total = TRY(stmt.get_i64(0));
    p.pending = TRY(stmt.get_i64(1));
    p.sent = TRY(stmt.get_i64(2));
    p.acked = TRY(stmt.get_i64(3));
    p.other = TRY(stmt.get_i64(4));
    p.conflict = TRY(stmt.get_i64(5));
    p.rejected = TRY(stmt.get_i64(6));
    return p;
  };
  auto p = read();
  if (!p) return fail(with_context(kPartitionCountFailed, p.error()));
  // The four disjoint buckets must cover every row. conflict and rejected are left out of the sum
  // because other has counted them: 2 pending, 1 acked and 1 rejected give 2 + 0 + 1 + 1 = 4. The
  // check catches a status list edited in one CASE but not in the others.
  if (p->pending + p->sent + p->acked + p->other != p->total) return fail(std::string(kPartitionMismatch));
  return *p;
}

// mutation_id breaks ties between rows with equal created_at, so the order is the same on each
// read. The limit reaches SQLite unchanged, where a negative value means no limit.
Result<std::vector<OutboxMutationRecord>> read_outbox_batch(db::Connection& conn, std::string_view workspace_id,
                                                            std::int64_t limit) {
  constexpr std::string_view kParseFailed = "DB outbox batch parse failed: ";
  return db::query_rows(conn,
                        "SELECT " + std::string(kOutboxColumns) +
                            " FROM outbox WHERE workspace_id = ?1 AND status IN ('pending', 'sent')"
                            " ORDER BY created_at ASC, mutation_id ASC LIMIT ?2",
                        db::per_stage_prefixed{"DB outbox batch prepare failed: ", "DB outbox batch query failed: ",
                                               kParseFailed, kParseFailed},
                        read_outbox_row, workspace_id, limit);
}

// The filter and the order must stay the same as in read_outbox_batch; that is what makes this id
// the first row of a batch read from the same data.
Result<std::optional<std::string>> read_outbox_head_mutation_id(db::Connection& conn, std::string_view workspace_id) {
  auto read = [&]() -> db::DbResult<std::optional<std::string>> {
    auto stmt = TRY(conn.prepare(
        "SELECT mutation_id FROM outbox WHERE workspace_id = ?1 AND status IN ('pending', 'sent')"
        " ORDER BY created_at ASC, mutation_id ASC LIMIT 1"));
    TRY_VOID(stmt.bind_all(workspace_id));
    if (!TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(TRY(stmt.get_text(0)));
  };
  auto head = read();
  if (!head) return fail(with_context("DB outbox head query failed: ", head.error()));
  return *head;
}

// ---------------------------------------------------------------------------
// Commands

Result<OutboxMutationRecord> sync_outbox_enqueue(state::AppRuntimeState&, db::DatabaseState& state,
                                                 const OutboxEnqueueInput& input) {
  const std::optional<std::string> named = text::normalize_optional_text(input.workspace_id);
  const auto& scope = input.expected_scope;
  // An expected scope without a workspace id cannot be honoured, and falling back to the active
  // workspace would put the row somewhere the caller did not name.
  if (scope && !named) return fail(std::string(kScopeChanged));

  auto opened = workspace_access::open_workspace_connection(state, named);
  // A failed open may just mean that the scope moved on in the meantime. With an expected scope,
  // the token is compared under the lifecycle lock: a mismatch is reported as a scope change, a
  // match keeps the original error. If the lock itself cannot be had, the original error stands
  // too.
  if (!opened) {
    if (!scope) return fail(opened.error());
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return fail(opened.error());
    const bool matches = workspace_access::scope_token_matches(state, **lifecycle, *scope);
    lifecycle->unlock();
    return fail(matches ? opened.error() : std::string(kScopeChanged));
  }
  auto& guard = *opened;
  auto& conn = guard.connection();

  // With a scope, the named workspace is the target. Without one, the active workspace stored in
  // the database wins, and the named id serves only when that is empty.
  std::optional<std::string> target;
  if (scope) {
    target = named;
  } else {
    target = TRY(db::active_workspace_id(conn));
    if (target->empty()) target = named;
  }
  if (!target || target->empty()) return fail(std::string(kActiveWorkspaceRequired));

  const std::int64_t now = time::now_millis();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(with_context("DB outbox enqueue transaction failed: ", tx.error()));
  // The token is compared again here, since a successful open does not by itself show that the
  // caller's scope still holds.
  if (scope && !workspace_access::scope_token_matches(state, guard.lifecycle(), *scope)) {
    return fail(std::string(kScopeChanged));
  }
  TRY_VOID(workspace_access::require_workspace_access(conn, guard.lifecycle(), *target));

  // The conflict update touches only a row of the same workspace: a mutation
  // id that another workspace holds must not be rewritten or shown here.
  static constexpr std::string_view kUpsert = R"(
INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json,
                   client_ts, status, last_error, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', NULL, ?10, ?10)
ON CONFLICT(mutation_id) DO UPDATE SET payload_json = excluded.payload_json,
                                       base_version = excluded.base_version,
                                       client_ts = excluded.client_ts,
                                       updated_at = excluded.updated_at
WHERE outbox.workspace_id = excluded.workspace_id)";
  // A repeated mutation id in the same workspace replaces the payload, base version and client
  // time. Its created_at stays, so the row keeps its place in the queue, and its status,
  // last_error, entity and entity_id stay as well. now is bound once as ?10 and fills both
  // created_at and updated_at of a new row.
  auto upsert = [&]() -> db::DbStatus {
    auto stmt = TRY(conn.prepare(kUpsert));
    TRY_VOID(stmt.bind_all(input.mutation_id, input.device_id, *target, input.entity, input.op, input.entity_id,
                           input.base_version, input.payload_json, input.client_ts, now));
    return stmt.run();
  };
  if (auto done = upsert(); !done) return fail(with_context("DB outbox enqueue failed: ", done.error()));
  // When the id belongs to another workspace, the WHERE of the conflict clause is false and SQLite
  // reports success with no row changed. The change count is the only sign of it, so it must be
  // read before another statement writes on this connection.
  if (conn.changes() == 0) return fail(std::string(kAccessDenied));

  // The row is read back rather than built from the input, because after a conflict update the
  // stored row can differ from it, for example in created_at. Reading before the commit means a
  // failed read returns without committing.
  auto stored = read_outbox_mutation(conn, *target, input.mutation_id);
  if (!stored) return fail(with_context("DB outbox read failed: ", stored.error()));
  if (!*stored) return fail("DB outbox read failed: no rows returned");
  if (auto c = tx->commit(); !c) return fail(with_context("DB outbox enqueue commit failed: ", c.error()));
  return std::move(**stored);
}

Result<std::vector<OutboxMutationRecord>> sync_outbox_list_pending(state::AppRuntimeState&, db::DatabaseState& state,
                                                                   const std::string& workspace_id,
                                                                   const std::optional<std::int64_t>& limit) {
  auto guard = TRY(workspace_access::open_workspace_connection(state, workspace_id));
  // A limit of 0 or -5 becomes 1 and 900 becomes 500. The lower bound also keeps a negative number
  // from reaching SQLite, where it would lift the limit.
  const std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 50;
  constexpr std::string_view kParseFailed = "DB outbox parse failed: ";
  // Rows with status 'sent' are left out here, unlike in read_outbox_batch, so this list can be
  // shorter than the queue that is pushed.
  return db::query_rows(guard.connection(),
                        "SELECT " + std::string(kOutboxColumns) +
                            " FROM outbox WHERE workspace_id = ?1 AND status = 'pending'"
                            " ORDER BY created_at ASC LIMIT ?2",
                        db::per_stage_prefixed{"DB outbox list prepare failed: ", "DB outbox list query failed: ",
                                               kParseFailed, kParseFailed},
                        read_outbox_row, workspace_id, n);
}

Result<SyncOutboxCounts> sync_outbox_count(state::AppRuntimeState&, db::DatabaseState& state,
                                           const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(state, workspace_id));
  // Both the query and the label of the result take the id from the guard, so the counts carry the
  // name of the workspace they were made for.
  const auto partition = TRY(count_outbox_status_partitions(guard.connection(), guard.workspace_id()));
  return outbox_counts_of(guard.workspace_id(), partition);
}

Result<OkResult> sync_outbox_delete_acked(db::DatabaseState& state, const std::string& workspace_id) {
  auto conn = TRY(db::open_active_database(state));
  auto run = [&]() -> db::DbStatus {
    // These are the two words counted as acked in the partition; the lists must stay alike for the
    // completed cleanup count to match what is deleted here. Pending, sent, conflict and rejected
    // rows remain.
    auto stmt = TRY(conn.prepare("DELETE FROM outbox WHERE workspace_id = ?1 AND status IN ('acked', 'duplicate')"));
    TRY_VOID(stmt.bind_all(workspace_id));
    return stmt.run();
  };
  if (auto done = run(); !done) return fail(with_context("DB outbox cleanup failed: ", done.error()));
  // Success does not tell how many rows went; deleting none gives the same result.
  return OkResult{};
}

}  // namespace tovemar::sync
