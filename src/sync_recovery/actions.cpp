// Attempts, item transitions and the acknowledgement settlement.
#include "sync_recovery/actions.h"

#include <algorithm>

#include "db/statements.h"
#include "sync_recovery/codes.h"
#include "util/ids.h"

namespace tovemar::sync_recovery {

namespace {

// Covers failures where a statement could not run or an argument is unusable. A state that
// contradicts itself gets the integrity code below, so a reader of the bare code can tell the two
// apart.
Status action_failed() { return fail(std::string(code::kActionFailed)); }
Status integrity_failed() { return fail(std::string(code::kActionIntegrityFailed)); }

// A database error of any action is "sync_recovery_action_failed".
constexpr db::fixed kFailedText{code::kActionFailed};

// A write that must change exactly one row.
template <class... P>
Status write_one(db::Connection& conn, std::string_view sql, const P&... params) {
  // A database error leaves through TRY with the action-failed text, while a statement that ran
  // but changed zero or several rows is an integrity failure. The callers put the expected prior
  // state in the WHERE clause, so zero rows means the row was missing or had already moved on.
  // Nothing is undone here: earlier writes of the same action stay in place until the caller's
  // transaction is rolled back.
  if (TRY(db::run_write(conn, sql, kFailedText, params...)) != 1) return integrity_failed();
  return {};
}

// Run through run_write rather than write_one, because a replacement that has already left the
// outbox is not an error. The count goes back to the caller instead.
constexpr std::string_view kDeleteReplacement = "DELETE FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2";

// The same text goes into the attempt's attempt_state and the item's resolution_outcome, and
// accepted_consistent later compares the two, so both writes must take it from here.
std::string_view outcome_text(ResolutionOutcome o) { return o == ResolutionOutcome::Applied ? "applied" : "duplicate"; }

// The UUID test is followed by a scan for capitals, so an id containing "3F" fails where "3f"
// passes. The none_of range covers A to Z, not just the hex letters.
bool is_lowercase_uuid(std::string_view s) {
  return ids::is_uuid_text(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The attempt of a mutation joined to its item.
struct AttemptLookup {
  // Read from the attempt's side of the join, so it is set even when the item row is gone.
  std::string recovery_id;
  std::string attempt_state;
  // Empty when the column is NULL or when the LEFT JOIN found no item. Both consistency checks
  // compare these with real values, and an empty optional equals none of them, so an attempt
  // without its item ends as an integrity failure rather than as "no attempt".
  std::optional<std::string> lifecycle_state, resolution_mutation_id, content_state, resolution_outcome;
};

// Answers an empty optional when the mutation belongs to no recovery attempt, which callers treat
// as a normal case and not as an error.
Result<std::optional<AttemptLookup>> lookup_attempt(db::Connection& conn, std::string_view workspace_id,
                                                    std::string_view mutation_id) {
  // Read for every acknowledged row of a push: prepared once per connection.
  return db::query_optional(
      conn,
      "SELECT a.recovery_id, a.attempt_state, i.lifecycle_state, i.resolution_mutation_id, i.content_state, "
      "i.resolution_outcome FROM sync_recovery_resolution_attempts a LEFT JOIN sync_recovery_items i "
      "ON i.workspace_id = a.workspace_id AND i.recovery_id = a.recovery_id "
      "WHERE a.workspace_id = ?1 AND a.mutation_id = ?2 LIMIT 1",
      kFailedText,
      [](const db::Statement& stmt) -> db::DbResult<AttemptLookup> {
        AttemptLookup row;
        // The column numbers follow the order of the SELECT list above; a column inserted there
        // shifts every number after it.
        row.recovery_id = TRY(stmt.get_text(0));
        row.attempt_state = TRY(stmt.get_text(1));
        row.lifecycle_state = TRY(stmt.get_optional_text(2));
        row.resolution_mutation_id = TRY(stmt.get_optional_text(3));
        row.content_state = TRY(stmt.get_optional_text(4));
        row.resolution_outcome = TRY(stmt.get_optional_text(5));
        return row;
      },
      workspace_id, mutation_id);
}

// What resolve_recovery_item leaves behind: the item resolved, still linked to this mutation, its
// content erased, and its outcome equal to the attempt's state. An attempt in state "duplicate"
// whose item says "applied" fails the last comparison.
bool accepted_consistent(const AttemptLookup& a, std::string_view mutation_id) {
  return a.lifecycle_state == "resolved" && a.resolution_mutation_id == mutation_id && a.content_state == "erased" &&
         a.resolution_outcome == a.attempt_state;
}

// What begin_recovery_resolution_attempt leaves behind. The link must name this very mutation; an
// item being resolved by another one does not count.
bool active_consistent(const AttemptLookup& a, std::string_view mutation_id) {
  return a.lifecycle_state == "resolving" && a.resolution_mutation_id == mutation_id;
}

// COALESCE keeps a value that is already there, so an acknowledgement at 100 followed by one at
// 200 leaves 100 and the first outcome. The state condition keeps late marks off an active
// attempt, which has to be settled instead. The number of changed rows is not checked.
Status record_late(db::Connection& conn, std::string_view workspace_id, std::string_view mutation_id,
                   std::string_view outcome, std::int64_t now) {
  // The first late acknowledgement is kept.
  return db::execute(conn,
                     "UPDATE sync_recovery_resolution_attempts SET late_ack_at = COALESCE(late_ack_at, ?1), "
                     "late_ack_outcome = COALESCE(late_ack_outcome, ?2) WHERE workspace_id = ?3 AND mutation_id = ?4 "
                     "AND attempt_state <> 'active'",
                     kFailedText, now, outcome, workspace_id, mutation_id);
}

// None means the outcome gives no reason to reopen the item. Settlement handles Applied and
// Duplicate before it asks, so in practice none stands for Unknown there.
std::optional<FailureClass> failure_of(sync::AckOutcome outcome) {
  switch (outcome) {
    case sync::AckOutcome::Rejected: return FailureClass::Rejected;
    case sync::AckOutcome::Conflict: return FailureClass::Conflict;
    case sync::AckOutcome::Invalid: return FailureClass::Invalid;
    case sync::AckOutcome::TemplateVersionConflict: return FailureClass::TemplateVersionConflict;
    case sync::AckOutcome::InvoiceTransitionRejected: return FailureClass::InvoiceTransitionRejected;
    case sync::AckOutcome::DeterministicTerminal: return FailureClass::DeterministicTerminal;
    case sync::AckOutcome::Applied:
    case sync::AckOutcome::Duplicate:
    case sync::AckOutcome::Unknown: break;
  }
  return std::nullopt;
}

}  // namespace

// These texts are stored: reopen_recovery_item writes them as the attempt's state and as its
// reason code. Changing one leaves existing rows with the old spelling.
std::string_view failure_class_text(FailureClass c) {
  switch (c) {
    case FailureClass::Rejected: return "rejected";
    case FailureClass::Conflict: return "conflict";
    case FailureClass::Invalid: return "invalid";
    case FailureClass::TemplateVersionConflict: return "template_version_conflict";
    case FailureClass::InvoiceTransitionRejected: return "invoice_transition_rejected";
    case FailureClass::DeterministicTerminal: return "deterministic_terminal";
  }
  // Reached only by a value outside the enumerators, which is then recorded as a plain rejection.
  return "rejected";
}

// Opens an attempt in two steps: a new active attempt row, then the item moved from open to
// resolving and linked to the mutation. Both must succeed together, since settlement later checks
// that the attempt and the item agree.
Status begin_recovery_resolution_attempt(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view recovery_id, std::string_view mutation_id,
                                         std::int64_t started_at) {
  // Refused before anything is written, because the mutation id is the key by which an
  // acknowledgement finds its attempt.
  if (mutation_id.empty()) return action_failed();
  const std::string attempt_id = ids::new_uuid_v4();
  // Unlike the other statements here, a database error of this insert is reported with the
  // integrity code, so a violated table constraint reads as a contradiction in the data.
  TRY_VOID(db::execute(conn,
                       "INSERT INTO sync_recovery_resolution_attempts(attempt_id, workspace_id, recovery_id, "
                       "mutation_id, started_at, completed_at, late_ack_at, attempt_state, safe_reason_code, "
                       "late_ack_outcome) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, 'active', NULL, NULL)",
                       db::fixed{code::kActionIntegrityFailed}, attempt_id, workspace_id, recovery_id, mutation_id,
                       started_at));
  // Only an open, retained and unlinked item qualifies. A second begin on the same item finds it
  // resolving, changes no row and fails, with its attempt row already inserted and left for the
  // caller to roll back.
  return write_one(conn,
                   "UPDATE sync_recovery_items SET lifecycle_state = 'resolving', resolution_mutation_id = ?1, "
                   "resolution_outcome = NULL WHERE workspace_id = ?2 AND recovery_id = ?3 AND lifecycle_state = "
                   "'open' AND content_state = 'retained' AND resolution_mutation_id IS NULL",
                   mutation_id, workspace_id, recovery_id);
}

// Closes an attempt once: the condition on 'active' makes a second completion change no row and
// fail as an integrity error. The state text comes from the caller as is; resolve passes the
// outcome and no reason, reopen passes the failure text as both.
Status complete_recovery_resolution_attempt(db::Connection& conn, std::string_view workspace_id,
                                            std::string_view recovery_id, std::string_view mutation_id,
                                            std::string_view state, std::optional<std::string_view> safe_reason,
                                            std::int64_t completed_at) {
  return write_one(conn,
                   "UPDATE sync_recovery_resolution_attempts SET attempt_state = ?1, safe_reason_code = ?2, "
                   "completed_at = ?3 WHERE workspace_id = ?4 AND recovery_id = ?5 AND mutation_id = ?6 AND "
                   "attempt_state = 'active'",
                   state, safe_reason, completed_at, workspace_id, recovery_id, mutation_id);
}

// Settles an accepted replacement: its outbox row is deleted, the attempt completed and the item
// resolved with its content erased. If the attempt or the item is not in the expected state, the
// error comes after the delete has run, so the caller must not commit.
Result<std::int64_t> resolve_recovery_item(db::Connection& conn, std::string_view workspace_id,
                                           std::string_view recovery_id, std::string_view mutation_id,
                                           ResolutionOutcome outcome, std::int64_t now) {
  const std::int64_t deleted = TRY(db::run_write(conn, kDeleteReplacement, kFailedText, workspace_id, mutation_id));
  TRY_VOID(complete_recovery_resolution_attempt(conn, workspace_id, recovery_id, mutation_id, outcome_text(outcome),
                                                std::nullopt, now));
  // The resolution and the erasure share one timestamp, ?1. The content columns are cleared in the
  // same statement that sets content_state to 'erased', so the two cannot disagree.
  // resolution_mutation_id stays set, because accepted_consistent needs it when the same
  // acknowledgement arrives again.
  TRY_VOID(write_one(conn,
                     "UPDATE sync_recovery_items SET lifecycle_state = 'resolved', resolved_at = ?1, content_state = "
                     "'erased', content_erased_at = ?1, content_erasure_reason = 'resolved', resolution_outcome = ?2, "
                     "payload_json = NULL, source_last_error = NULL, source_status_raw = NULL, "
                     "source_record_raw_json = NULL, local_entity_snapshot_json = NULL WHERE workspace_id = ?3 AND "
                     "recovery_id = ?4 AND lifecycle_state = 'resolving' AND content_state = 'retained' AND "
                     "resolution_mutation_id = ?5",
                     now, outcome_text(outcome), workspace_id, recovery_id, mutation_id));
  return deleted;
}

// Settles a refused replacement: the attempt ends with the failure as its state, the outbox row
// goes, and the item returns to open for another try.
Result<std::int64_t> reopen_recovery_item(db::Connection& conn, std::string_view workspace_id,
                                          std::string_view recovery_id, std::string_view mutation_id,
                                          FailureClass failure, std::int64_t now) {
  const auto text = failure_class_text(failure);
  TRY_VOID(complete_recovery_resolution_attempt(conn, workspace_id, recovery_id, mutation_id, text, text, now));
  const std::int64_t deleted = TRY(db::run_write(conn, kDeleteReplacement, kFailedText, workspace_id, mutation_id));
  // The link has to be cleared, because both a new begin and a discard require it to be NULL. The
  // payload and snapshot columns are left alone, so the item keeps its content for the next
  // attempt.
  TRY_VOID(write_one(conn,
                     "UPDATE sync_recovery_items SET lifecycle_state = 'open', resolution_mutation_id = NULL, "
                     "resolution_outcome = NULL WHERE workspace_id = ?1 AND recovery_id = ?2 AND lifecycle_state = "
                     "'resolving' AND content_state = 'retained' AND resolution_mutation_id = ?3",
                     workspace_id, recovery_id, mutation_id));
  return deleted;
}

// Answers the raw database result, so each caller turns an error into its own code.
db::DbResult<std::int64_t> count_active_recovery_attempts(db::Connection& conn, std::string_view workspace_id,
                                                          std::string_view recovery_id) {
  auto stmt = TRY(conn.prepare(
      "SELECT COUNT(*) FROM sync_recovery_resolution_attempts WHERE workspace_id = ?1 AND recovery_id = ?2 AND "
      "attempt_state = 'active'"));
  TRY_VOID(stmt.bind_all(workspace_id, recovery_id));
  // An aggregate without GROUP BY yields one row even when nothing matches, so the step is checked
  // for errors only and a count of zero is read like any other.
  TRY(stmt.step());
  return stmt.get_i64(0);
}

// The state checks come before the confirmation, so an unconfirmed call reports an undiscardable
// item just as a confirmed one does. Without confirmation nothing is written.
Result<DiscardResult> discard_recovery_item(db::Connection& conn, std::string_view workspace_id,
                                            std::string_view recovery_id, bool confirmed, std::int64_t now) {
  const auto states = TRY(db::query_optional(
      conn,
      "SELECT lifecycle_state, content_state FROM sync_recovery_items WHERE workspace_id = ?1 AND "
      "recovery_id = ?2 LIMIT 1",
      kFailedText,
      [](const db::Statement& row) -> db::DbResult<std::pair<std::string, std::string>> {
        return std::pair{TRY(row.get_text(0)), TRY(row.get_text(1))};
      },
      workspace_id, recovery_id));
  // A missing item and one in the wrong state give the same code.
  if (!states || states->first != "open" || states->second != "retained") {
    return fail(std::string(code::kActionNotReviewable));
  }
  const auto active = count_active_recovery_attempts(conn, workspace_id, recovery_id);
  if (!active) return fail(std::string(code::kActionFailed));
  // Beginning an attempt moves the item to resolving, so an open item with an active attempt is a
  // contradiction and not merely a busy item.
  if (*active != 0) return fail(std::string(code::kActionIntegrityFailed));
  if (!confirmed) return DiscardResult{"cancelled", "open", "retained"};
  // The conditions repeat the check made above and add that no mutation is linked. An open item
  // that still carries a link passes the read but fails here as an integrity error.
  TRY_VOID(write_one(conn,
                     "UPDATE sync_recovery_items SET lifecycle_state = 'discarded', discarded_at = ?1, content_state "
                     "= 'erased', content_erased_at = ?1, content_erasure_reason = 'discarded', payload_json = NULL, "
                     "source_last_error = NULL, source_status_raw = NULL, source_record_raw_json = NULL, "
                     "local_entity_snapshot_json = NULL WHERE workspace_id = ?2 AND recovery_id = ?3 AND "
                     "lifecycle_state = 'open' AND content_state = 'retained' AND resolution_mutation_id IS NULL",
                     now, workspace_id, recovery_id));
  return DiscardResult{"discarded", "discarded", "erased"};
}

Result<std::string> check_recovery_item_reviewable(db::Connection& conn, std::string_view workspace_id,
                                                   std::string_view recovery_id, ReviewCategory category) {
  struct Row {
    std::optional<std::string> entity_id, entity_type, operation;
    std::string status_code, lifecycle, content;
    std::int64_t review = 0;
    std::optional<std::string> snapshot_state, resolution_mutation_id;
    std::string classification, storage_class;
  };
  // A lambda so that TRY can leave with the database error, which is then replaced by one code for
  // every step of the read. An empty optional inside a successful result means there is no such
  // item.
  auto read = [&]() -> db::DbResult<std::optional<Row>> {
    auto stmt = TRY(conn.prepare(
        "SELECT entity_id, entity_type, operation, source_status_code, lifecycle_state, content_state, "
        "requires_user_review, entity_snapshot_state, resolution_mutation_id, classification, "
        "source_status_storage_class FROM sync_recovery_items WHERE workspace_id = ?1 AND recovery_id = ?2 "
        "LIMIT 1"));
    TRY_VOID(stmt.bind_all(workspace_id, recovery_id));
    if (!TRY(stmt.step())) return std::optional<Row>();
    Row r;
    r.entity_id = TRY(stmt.get_optional_text(0));
    r.entity_type = TRY(stmt.get_optional_text(1));
    r.operation = TRY(stmt.get_optional_text(2));
    r.status_code = TRY(stmt.get_text(3));
    r.lifecycle = TRY(stmt.get_text(4));
    r.content = TRY(stmt.get_text(5));
    r.review = TRY(stmt.get_i64(6));
    r.snapshot_state = TRY(stmt.get_optional_text(7));
    r.resolution_mutation_id = TRY(stmt.get_optional_text(8));
    r.classification = TRY(stmt.get_text(9));
    r.storage_class = TRY(stmt.get_text(10));
    return std::optional<Row>(std::move(r));
  };
  const auto row = read();
  if (!row) return fail(std::string(code::kActionFailed));
  // Only a missing item is "not reviewable" here. An item in the wrong state falls through to "not
  // supported", whereas discard_recovery_item gives "not reviewable" for both.
  if (!*row) return fail(std::string(code::kActionNotReviewable));
  const Row& r = **row;
  const std::string_view wanted = category == ReviewCategory::Task ? "task" : "note";
  // Accepts just one shape: a rejected create of the wanted entity type, open, retained, unlinked
  // and flagged for review. The test that entity_id is present must stay ahead of the UUID check,
  // which dereferences it.
  const bool supported = r.entity_id && r.entity_type == wanted && r.operation == "create" &&
                         r.status_code == "rejected" && r.lifecycle == "open" && r.content == "retained" &&
                         r.review == 1 && (r.snapshot_state == "entity_absent" || r.snapshot_state == "captured") &&
                         !r.resolution_mutation_id && r.classification == "terminal_outbox_mutation" &&
                         r.storage_class == "text" && is_lowercase_uuid(*r.entity_id);
  if (!supported) return fail(std::string(code::kActionNotSupported));
  const auto active = count_active_recovery_attempts(conn, workspace_id, recovery_id);
  if (!active) return fail(std::string(code::kActionFailed));
  if (*active != 0) return fail(std::string(code::kActionIntegrityFailed));
  return *r.entity_id;
}

// The attempt's stored state decides first and the outcome second. An accepted attempt is only
// verified, an active one is resolved, reopened or left, and one that ended in failure can at most
// gain a late mark.
Result<SettlementResult> settle_recovery_attempt_on_ack(db::Connection& conn, std::string_view workspace_id,
                                                        std::string_view mutation_id, sync::AckOutcome outcome,
                                                        std::int64_t now) {
  const auto found = TRY(lookup_attempt(conn, workspace_id, mutation_id));
  // The mutation is not a recovery replacement; the default result says NoAttempt with zero rows
  // deleted.
  if (!found) return SettlementResult{};
  const AttemptLookup& a = *found;
  // A repeated acknowledgement changes nothing, whatever its outcome: a conflict arriving after
  // "applied" does not reopen the item.
  if (a.attempt_state == "applied" || a.attempt_state == "duplicate") {
    if (!accepted_consistent(a, mutation_id)) return fail(std::string(code::kActionIntegrityFailed));
    return SettlementResult{Settlement::AlreadySettled, 0};
  }
  const bool accepted = outcome == sync::AckOutcome::Applied || outcome == sync::AckOutcome::Duplicate;
  if (a.attempt_state == "active") {
    if (!active_consistent(a, mutation_id)) return fail(std::string(code::kActionIntegrityFailed));
    if (accepted) {
      const bool applied = outcome == sync::AckOutcome::Applied;
      const std::int64_t deleted =
          TRY(resolve_recovery_item(conn, workspace_id, a.recovery_id, mutation_id,
                                    applied ? ResolutionOutcome::Applied : ResolutionOutcome::Duplicate, now));
      return SettlementResult{applied ? Settlement::ResolvedApplied : Settlement::ResolvedDuplicate, deleted};
    }
    if (const auto failure = failure_of(outcome)) {
      const std::int64_t deleted = TRY(reopen_recovery_item(conn, workspace_id, a.recovery_id, mutation_id,
                                                            *failure, now));
      return SettlementResult{Settlement::Reopened, deleted};
    }
    // Without a verdict the attempt stays active, and a later acknowledgement can still settle it.
    return SettlementResult{Settlement::StillActive, 0};
  }
  // The attempt had already failed, for example as "conflict", and its item may since have been
  // reopened and linked to another mutation. The acceptance is therefore noted on the attempt and
  // the item is not touched.
  if (accepted) TRY_VOID(record_late(conn, workspace_id, mutation_id, sync::ack_outcome_text(outcome), now));
  return SettlementResult{Settlement::AlreadySettled, 0};
}

// The counterpart of settlement that never resolves or reopens: its only write is the late mark on
// an attempt that ended in failure.
Result<SettlementResult> record_recovery_late_ack(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view mutation_id, sync::AckOutcome outcome,
                                                  std::int64_t now) {
  // Answered before any lookup, so StillActive from here does not show that an attempt exists.
  if (outcome != sync::AckOutcome::Applied && outcome != sync::AckOutcome::Duplicate) {
    return SettlementResult{Settlement::StillActive, 0};
  }
  const auto found = TRY(lookup_attempt(conn, workspace_id, mutation_id));
  if (!found) return SettlementResult{};
  const AttemptLookup& a = *found;
  // Left for settle_recovery_attempt_on_ack, which alone moves the item along with the attempt.
  if (a.attempt_state == "active") return SettlementResult{Settlement::StillActive, 0};
  if (a.attempt_state == "applied" || a.attempt_state == "duplicate") {
    if (!accepted_consistent(a, mutation_id)) return fail(std::string(code::kActionIntegrityFailed));
    return SettlementResult{Settlement::AlreadySettled, 0};
  }
  TRY_VOID(record_late(conn, workspace_id, mutation_id, sync::ack_outcome_text(outcome), now));
  return SettlementResult{Settlement::AlreadySettled, 0};
}

void install_recovery_settlement_hooks() {
  sync::install_recovery_settlement(sync::RecoverySettlement{
      [](db::Connection& conn, std::string_view ws, std::string_view mutation, sync::AckOutcome outcome,
         std::int64_t now) -> Result<int> {
        const auto settled = TRY(sync_recovery::settle_recovery_attempt_on_ack(conn, ws, mutation, outcome, now));
        // The enumerator's number crosses the boundary, so renumbering Settlement changes what the
        // receiver sees. The count of deleted outbox rows is dropped.
        return static_cast<int>(settled.kind);
      },
      [](db::Connection& conn, std::string_view ws, std::string_view mutation, sync::AckOutcome outcome,
         std::int64_t now) -> Status {
        // Only failure is passed on; the kind of settlement is discarded.
        TRY(sync_recovery::record_recovery_late_ack(conn, ws, mutation, outcome, now));
        return {};
      }});
}

}  // namespace tovemar::sync_recovery
