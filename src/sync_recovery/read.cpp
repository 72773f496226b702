// Read repair, audit, invariant check, census, diagnostics and documents.
#include "sync_recovery/read.h"

#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "sync_recovery/actions.h"
#include "sync_recovery/codes.h"
#include "sync_recovery/raw_values.h"
#include "sync_recovery/sweep.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync_recovery {

TOVEMAR_RECORD_DEFINE(SyncRecoveryBucket)
TOVEMAR_RECORD_DEFINE(SyncRecoveryDiagnostics)
TOVEMAR_RECORD_DEFINE(SyncRecoverySafeItem)
TOVEMAR_RECORD_DEFINE(SyncRecoverySafeAttempt)
TOVEMAR_RECORD_DEFINE(SyncRecoverySafeDocument)
TOVEMAR_RECORD_DEFINE(SyncRecoveryFullDocument)
TOVEMAR_RECORD_DEFINE(SyncRecoveryExportEstimate)

namespace {

// SQL fragments shared by several reads.
#define ATTEMPT_WITHOUT_MATCHING_ITEM                                                                             \
  "(a.attempt_state = 'active' AND NOT EXISTS (SELECT 1 FROM sync_recovery_items j WHERE j.workspace_id = "        \
  "a.workspace_id AND j.recovery_id = a.recovery_id AND j.lifecycle_state = 'resolving' AND "                      \
  "j.resolution_mutation_id = a.mutation_id))"
// Takes an attempt in whatever state, while the fragment above looks at active ones. An active
// attempt without an item meets both, so the reads join them with OR to count it once. Both expect
// the attempts table under the alias a.
#define ATTEMPT_WITHOUT_ITEM                                                                                      \
  "(NOT EXISTS (SELECT 1 FROM sync_recovery_items j WHERE j.workspace_id = a.workspace_id AND j.recovery_id = "    \
  "a.recovery_id))"
// A row marked erased still counts while one of the five content columns holds a value, so the
// mark alone is not taken as proof of erasure.
#define CONTENT_LEFT                                                                                              \
  "(content_state <> 'erased' OR payload_json IS NOT NULL OR source_last_error IS NOT NULL OR source_status_raw " \
  "IS NOT NULL OR source_record_raw_json IS NOT NULL OR local_entity_snapshot_json IS NOT NULL)"
// Settled items that still hold content. The erase step in repair_recovery_reads sets the state
// and clears the same five columns, so a treated row leaves this set; a content column added to
// one must be added to the other.
#define ERASURE_PENDING "(lifecycle_state IN ('resolved', 'discarded', 'auto_retired') AND " CONTENT_LEFT ")"
// The reverse case: an item still in progress whose content is no longer retained.
#define LIVE_CONTENT_FAULT "(lifecycle_state IN ('open', 'resolving') AND content_state <> 'retained')"
// Needs the items table under the alias i. The attempt must carry the mutation id stored on the
// item, so an active attempt for another mutation does not satisfy it.
#define RESOLVING_WITHOUT_ACTIVE_ATTEMPT                                                                          \
  "(lifecycle_state = 'resolving' AND (resolution_mutation_id IS NULL OR NOT EXISTS (SELECT 1 FROM "               \
  "sync_recovery_resolution_attempts a WHERE a.workspace_id = i.workspace_id AND a.recovery_id = i.recovery_id "   \
  "AND a.mutation_id = i.resolution_mutation_id AND a.attempt_state = 'active')))"
// The opposite direction: an active attempt is allowed only while its item is resolving, so an
// open item with one is a mismatch.
#define SETTLED_WITH_ACTIVE_ATTEMPT                                                                               \
  "(lifecycle_state <> 'resolving' AND EXISTS (SELECT 1 FROM sync_recovery_resolution_attempts a WHERE "           \
  "a.workspace_id = i.workspace_id AND a.recovery_id = i.recovery_id AND a.attempt_state = 'active'))"
// An outbox row is covered once an item in the workspace bound to ?1 names its mutation id.
// Covered rows are then reported through the item and not a second time from the outbox.
#define OUTBOX_COVERED                                                                                            \
  "(typeof(o.mutation_id) = 'text' AND EXISTS (SELECT 1 FROM sync_recovery_items c WHERE c.workspace_id = ?1 "     \
  "AND c.source_mutation_id = o.mutation_id))"
// The IS NULL test is needed because NULL NOT IN (...) yields NULL and would drop the row. The
// fragment has no outer brackets, so a caller that adds an OR beside it must bracket it first.
#define UNSWEPT_OUTBOX                                                                                            \
  "typeof(o.workspace_id) = 'text' AND o.workspace_id = ?1 AND (o.status IS NULL OR o.status NOT IN ('pending', "  \
  "'sent', 'acked', 'duplicate')) AND NOT " OUTBOX_COVERED
// The column name is pasted in as a string literal. NULL and unknown words end as "other", the
// same result as map_entity_category gives in C++, so the two must change together.
#define ENTITY_CATEGORY(col)                                                                                      \
  "CASE WHEN " col " IN ('task', 'note', 'template') THEN " col " WHEN " col                                      \
  " = 'workspace_invoice' THEN 'invoice' ELSE 'other' END"
// The SQL twin of map_operation_category, with the same three words and the same fallback.
#define OPERATION_CATEGORY(col) "CASE WHEN " col " IN ('create', 'update', 'delete') THEN " col " ELSE 'other' END"
// NULL or an unknown state reads as "orphaned", which is also the fallback in read_full_attempts.
#define ATTEMPT_STATE_WORD(col)                                                                                   \
  "CASE WHEN " col " IN ('active', 'applied', 'duplicate', 'conflict', 'rejected', 'invalid', "                  \
  "'template_version_conflict', 'invoice_transition_rejected', 'deterministic_terminal') THEN " col               \
  " ELSE 'orphaned' END"

// A busy database gets its own code, so the caller can tell lock contention from an audit that
// really failed.
std::string invariant_audit_error(const db::DbError& e) {
  return std::string(e.is_busy() ? code::kBusy : code::kInvariantAuditFailed);
}

// Replaces the database error with the caller's fixed code; the details of the error do not travel
// further.
template <class T>
Result<T> or_code(db::DbResult<T> r, std::string_view failure) {
  if (!r) return fail(std::string(failure));
  return std::move(*r);
}

// Text that must be stored as text and be valid UTF-8.
std::optional<std::string> utf8_text(const db::Statement& s, int i) {
  // The class is tested before reading because SQLite would otherwise convert a number to text and
  // hide the wrong class.
  if (s.column_type(i) != db::ColumnType::Text) return std::nullopt;
  auto bytes = s.column_text(i);
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// Reads the first row as integers, with columns matching the number of selected expressions. SUM
// over no rows is NULL in SQL, which is why the callers wrap their sums in COALESCE(..., 0).
template <class... P>
db::DbResult<std::vector<std::int64_t>> aggregate_row(db::Connection& conn, std::string_view sql, int columns,
                                                      const P&... params) {
  auto stmt = TRY(conn.prepare(sql));
  TRY_VOID(stmt.bind_all(params...));
  if (!TRY(stmt.step())) return std::unexpected(db::DbError{0, "no row"});
  std::vector<std::int64_t> out;
  for (int i = 0; i < columns; ++i) out.push_back(TRY(stmt.get_i64(i)));
  return out;
}

// --- Resolution repair -----------------------------------------------------

struct RepairCandidate {
  std::string recovery_id;
  std::string mutation_id;
  // Empty when the LEFT JOIN found no attempt for the item's mutation id; repair_one refuses such
  // a candidate.
  std::optional<std::string> attempt_state;
};

// Deleting nothing still succeeds, so a repair can pass here when the outbox row is already gone.
db::DbStatus delete_replacement(db::Connection& conn, std::string_view ws, std::string_view mutation_id) {
  auto stmt = TRY(conn.prepare("DELETE FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2"));
  TRY_VOID(stmt.bind_all(ws, mutation_id));
  return stmt.run();
}

// Brings one resolving item in line with its attempt. It first reads the outbox row of the
// replacement mutation, then acts on the attempt's state, and on an active attempt also on the
// row's status. A failure is meant to undo the whole batch, so the caller must not commit after
// one.
Status repair_one(db::Connection& conn, std::string_view ws, const RepairCandidate& c, std::int64_t now) {
  auto repair_failed = []() { return fail(std::string("repair")); };
  enum class Row { Missing, Foreign, Status };
  Row kind = Row::Missing;
  std::string status;
  {
    // Looks up by mutation id alone, so a row of another workspace is seen as foreign instead of
    // missing. A status that is not text becomes a word that no branch below accepts.
    auto stmt = conn.prepare(
        "SELECT (typeof(workspace_id) = 'text' AND workspace_id = ?1), CASE WHEN typeof(status) = 'text' THEN "
        "status ELSE '__integrity__' END FROM outbox WHERE mutation_id = ?2 LIMIT 1");
    if (!stmt || !stmt->bind_all(ws, c.mutation_id)) return repair_failed();
    const auto row = stmt->step();
    if (!row) return repair_failed();
    if (*row) {
      const auto own = stmt->get_i64(0);
      const auto word = stmt->get_text(1);
      if (!own || !word) return repair_failed();
      kind = *own ? Row::Status : Row::Foreign;
      status = *word;
    }
  }
  // Both cases stop before the first write: the outbox row belongs elsewhere, or there is no
  // attempt to say how the item should end.
  if (kind == Row::Foreign || !c.attempt_state) return repair_failed();
  const std::string& state = *c.attempt_state;
  // Runs an update that must touch exactly one row. The change count belongs to the latest
  // statement, so it is read right after the run. Zero means the item no longer matches the state
  // named in the WHERE clause.
  auto changed_one = [&](std::string_view sql, auto&&... params) -> Status {
    auto stmt = conn.prepare(sql);
    if (!stmt || !stmt->bind_all(params...) || !stmt->run()) return repair_failed();
    if (conn.changes() != 1) return repair_failed();
    return {};
  };
  // The attempt already succeeded but the item was left resolving. The outbox row is removed and
  // the item is settled and emptied in one update, with ?1 giving resolved_at and
  // content_erased_at the same time.
  if (state == "applied" || state == "duplicate") {
    if (!delete_replacement(conn, ws, c.mutation_id)) return repair_failed();
    return changed_one(
        "UPDATE sync_recovery_items SET lifecycle_state = 'resolved', resolved_at = ?1, content_state = 'erased', "
        "content_erased_at = ?1, content_erasure_reason = 'resolved', resolution_outcome = ?2, payload_json = NULL, "
        "source_last_error = NULL, source_status_raw = NULL, source_record_raw_json = NULL, "
        "local_entity_snapshot_json = NULL WHERE workspace_id = ?3 AND recovery_id = ?4 AND lifecycle_state = "
        "'resolving' AND resolution_mutation_id = ?5",
        now, state, ws, c.recovery_id, c.mutation_id);
  }
  if (state == "active") {
    // An active attempt without an outbox row has nothing left to send. The attempt is closed as
    // orphaned and the item goes back to open without its mutation id, so it can be acted on
    // again.
    if (kind == Row::Missing) {
      if (!complete_recovery_resolution_attempt(conn, ws, c.recovery_id, c.mutation_id, "orphaned", "orphaned", now)) {
        return repair_failed();
      }
      auto stmt = conn.prepare(
          "UPDATE sync_recovery_items SET lifecycle_state = 'open', resolution_mutation_id = NULL, "
          "resolution_outcome = NULL WHERE workspace_id = ?1 AND recovery_id = ?2 AND lifecycle_state = "
          "'resolving' AND resolution_mutation_id = ?3");
      if (!stmt || !stmt->bind_all(ws, c.recovery_id, c.mutation_id) || !stmt->run()) return repair_failed();
      return {};
    }
    // The replacement is still on its way, so attempt and item stay as they are.
    if (status == "pending" || status == "sent") return {};
    Result<std::int64_t> done = 0;
    // From here the outbox row already has a final status that the attempt has not taken over.
    // Acked and duplicate resolve the item; rejected and conflict reopen it with the matching
    // failure class.
    if (status == "acked") {
      done = resolve_recovery_item(conn, ws, c.recovery_id, c.mutation_id, ResolutionOutcome::Applied, now);
    } else if (status == "duplicate") {
      done = resolve_recovery_item(conn, ws, c.recovery_id, c.mutation_id, ResolutionOutcome::Duplicate, now);
    } else if (status == "rejected") {
      done = reopen_recovery_item(conn, ws, c.recovery_id, c.mutation_id, FailureClass::Rejected, now);
    } else if (status == "conflict") {
      done = reopen_recovery_item(conn, ws, c.recovery_id, c.mutation_id, FailureClass::Conflict, now);
    } else {
      // Reached by an unknown status, including the marker that stands for a non-text one.
      return repair_failed();
    }
    if (!done) return repair_failed();
    return {};
  }
  // A failure class or orphaned: finish the reopen.
  if (!delete_replacement(conn, ws, c.mutation_id)) return repair_failed();
  // Reopening requires retained content. An item whose content was erased matches no row, so
  // changed_one reports a failure and the deleted outbox row comes back with the rollback.
  return changed_one(
      "UPDATE sync_recovery_items SET lifecycle_state = 'open', resolution_mutation_id = NULL, resolution_outcome = "
      "NULL WHERE workspace_id = ?1 AND recovery_id = ?2 AND lifecycle_state = 'resolving' AND "
      "resolution_mutation_id = ?3 AND content_state = 'retained'",
      ws, c.recovery_id, c.mutation_id);
}

// The resolution repair in its own transaction; false when it failed (and
// was rolled back).
bool run_resolution_repair(db::Connection& conn, std::string_view ws) {
  // IMMEDIATE takes the write lock before the first read, so another connection cannot change the
  // rows between the checks and the updates.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return false;
  // One time for the batch, so items repaired together carry the same timestamp.
  const std::int64_t now = time::now_millis();
  const auto mismatched = aggregate_row(conn,
                                        "SELECT COUNT(*) FROM sync_recovery_resolution_attempts a WHERE "
                                        "a.workspace_id = ?1 AND " ATTEMPT_WITHOUT_MATCHING_ITEM,
                                        1, ws);
  // A single active attempt without its matching item blocks the repair for this workspace before
  // anything is written, since the item side could not be trusted to tell the outcome.
  if (!mismatched || (*mismatched)[0] > 0) return false;
  std::vector<RepairCandidate> candidates;
  {
    // Picks resolving items whose attempt or outbox row disagrees with them. An active attempt
    // with the workspace's own pending or sent row is the normal case and is left out. The LEFT
    // JOINs keep items whose attempt or outbox row is absent, and LIMIT leaves the remainder to a
    // later call.
    auto stmt = conn.prepare(
        "SELECT i.recovery_id, i.resolution_mutation_id, a.attempt_state FROM sync_recovery_items i "
        "LEFT JOIN sync_recovery_resolution_attempts a ON a.workspace_id = i.workspace_id AND a.recovery_id = "
        "i.recovery_id AND a.mutation_id = i.resolution_mutation_id "
        "LEFT JOIN outbox o ON o.mutation_id = i.resolution_mutation_id "
        "WHERE i.workspace_id = ?1 AND i.lifecycle_state = 'resolving' AND (a.attempt_id IS NULL OR "
        "a.attempt_state <> 'active' OR o.rowid IS NULL OR typeof(o.workspace_id) <> 'text' OR o.workspace_id <> "
        "i.workspace_id OR typeof(o.status) <> 'text' OR o.status NOT IN ('pending', 'sent')) "
        "ORDER BY i.recovery_id LIMIT ?2");
    if (!stmt || !stmt->bind_all(ws, kRepairBatch)) return false;
    while (true) {
      const auto row = stmt->step();
      if (!row) return false;
      if (!*row) break;
      auto id = stmt->get_text(0);
      auto mutation = stmt->get_text(1);
      auto state = stmt->get_optional_text(2);
      // A false state here is a failed read. A NULL attempt state passes this test and is stored
      // as an empty optional.
      if (!id || !mutation || !state) return false;
      // Candidates are collected before the first update, because repair_one changes the tables
      // this query is reading.
      candidates.push_back({std::move(*id), std::move(*mutation), std::move(*state)});
    }
  }
  for (const auto& c : candidates) {
    // Returning here skips the commit, so repairs already made in this batch are undone as well.
    if (!repair_one(conn, ws, c, now)) return false;
  }
  return tx->commit().has_value();
}

}  // namespace

// --- Audit and repair ---------------------------------------------------------

Result<RecoveryReadAudit> audit_recovery_reads(db::Connection& conn, std::string_view workspace_id) {
  // Yields the pending erasures, the live items without retained content, and the mismatches. The
  // last sum adds faults seen from items to faults seen from attempts, so one problem can count
  // twice: an open item with an active attempt gives 1 from each side, 2 in total.
  const auto row = aggregate_row(
      conn,
      "SELECT COALESCE(SUM(CASE WHEN " ERASURE_PENDING " THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN " LIVE_CONTENT_FAULT " THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN " RESOLVING_WITHOUT_ACTIVE_ATTEMPT " OR " SETTLED_WITH_ACTIVE_ATTEMPT
      " OR (lifecycle_state = 'resolved' AND (resolution_outcome NOT IN ('applied', 'duplicate') OR "
      "resolution_mutation_id IS NULL)) THEN 1 ELSE 0 END), 0) + (SELECT COUNT(*) FROM "
      "sync_recovery_resolution_attempts a WHERE a.workspace_id = ?1 AND (" ATTEMPT_WITHOUT_ITEM
      " OR " ATTEMPT_WITHOUT_MATCHING_ITEM ")) FROM sync_recovery_items i WHERE i.workspace_id = ?1",
      3, workspace_id);
  if (!row) return fail(std::string(code::kReadAuditFailed));
  // The audit itself changes nothing, so the flag starts false and repair_recovery_reads fills it
  // in.
  return RecoveryReadAudit{(*row)[0], (*row)[1], (*row)[2], false};
}

// Repairs first and then audits, so the counts describe the state after the repair. A failed
// repair is reported in the flag and does not make this call fail; an audit that cannot be read
// does.
Result<RecoveryReadAudit> repair_recovery_reads(db::Connection& conn, std::string_view workspace_id) {
  // A plain read that spares a workspace with no resolving item and no unmatched active attempt
  // the write lock.
  const auto gate = aggregate_row(conn,
                                  "SELECT EXISTS (SELECT 1 FROM sync_recovery_items WHERE workspace_id = ?1 AND "
                                  "lifecycle_state = 'resolving') OR EXISTS (SELECT 1 FROM "
                                  "sync_recovery_resolution_attempts a WHERE a.workspace_id = ?1 AND "
                                  ATTEMPT_WITHOUT_MATCHING_ITEM ")",
                                  1, workspace_id);
  if (!gate) return fail(std::string(code::kReadAuditFailed));
  bool repair_failed = false;
  if ((*gate)[0] != 0) {
    repair_failed = !run_resolution_repair(conn, workspace_id);
    // Closes a transaction that is still open after the repair, so the audit below does not run
    // inside it.
    db::rollback_if_open(conn);
  }
  auto audit = TRY(audit_recovery_reads(conn, workspace_id));
  audit.repair_failed = repair_failed;
  // The common case ends here without a second write transaction.
  if (audit.erasure_pending_count == 0) return audit;
  // Empties settled items in a batch of at most kRepairBatch. COALESCE keeps an erasure time that
  // was already recorded. The reason follows the lifecycle, and ELSE can only mean auto_retired
  // because ERASURE_PENDING admits three states.
  auto erase = [&]() -> db::DbStatus {
    auto tx = TRY(db::Transaction::begin(conn, "BEGIN IMMEDIATE"));
    auto stmt = TRY(conn.prepare(
        "UPDATE sync_recovery_items SET content_state = 'erased', payload_json = NULL, source_last_error = NULL, "
        "source_status_raw = NULL, source_record_raw_json = NULL, local_entity_snapshot_json = NULL, "
        "content_erased_at = COALESCE(content_erased_at, ?2), content_erasure_reason = CASE lifecycle_state WHEN "
        "'resolved' THEN 'resolved' WHEN 'discarded' THEN 'discarded' ELSE 'auto_retired' END WHERE recovery_id "
        "IN (SELECT recovery_id FROM sync_recovery_items WHERE workspace_id = ?1 AND " ERASURE_PENDING
        " ORDER BY recovery_id LIMIT ?3)"));
    TRY_VOID(stmt.bind_all(workspace_id, time::now_millis(), kRepairBatch));
    TRY_VOID(stmt.run());
    return tx.commit();
  };
  // The first audit still holds because the erase did not commit, so it is returned with the flag
  // raised.
  if (!erase()) {
    db::rollback_if_open(conn);
    audit.repair_failed = true;
    return audit;
  }
  // Counts again after the erase. With 5 more pending items than kRepairBatch, this audit still
  // reports 5 and the next call goes on from there.
  auto again = TRY(audit_recovery_reads(conn, workspace_id));
  // The new audit starts with a false flag, so an earlier failure of the resolution repair has to
  // be carried over.
  again.repair_failed = repair_failed;
  return again;
}

// --- Census and invariants ---------------------------------------------------

Result<OutboxWorkspaceCensus> census_outbox_workspace_ids(db::Connection& conn) {
  auto run = [&]() -> db::DbResult<OutboxWorkspaceCensus> {
    OutboxWorkspaceCensus census;
    // A comparison gives 1 or 0 in SQLite, so SUM counts the matches. The text total is kept to
    // tell later whether the paged scan reached the end.
    const auto totals = TRY(aggregate_row(conn,
                                          "SELECT COALESCE(SUM(typeof(workspace_id) = 'text'), 0), "
                                          "COALESCE(SUM(typeof(workspace_id) <> 'text'), 0) FROM outbox",
                                          2));
    census.non_text_count = totals[1];
    // Starts at the smallest integer because a rowid may be negative; starting at 0 would pass
    // over such rows.
    std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
    std::int64_t scanned = 0;
    auto page = TRY(conn.prepare(
        "SELECT rowid, workspace_id FROM outbox WHERE typeof(workspace_id) = 'text' AND rowid > ?1 "
        "ORDER BY rowid LIMIT ?2"));
    // Each page goes on after the last rowid of the one before, which avoids rescanning as OFFSET
    // would. The page count caps the work on a very large outbox.
    for (int p = 0; p < kCensusPages; ++p) {
      // SQLite refuses new bindings on a statement that has been stepped, so it is reset before
      // every page.
      page.reset();
      TRY_VOID(page.bind_all(cursor, kCensusPageSize));
      std::int64_t rows = 0;
      while (TRY(page.step())) {
        ++rows;
        // The cursor moves before the checks below, so a row that is skipped with continue is not
        // read again on the next page.
        cursor = TRY(page.get_i64(0));
        if (page.column_type(1) != db::ColumnType::Text) {
          ++census.non_text_count;
          continue;
        }
        const std::string id = page.column_text(1);
        // UTF-8 is tested first, so the blank test sees valid text and a row falls into one of the
        // two counts at most.
        if (!text::is_valid_utf8(id)) {
          ++census.invalid_utf8_count;
        } else if (text::is_blank(id)) {
          ++census.blank_count;
        }
      }
      scanned += rows;
      // A page that is not full was the last one.
      if (rows < kCensusPageSize) break;
    }
    // If 1000 rows have a text id and the pages covered 800, the result is marked incomplete and
    // its counts are lower bounds.
    census.scan_incomplete = scanned < totals[0];
    return census;
  };
  auto census = run();
  if (!census) return fail(invariant_audit_error(census.error()));
  return *census;
}

// Covers the whole database, with no workspace bound. The first broken rule ends the check, and a
// database error comes back as busy or as a failed audit instead of a violation.
Status check_sync_recovery_invariants(db::Connection& conn) {
  const auto census = TRY(census_outbox_workspace_ids(conn));
  // Blank ids are counted by the census but are no violation here. An incomplete scan is one,
  // since the rows not reached could hold a bad id.
  if (census.non_text_count > 0 || census.invalid_utf8_count > 0 || census.scan_incomplete) {
    return fail(std::string(code::kInvariantViolation));
  }
  // The alias i is required by the two fragments with subqueries. Joining the four with OR counts
  // an item once even if it breaks several rules; attempts without an item are not part of this
  // check.
  const auto broken = aggregate_row(conn,
                                    "SELECT COUNT(*) FROM sync_recovery_items i WHERE " ERASURE_PENDING
                                    " OR " LIVE_CONTENT_FAULT " OR " RESOLVING_WITHOUT_ACTIVE_ATTEMPT
                                    " OR " SETTLED_WITH_ACTIVE_ATTEMPT,
                                    1);
  if (!broken) return fail(invariant_audit_error(broken.error()));
  if ((*broken)[0] > 0) return fail(std::string(code::kInvariantViolation));
  return {};
}

// --- Diagnostics ----------------------------------------------------------------

std::optional<std::int64_t> last_successful_sync_at(const std::optional<std::string>& last_success_at,
                                                    std::optional<std::int64_t> last_sync_at) {
  // A stored success time that does not parse is passed over in favour of last_sync_at, so a
  // damaged text does not hide the older value.
  if (last_success_at) {
    if (const auto parsed = time::parse_rfc3339(*last_success_at)) return parsed;
  }
  return last_sync_at;
}

namespace {

// Expects a query with the workspace as ?1, the bucket word in column 0 and its count in column 1.
// The order of the buckets comes from the query.
Result<std::vector<SyncRecoveryBucket>> read_recovery_buckets(db::Connection& conn, std::string_view sql,
                                                              std::string_view workspace_id) {
  auto run = [&]() -> db::DbResult<std::vector<SyncRecoveryBucket>> {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(workspace_id));
    std::vector<SyncRecoveryBucket> out;
    while (TRY(stmt.step())) out.push_back({TRY(stmt.get_text(0)), TRY(stmt.get_i64(1))});
    return out;
  };
  return or_code(run(), code::kBucketReadFailed);
}

}  // namespace

// Takes the audit as an argument so that its counts match the repair the caller has just run. Any
// failed part fails the call with that part's own code, except the sync state row, which may be
// absent.
Result<SyncRecoveryDiagnostics> read_recovery_diagnostics(db::Connection& conn, std::string_view workspace_id,
                                                          const RecoveryReadAudit& audit) {
  const auto census = TRY(census_outbox_workspace_ids(conn));
  // Five sums in the order used below: pending, sent, finished, uncovered conflict or rejected,
  // and uncovered rows with a NULL or unknown status. A rejected row that already has an item is
  // in none of them, as the item stands for it.
  const auto outbox = TRY(or_code(
      aggregate_row(conn,
                    "SELECT COALESCE(SUM(o.status = 'pending'), 0), COALESCE(SUM(o.status = 'sent'), 0), "
                    "COALESCE(SUM(o.status IN ('acked', 'duplicate')), 0), COALESCE(SUM(o.status IN ('conflict', "
                    "'rejected') AND NOT " OUTBOX_COVERED "), 0), COALESCE(SUM((o.status IS NULL OR o.status NOT IN "
                    "('pending', 'sent', 'acked', 'duplicate', 'conflict', 'rejected')) AND NOT " OUTBOX_COVERED
                    "), 0) FROM outbox o WHERE typeof(o.workspace_id) = 'text' AND o.workspace_id = ?1",
                    5, workspace_id),
      code::kDiagnosticsOutboxFailed));
  // Total, open items needing review, resolving, auto-retired, resolved and discarded, read later
  // as items[0] to items[5].
  const auto items = TRY(or_code(
      aggregate_row(conn,
                    "SELECT COUNT(*), COALESCE(SUM(requires_user_review = 1 AND lifecycle_state = 'open'), 0), "
                    "COALESCE(SUM(lifecycle_state = 'resolving'), 0), COALESCE(SUM(lifecycle_state = "
                    "'auto_retired'), 0), COALESCE(SUM(lifecycle_state = 'resolved'), 0), "
                    "COALESCE(SUM(lifecycle_state = 'discarded'), 0) FROM sync_recovery_items WHERE workspace_id = ?1",
                    6, workspace_id),
      code::kDiagnosticsItemsFailed));
  // The third sum is a subset of the second. It is kept apart because an attempt without an item
  // is an incident of its own, while a mismatched one already shows through its item.
  const auto attempts = TRY(or_code(
      aggregate_row(conn,
                    "SELECT COALESCE(SUM(a.attempt_state NOT IN ('active', 'applied', 'duplicate')), 0), "
                    "COALESCE(SUM(" ATTEMPT_WITHOUT_ITEM " OR " ATTEMPT_WITHOUT_MATCHING_ITEM "), 0), "
                    "COALESCE(SUM(" ATTEMPT_WITHOUT_ITEM "), 0) FROM sync_recovery_resolution_attempts a "
                    "WHERE a.workspace_id = ?1",
                    3, workspace_id),
      code::kDiagnosticsAttemptsFailed));
  SyncRecoveryDiagnostics d;
  {
    auto read = [&]() -> db::DbStatus {
      // Unknown words are mapped in the query: a bootstrap status becomes "unknown", while an
      // error code, having no ELSE, becomes NULL. Times of the wrong class also become NULL.
      auto stmt = TRY(conn.prepare(
          "SELECT CASE WHEN bootstrap_status IN ('none', 'in_progress', 'completed', 'failed') THEN "
          "bootstrap_status ELSE 'unknown' END, CASE WHEN bootstrap_error_code IN ('bootstrap_failed', "
          "'local_changes_blocked', 'stale_context') THEN bootstrap_error_code END, CASE WHEN "
          "typeof(last_success_at) = 'text' THEN last_success_at END, CASE WHEN typeof(last_sync_at) = 'integer' "
          "THEN last_sync_at END FROM sync_state WHERE workspace_id = ?1"));
      TRY_VOID(stmt.bind_all(workspace_id));
      // A workspace without a sync state row is not an error; the fields keep their default
      // values.
      if (!TRY(stmt.step())) return {};
      d.bootstrap_status = TRY(stmt.get_text(0));
      d.bootstrap_failure_code = TRY(stmt.get_optional_text(1));
      const auto success = TRY(stmt.get_optional_text(2));
      d.last_successful_sync_at = last_successful_sync_at(success, TRY(stmt.get_optional_i64(3)));
      return {};
    };
    if (!read()) return fail(std::string(code::kDiagnosticsSyncStateFailed));
  }
  // GROUP BY 1 groups by the mapped word, not the stored one. Two rows with an unknown
  // classification and one stored as corrupt_outbox_row make a single bucket of 3.
  d.classification_buckets = TRY(read_recovery_buckets(
      conn,
      "SELECT CASE WHEN classification IN ('legacy_note_pin', 'legacy_task_focus', 'terminal_outbox_mutation') "
      "THEN classification ELSE 'corrupt_outbox_row' END, COUNT(*) FROM sync_recovery_items WHERE workspace_id = "
      "?1 GROUP BY 1 ORDER BY 1",
      workspace_id));
  d.reason_buckets = TRY(read_recovery_buckets(
      conn,
      "SELECT CASE WHEN safe_reason_code IN ('legacy_note_pin', 'legacy_task_focus', 'conflict', 'rejected', "
      "'unknown_status') THEN safe_reason_code ELSE 'local_storage_integrity' END, COUNT(*) FROM "
      "sync_recovery_items WHERE workspace_id = ?1 GROUP BY 1 ORDER BY 1",
      workspace_id));
  // Groups by the mapped state as well, so unknown states are added to the orphaned bucket.
  d.attempt_outcome_buckets = TRY(read_recovery_buckets(
      conn,
      "SELECT " ATTEMPT_STATE_WORD("attempt_state") ", COUNT(*) FROM sync_recovery_resolution_attempts WHERE "
      "workspace_id = ?1 GROUP BY 1 ORDER BY 1",
      workspace_id));
  d.waiting_to_sync_count = outbox[0];
  d.in_flight_count = outbox[1];
  d.active_count = outbox[0] + outbox[1];
  d.completed_cleanup_count = outbox[2];
  d.terminal_awaiting_recovery_count = outbox[3];
  // Adds the audit's three counts to the uncovered rows with a bad status: 1 such row, 2 pending
  // erasures and 1 mismatch give 4. It counts findings rather than items, because one item can
  // appear in more than one part.
  d.integrity_awaiting_recovery_count =
      outbox[4] + audit.erasure_pending_count + audit.live_content_fault_count + audit.attempt_mismatch_count;
  // Database-wide, unlike the workspace counts around it. An unfinished scan adds one, so the
  // result cannot be zero when rows were left unread.
  d.unscoped_outbox_integrity_count =
      census.blank_count + census.non_text_count + census.invalid_utf8_count + (census.scan_incomplete ? 1 : 0);
  d.recovery_needs_review_count = items[1];
  d.recovery_resolving_count = items[2];
  d.recovery_attempt_terminal_count = attempts[0];
  d.recovery_attempt_integrity_count = attempts[1];
  d.auto_retired_count = items[3];
  d.resolved_count = items[4];
  d.discarded_count = items[5];
  // Chosen so that nothing counts twice: items, attempts without an item, and outbox rows without
  // an item. 5 items, 1 such attempt and 2 uncovered rejected rows give 8.
  d.incident_total = items[0] + attempts[2] + outbox[3] + outbox[4];
  d.audit_repair_failed = audit.repair_failed;
  return d;
}

// --- Safe reads -------------------------------------------------------------------

namespace {

// Maps the stored words to fixed ones inside the query, so no id, payload or error text leaves the
// database. The limit goes straight to SQLite, where -1 means no limit.
Result<std::vector<SyncRecoverySafeItem>> read_safe_outbox_entries(db::Connection& conn, std::string_view ws,
                                                                   std::int64_t limit) {
  auto run = [&]() -> db::DbResult<std::vector<SyncRecoverySafeItem>> {
    auto stmt = TRY(conn.prepare(
        "SELECT CASE WHEN o.status IN ('pending', 'sent', 'acked', 'duplicate', 'conflict', 'rejected') THEN "
        "o.status ELSE 'unknown' END, CASE WHEN typeof(o.mutation_id) = 'text' AND typeof(o.entity) = 'text' AND "
        "typeof(o.op) = 'text' THEN 'terminal_outbox_mutation' ELSE 'corrupt_outbox_row' END, CASE WHEN o.status "
        "IN ('conflict', 'rejected') THEN o.status ELSE 'local_storage_integrity' END, " ENTITY_CATEGORY("o.entity")
        ", " OPERATION_CATEGORY("o.op") " FROM outbox o WHERE " UNSWEPT_OUTBOX
        " ORDER BY o.created_at, o.rowid LIMIT ?2"));
    TRY_VOID(stmt.bind_all(ws, limit));
    std::vector<SyncRecoverySafeItem> out;
    while (TRY(stmt.step())) {
      // These rows have no item yet, so the lifecycle, the review flag and the content state are
      // constants, and there is no attempt to report.
      out.push_back({"outbox", TRY(stmt.get_text(0)), TRY(stmt.get_text(1)), TRY(stmt.get_text(2)),
                     "awaiting_recovery", true, TRY(stmt.get_text(3)), TRY(stmt.get_text(4)), "retained",
                     std::nullopt});
    }
    return out;
  };
  return or_code(run(), code::kSafeListFailed);
}

// Same shape as the outbox entries, but read from the items, so safe_read can put both in one
// list.
Result<std::vector<SyncRecoverySafeItem>> read_safe_item_entries(db::Connection& conn, std::string_view ws,
                                                                 std::int64_t limit) {
  auto run = [&]() -> db::DbResult<std::vector<SyncRecoverySafeItem>> {
    // Content is called retained only for an open or resolving item, so a settled one shows as
    // erased even before its content has been cleared. The subselect takes the attempt that
    // started last and gives NULL when there is none. A NULL review flag reads as 0.
    auto stmt = TRY(conn.prepare(
        "SELECT CASE WHEN source_status_code IN ('pending', 'sent', 'acked', 'duplicate', 'conflict', 'rejected') "
        "THEN source_status_code ELSE 'unknown' END, CASE WHEN classification IN ('legacy_note_pin', "
        "'legacy_task_focus', 'terminal_outbox_mutation') THEN classification ELSE 'corrupt_outbox_row' END, CASE "
        "WHEN safe_reason_code IN ('legacy_note_pin', 'legacy_task_focus', 'conflict', 'rejected', "
        "'unknown_status') THEN safe_reason_code ELSE 'local_storage_integrity' END, CASE WHEN lifecycle_state IN "
        "('open', 'resolving', 'resolved', 'discarded') THEN lifecycle_state ELSE 'auto_retired' END, "
        "COALESCE(requires_user_review = 1, 0), " ENTITY_CATEGORY("entity_type") ", " OPERATION_CATEGORY("operation")
        ", CASE WHEN lifecycle_state IN ('open', 'resolving') AND content_state = 'retained' THEN 'retained' ELSE "
        "'erased' END, (SELECT " ATTEMPT_STATE_WORD("a.attempt_state") " FROM sync_recovery_resolution_attempts a "
        "WHERE a.workspace_id = i.workspace_id AND a.recovery_id = i.recovery_id ORDER BY a.started_at DESC LIMIT 1) "
        "FROM sync_recovery_items i WHERE i.workspace_id = ?1 ORDER BY i.detected_at, i.recovery_id LIMIT ?2"));
    TRY_VOID(stmt.bind_all(ws, limit));
    std::vector<SyncRecoverySafeItem> out;
    while (TRY(stmt.step())) {
      out.push_back({"recovery", TRY(stmt.get_text(0)), TRY(stmt.get_text(1)), TRY(stmt.get_text(2)),
                     TRY(stmt.get_text(3)), TRY(stmt.get_i64(4)) != 0, TRY(stmt.get_text(5)), TRY(stmt.get_text(6)),
                     TRY(stmt.get_text(7)), TRY(stmt.get_optional_text(8))});
    }
    return out;
  };
  return or_code(run(), code::kSafeListFailed);
}

// Selects mapped words and no ids or times. The two CASE expressions without ELSE turn an unknown
// reason or late outcome into NULL.
Result<std::vector<SyncRecoverySafeAttempt>> read_safe_attempts(db::Connection& conn, std::string_view ws,
                                                                std::int64_t limit) {
  auto run = [&]() -> db::DbResult<std::vector<SyncRecoverySafeAttempt>> {
    auto stmt = TRY(conn.prepare(
        "SELECT " ATTEMPT_STATE_WORD("attempt_state") ", CASE WHEN safe_reason_code IN ('conflict', 'rejected', "
        "'invalid', 'template_version_conflict', 'invoice_transition_rejected', 'deterministic_terminal', "
        "'orphaned') THEN safe_reason_code END, CASE WHEN late_ack_outcome IN ('applied', 'duplicate') THEN "
        "late_ack_outcome END FROM sync_recovery_resolution_attempts WHERE workspace_id = ?1 ORDER BY started_at, "
        "attempt_id LIMIT ?2"));
    TRY_VOID(stmt.bind_all(ws, limit));
    std::vector<SyncRecoverySafeAttempt> out;
    while (TRY(stmt.step())) {
      out.push_back({TRY(stmt.get_text(0)), TRY(stmt.get_optional_text(1)), TRY(stmt.get_optional_text(2))});
    }
    return out;
  };
  return or_code(run(), code::kSafeAttemptReadFailed);
}

// Shared by the snapshot and the export; an absent limit means the export, which takes all rows.
Result<SyncRecoverySafeDocument> safe_read(db::Connection& conn, std::string_view ws, std::optional<std::int64_t> limit,
                                           std::string_view generated_at) {
  // Reading may write, because the repair comes first. A failed repair does not stop the safe
  // document; it is passed on through the diagnostics, unlike in the full read.
  const auto audit = TRY(repair_recovery_reads(conn, ws));
  SyncRecoverySafeDocument doc;
  doc.generated_at = std::string(generated_at);
  doc.diagnostics = TRY(read_recovery_diagnostics(conn, ws, audit));
  // A limit of 0 or below becomes 1 and 700 becomes 500. Without a limit, -1 tells SQLite not to
  // bound the rows.
  const std::int64_t l = limit ? std::min<std::int64_t>(*limit < 2 ? 1 : *limit, 500) : -1;
  doc.items = TRY(read_safe_outbox_entries(conn, ws, l));
  // Outbox rows take their places first and items share the rest: with a limit of 10 and 4 outbox
  // rows, up to 6 items follow. A full list skips the item query.
  if (!limit || static_cast<std::int64_t>(doc.items.size()) < l) {
    auto items = TRY(read_safe_item_entries(conn, ws, limit ? l - static_cast<std::int64_t>(doc.items.size()) : -1));
    for (auto& item : items) doc.items.push_back(std::move(item));
  }
  // Attempts have the whole limit to themselves, whatever number of items was listed.
  doc.attempts = TRY(read_safe_attempts(conn, ws, l));
  return doc;
}

}  // namespace

Result<SyncRecoverySafeDocument> read_safe_recovery_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                             std::int64_t limit, std::string_view generated_at) {
  return safe_read(conn, workspace_id, limit, generated_at);
}

Result<SyncRecoverySafeDocument> read_safe_recovery_export(db::Connection& conn, std::string_view workspace_id,
                                                           std::string_view generated_at) {
  return safe_read(conn, workspace_id, std::nullopt, generated_at);
}

// --- Full read ---------------------------------------------------------------------

namespace {

using Words = std::span<const std::string_view>;

// The result points into the word table or at the fallback, not into stored, so it stays valid
// after the stored string is gone.
std::string_view word_or(const std::optional<std::string>& stored, Words known, std::string_view fallback) {
  if (stored) {
    for (const auto k : known) {
      if (*stored == k) return k;
    }
  }
  return fallback;
}

// For fields where an unknown or absent word should read as JSON null instead of a fallback word.
nlohmann::json optional_word(const std::optional<std::string>& stored, Words known) {
  const auto w = word_or(stored, known, "");
  return w.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(w));
}

nlohmann::json optional_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json exact(const db::Statement& s, int i) { return exact_value_json(read_raw_value(s, i)).get(); }

constexpr std::string_view kStatusWords[] = {"pending", "sent", "acked", "duplicate", "conflict", "rejected"};
constexpr std::string_view kClassificationWords[] = {"legacy_note_pin", "legacy_task_focus",
                                                     "terminal_outbox_mutation", "corrupt_outbox_row"};
// Leaves out corrupt_outbox_row, which is the fallback of map_classification anyway, so both lists
// lead to the same result.
constexpr std::string_view kShownClassificationWords[] = {"legacy_note_pin", "legacy_task_focus",
                                                          "terminal_outbox_mutation"};
constexpr std::string_view kReasonWords[] = {"legacy_note_pin", "legacy_task_focus", "conflict",
                                             "rejected",        "unknown_status",    "local_storage_integrity"};
// Shorter than kReasonWords by local_storage_integrity, which map_safe_reason returns as its
// fallback.
constexpr std::string_view kShownReasonWords[] = {"conflict", "rejected", "unknown_status", "legacy_note_pin",
                                                  "legacy_task_focus"};
constexpr std::string_view kSafeReasonAttemptWords[] = {
    "conflict", "rejected", "invalid", "template_version_conflict", "invoice_transition_rejected",
    "deterministic_terminal", "orphaned"};
// Has no "active", because read_full_attempts handles that state in a branch of its own.
constexpr std::string_view kFinalAttemptWords[] = {
    "applied", "duplicate", "conflict", "rejected", "invalid", "template_version_conflict",
    "invoice_transition_rejected", "deterministic_terminal", "orphaned"};
constexpr std::string_view kLifecycleWords[] = {"open", "resolving", "resolved", "discarded", "auto_retired"};
constexpr std::string_view kErasureWords[] = {"resolved", "discarded", "auto_retired"};
constexpr std::string_view kSnapshotStateWords[] = {"captured", "entity_absent", "unsupported_entity", "not_required"};
constexpr std::string_view kAcceptedWords[] = {"applied", "duplicate"};
constexpr std::string_view kStorageClassWords[] = {"null", "integer", "real", "text", "blob"};
// Invoices are missing here on purpose: their stored word differs from the shown one and
// map_entity_category handles it first.
constexpr std::string_view kEntityWords[] = {"task", "note", "template"};
constexpr std::string_view kOperationWords[] = {"create", "update", "delete"};

Result<std::vector<json::Value>> read_full_outbox_entries(db::Connection& conn, std::string_view ws) {
  // Paired by index with the thirteen selected columns below, so a change in the order of one list
  // must be made in the other.
  static constexpr std::string_view kMembers[] = {"mutationId", "deviceId", "workspaceId", "entity", "operation",
                                                  "entityId", "baseVersion", "payloadJson", "clientTimestamp",
                                                  "status", "lastError", "createdAt", "updatedAt"};
  auto run = [&]() -> db::DbResult<std::vector<json::Value>> {
    auto stmt = TRY(conn.prepare(
        "SELECT o.mutation_id, o.device_id, o.workspace_id, o.entity, o.op, o.entity_id, o.base_version, "
        "o.payload_json, o.client_ts, o.status, o.last_error, o.created_at, o.updated_at FROM outbox o WHERE "
        UNSWEPT_OUTBOX " ORDER BY o.created_at, o.rowid"));
    TRY_VOID(stmt.bind_all(ws));
    std::vector<json::Value> out;
    while (TRY(stmt.step())) {
      nlohmann::json record = nlohmann::json::object();
      // Keeps the storage class beside the value: an integer 42 becomes the text "42" with the
      // class "integer", and a NULL stays distinct from empty text.
      for (int i = 0; i < 13; ++i) record[std::string(kMembers[i])] = exact(stmt, i);
      nlohmann::json entry = nlohmann::json::object();
      entry["contentAvailability"] = "retained";
      entry["record"] = std::move(record);
      entry["sourceKind"] = "outbox";
      out.emplace_back(std::move(entry));
    }
    return out;
  };
  return or_code(run(), code::kFullReadFailed);
}

Result<std::vector<json::Value>> read_full_recovery_items(db::Connection& conn, std::string_view ws) {
  // Numbers its columns differently from kLocatorRowColumns: here content_state is 21 and
  // detected_at 22. The indexes below belong to this SELECT alone.
  auto stmt = conn.prepare(
      "SELECT recovery_id, workspace_id, source_mutation_id, entity_type, operation, entity_id, base_version, "
      "client_ts, source_created_at, source_updated_at, source_status_code, source_status_storage_class, "
      "payload_json, source_last_error, source_status_raw, source_record_raw_json, classification, "
      "classification_version, safe_reason_code, requires_user_review, lifecycle_state, content_state, detected_at, "
      "resolved_at, discarded_at, local_entity_snapshot_json, entity_snapshot_state, resolution_mutation_id, "
      "resolution_outcome, content_erased_at, content_erasure_reason FROM sync_recovery_items WHERE workspace_id = "
      "?1 ORDER BY detected_at, recovery_id");
  const auto failed = [] { return fail(std::string(code::kFullReadFailed)); };
  if (!stmt || !stmt->bind_all(ws)) return failed();
  std::vector<json::Value> out;
  while (true) {
    const auto row = stmt->step();
    if (!row) return failed();
    if (!*row) break;
    const auto& s = *stmt;
    const auto lifecycle = utf8_text(s, 20);
    const auto content = utf8_text(s, 21);
    // These two words decide whether content is shown, so an item where either is not valid text
    // fails the document instead of being guessed at.
    if (!lifecycle || !content) return failed();
    nlohmann::json entry = nlohmann::json::object();
    // An unknown lifecycle is shown as "integrity". It matches neither live state below, so such
    // an item gets metadata without content.
    entry["lifecycle"] = std::string(word_or(lifecycle, kLifecycleWords, "integrity"));
    entry["sourceKind"] = "recovery";
    // Content is exported only when both conditions hold; an open item already marked erased goes
    // to the other branch.
    if ((*lifecycle == "open" || *lifecycle == "resolving") && *content == "retained") {
      // Pairs a key with its column number. The JSON object sorts its keys itself, so this order
      // has no effect on the output.
      static constexpr std::pair<std::string_view, int> kColumns[] = {
          {"baseVersion", 6},         {"classification", 16},       {"classificationVersion", 17},
          {"clientTimestamp", 7},     {"detectedAt", 22},           {"entityId", 5},
          {"entitySnapshotState", 26}, {"entityType", 3},           {"localEntitySnapshotJson", 25},
          {"operation", 4},           {"payloadJson", 12},          {"recoveryId", 0},
          {"requiresUserReview", 19}, {"resolutionMutationId", 27}, {"safeReason", 18},
          {"sourceCreatedAt", 8},     {"sourceLastError", 13},      {"sourceMutationId", 2},
          {"sourceRecordRawJson", 15}, {"sourceStatus", 10},        {"sourceStatusRaw", 14},
          {"sourceStatusStorageClass", 11}, {"sourceUpdatedAt", 9}, {"workspaceId", 1}};
      nlohmann::json record = nlohmann::json::object();
      for (const auto& [key, column] : kColumns) record[std::string(key)] = exact(s, column);
      entry["contentAvailability"] = "retained";
      entry["record"] = std::move(record);
    } else {
      // The metadata form. It reads neither the payload, error, raw status, raw record and
      // snapshot columns nor the ids, so content left on a settled item stays out of the document.
      const auto status = utf8_text(s, 10);
      const auto storage = utf8_text(s, 11);
      const auto classification = utf8_text(s, 16);
      const auto reason = utf8_text(s, 18);
      // Two levels of optional: an empty outer one means the wrong class or invalid UTF-8, while
      // an empty inner one means a stored NULL, which is allowed.
      auto opt_text = [&](int i) -> std::optional<std::optional<std::string>> {
        if (s.column_type(i) == db::ColumnType::Null) return std::optional<std::string>();
        auto t = utf8_text(s, i);
        if (!t) return std::nullopt;
        return std::optional<std::string>(std::move(*t));
      };
      // The same two levels for integers; a number stored as text or real counts as the wrong
      // class.
      auto opt_int = [&](int i) -> std::optional<std::optional<std::int64_t>> {
        if (s.column_type(i) == db::ColumnType::Null) return std::optional<std::int64_t>();
        if (s.column_type(i) != db::ColumnType::Integer) return std::nullopt;
        return std::optional<std::int64_t>(s.column_i64(i));
      };
      const auto entity_type = opt_text(3);
      const auto operation = opt_text(4);
      const auto erasure_reason = opt_text(30);
      const auto outcome = opt_text(28);
      const auto snapshot_state = opt_text(26);
      const auto resolved_at = opt_int(23);
      const auto discarded_at = opt_int(24);
      const auto erased_at = opt_int(29);
      // Tests the outer level of each value, so NULL passes where it is allowed. The review flag
      // and detected_at must be integers, as they are read directly below.
      if (!status || !storage || !classification || !reason || !entity_type || !operation || !erasure_reason ||
          !outcome || !snapshot_state || !resolved_at || !discarded_at || !erased_at ||
          s.column_type(19) != db::ColumnType::Integer || s.column_type(22) != db::ColumnType::Integer) {
        return failed();
      }
      nlohmann::json meta = nlohmann::json::object();
      // An unknown word is replaced by its fallback, while a wrong storage class has already
      // failed above.
      meta["classification"] = std::string(word_or(classification, kClassificationWords, "corrupt_outbox_row"));
      meta["contentErasedAt"] = optional_int(*erased_at);
      meta["contentErasureReason"] = optional_word(*erasure_reason, kErasureWords);
      meta["detectedAt"] = s.column_i64(22);
      meta["discardedAt"] = optional_int(*discarded_at);
      meta["entityCategory"] = std::string(map_entity_category(*entity_type));
      meta["entitySnapshotState"] =
          optional_word(*snapshot_state, kSnapshotStateWords);
      meta["operationCategory"] = std::string(map_operation_category(*operation));
      meta["requiresUserReview"] = s.column_i64(19) == 1;
      meta["resolutionOutcome"] = optional_word(*outcome, kAcceptedWords);
      meta["resolvedAt"] = optional_int(*resolved_at);
      meta["safeReason"] = std::string(word_or(reason, kReasonWords, "local_storage_integrity"));
      meta["sourceStatus"] = std::string(word_or(status, kStatusWords, "unknown"));
      meta["sourceStatusStorageClass"] =
          std::string(word_or(storage, kStorageClassWords, "unknown"));
      entry["contentAvailability"] = "erased";
      entry["metadata"] = std::move(meta);
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

Result<std::vector<json::Value>> read_full_attempts(db::Connection& conn, std::string_view ws) {
  // The LEFT JOIN keeps attempts without an item; their three item columns are then NULL.
  auto stmt = conn.prepare(
      "SELECT a.attempt_id, a.workspace_id, a.recovery_id, a.mutation_id, a.started_at, a.completed_at, "
      "a.late_ack_at, a.attempt_state, a.safe_reason_code, a.late_ack_outcome, i.lifecycle_state, i.content_state, "
      "i.resolution_mutation_id FROM sync_recovery_resolution_attempts a LEFT JOIN sync_recovery_items i ON "
      "i.workspace_id = a.workspace_id AND i.recovery_id = a.recovery_id WHERE a.workspace_id = ?1 ORDER BY "
      "a.started_at, a.attempt_id");
  const auto failed = [] { return fail(std::string(code::kFullAttemptReadFailed)); };
  if (!stmt || !stmt->bind_all(ws)) return failed();
  std::vector<json::Value> out;
  while (true) {
    const auto row = stmt->step();
    if (!row) return failed();
    if (!*row) break;
    const auto& s = *stmt;
    // State and mutation id are needed to choose the branch and to compare with the item, so both
    // must be valid text.
    const auto state = utf8_text(s, 7);
    const auto mutation = utf8_text(s, 3);
    if (!state || !mutation) return failed();
    nlohmann::json view = nlohmann::json::object();
    if (*state == "active") {
      const auto lifecycle = utf8_text(s, 10);
      const auto content = utf8_text(s, 11);
      const auto resolution = utf8_text(s, 12);
      // An active attempt must belong to a resolving item with retained content and the same
      // mutation id. A NULL from the join compares unequal and fails too. This has a code of its
      // own, apart from a failed read.
      if (lifecycle != "resolving" || content != "retained" || resolution != *mutation) {
        return fail(std::string(code::kFullIntegrityFailed));
      }
      // Ids appear for an active attempt alone. The finished form below gives times and mapped
      // words without ids.
      view["attemptId"] = exact(s, 0);
      view["mutationId"] = exact(s, 3);
      view["recoveryId"] = exact(s, 2);
      view["startedAt"] = exact(s, 4);
      view["state"] = "active";
      view["workspaceId"] = exact(s, 1);
    } else {
      // As in read_full_recovery_items, an empty outer optional is a bad value and an empty inner
      // one is NULL.
      auto opt_text = [&](int i) -> std::optional<std::optional<std::string>> {
        if (s.column_type(i) == db::ColumnType::Null) return std::optional<std::string>();
        auto t = utf8_text(s, i);
        if (!t) return std::nullopt;
        return std::optional<std::string>(std::move(*t));
      };
      auto opt_int = [&](int i) -> std::optional<std::optional<std::int64_t>> {
        if (s.column_type(i) == db::ColumnType::Null) return std::optional<std::int64_t>();
        if (s.column_type(i) != db::ColumnType::Integer) return std::nullopt;
        return std::optional<std::int64_t>(s.column_i64(i));
      };
      const auto reason = opt_text(8);
      const auto late = opt_text(9);
      const auto completed = opt_int(5);
      const auto late_at = opt_int(6);
      // Completion and late acknowledgement may be NULL, but the start time must be an integer in
      // a finished attempt.
      if (!reason || !late || !completed || !late_at || s.column_type(4) != db::ColumnType::Integer) return failed();
      view["completedAt"] = optional_int(*completed);
      view["lateAckAt"] = optional_int(*late_at);
      view["lateAckOutcome"] = optional_word(*late, kAcceptedWords);
      view["safeReason"] = optional_word(*reason, kSafeReasonAttemptWords);
      view["startedAt"] = s.column_i64(4);
      view["state"] = std::string(word_or(state, kFinalAttemptWords, "orphaned"));
    }
    out.emplace_back(std::move(view));
  }
  return out;
}

}  // namespace

Result<SyncRecoveryFullDocument> read_full_recovery_document(db::Connection& conn, std::string_view workspace_id,
                                                             std::string_view generated_at) {
  // Like the safe read, this one may write, since the repair runs before anything is collected.
  const auto audit = TRY(repair_recovery_reads(conn, workspace_id));
  // The full document is refused when the repair failed or a mismatch is left, for example when
  // more items needed repair than one batch takes. Pending erasures do not block it, because
  // settled items are exported without their content.
  if (audit.repair_failed || audit.attempt_mismatch_count != 0) return fail(std::string(code::kFullIntegrityFailed));
  SyncRecoveryFullDocument doc;
  doc.generated_at = std::string(generated_at);
  doc.diagnostics = TRY(read_recovery_diagnostics(conn, workspace_id, audit));
  doc.items = TRY(read_full_outbox_entries(conn, workspace_id));
  // Outbox rows come first and recovery items after them; sourceKind tells the two apart.
  for (auto& item : TRY(read_full_recovery_items(conn, workspace_id))) doc.items.push_back(std::move(item));
  doc.attempts = TRY(read_full_attempts(conn, workspace_id));
  return doc;
}

// Applies the same repair and the same refusal as the full document, so these conditions already
// show at the estimate.
Result<SyncRecoveryExportEstimate> estimate_full_recovery_export(db::Connection& conn, std::string_view workspace_id) {
  const auto audit = TRY(repair_recovery_reads(conn, workspace_id));
  if (audit.repair_failed || audit.attempt_mismatch_count != 0) return fail(std::string(code::kFullIntegrityFailed));
// Casting to BLOB makes length() count bytes instead of characters: "é" is 1 character but 2 bytes
// in UTF-8. NULL counts as 0. The name is undefined again right after the query.
#define L(x) "COALESCE(length(CAST(" x " AS BLOB)), 0)"
  // Returns the number of entries and an approximate size: 4096, plus fixed amounts per row and
  // the stored lengths. One outbox row with a payload of 300 bytes, no error and no other rows
  // gives 4096 + 300 + 1024 = 5420. Settled items add 2048 without their content, matching the
  // metadata form.
  const auto row = aggregate_row(
      conn,
      "SELECT (SELECT COUNT(*) FROM outbox o WHERE " UNSWEPT_OUTBOX ") + (SELECT COUNT(*) FROM sync_recovery_items "
      "WHERE workspace_id = ?1) + (SELECT COUNT(*) FROM sync_recovery_resolution_attempts WHERE workspace_id = ?1), "
      "4096 + COALESCE((SELECT SUM(" L("o.payload_json") " + " L("o.last_error") " + 1024) FROM outbox o WHERE "
      UNSWEPT_OUTBOX "), 0) + COALESCE((SELECT SUM(2048 + CASE WHEN lifecycle_state IN ('open', 'resolving') AND "
      "content_state = 'retained' THEN " L("payload_json") " + " L("source_last_error")
      " + COALESCE(length(source_status_raw), 0) + " L("source_record_raw_json") " + " L("local_entity_snapshot_json")
      " ELSE 0 END) FROM sync_recovery_items WHERE workspace_id = ?1), 0) + COALESCE((SELECT SUM(" L("attempt_id")
      " + " L("recovery_id") " + " L("mutation_id") " + " L("attempt_state") " + " L("safe_reason_code")
      " + 512) FROM sync_recovery_resolution_attempts WHERE workspace_id = ?1), 0)",
      2, workspace_id);
#undef L
  if (!row) return fail(std::string(code::kFullEstimateFailed));
  return SyncRecoveryExportEstimate{(*row)[0], (*row)[1]};
}

// --- Mappings -------------------------------------------------------------------------

std::string_view map_source_status(const std::optional<std::string>& stored) {
  // An absent value and an unknown word both give "unknown".
  return word_or(stored, kStatusWords, "unknown");
}
std::string_view map_classification(const std::optional<std::string>& stored) {
  return word_or(stored, kShownClassificationWords, "corrupt_outbox_row");
}
std::string_view map_safe_reason(const std::optional<std::string>& stored) {
  return word_or(stored, kShownReasonWords, "local_storage_integrity");
}
std::string_view map_entity_category(const std::optional<std::string>& stored) {
  // The one stored word that is shown under another name, so it is tested before the table. An
  // empty optional compares unequal and ends as "other".
  if (stored == "workspace_invoice") return "invoice";
  return word_or(stored, kEntityWords, "other");
}
std::string_view map_operation_category(const std::optional<std::string>& stored) {
  return word_or(stored, kOperationWords, "other");
}

}  // namespace tovemar::sync_recovery
