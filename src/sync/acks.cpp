// Acknowledgements and rejections of pushed outbox rows.
#include "sync/acks.h"

#include "db/connection.h"
#include "db/statements.h"
#include "sync/entity_moves.h"
#include "outbox/outbox_writers.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync {

namespace {

// Settles pushed outbox rows according to the server's answers. apply_sync_ack classifies each
// answer and first offers it to the recovery attempt bookkeeping, whose code decides the rest: 0
// leaves the outbox row to be deleted or marked here, while 1, 2 and 3 are only counted as
// applied, duplicate and rejected. mark_outbox_rejected follows the same order for a single
// mutation, and reject_outbox_mutation_in_transaction wraps that in its own transaction. Rejecting
// a focus rank row also removes the local rank it stood for.
std::optional<AckOutcome> reason_outcome(const std::string& text) {
  if (text == "invalid" || text == "invalid_request") return AckOutcome::Invalid;
  if (text == "template_version_conflict") return AckOutcome::TemplateVersionConflict;
  if (text == "invoice_transition_rejected") return AckOutcome::InvoiceTransitionRejected;
  return std::nullopt;
}

// The rejected row stays in the table, which cleanup_rejected_focus_rank relies on to look up its
// entity. Workspace and mutation id are ?3 and ?4 here, but ?1 and ?2 in the delete below.
constexpr std::string_view kRejectRow =
    "UPDATE outbox SET status = 'rejected', last_error = ?1, updated_at = ?2 "
    "WHERE workspace_id = ?3 AND mutation_id = ?4";
constexpr std::string_view kDeleteRow = "DELETE FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2";

}  // namespace

// The first recognised text wins, with `first` tried before `second`. An unrecognised `first` does
// not end the search: "other" followed by "invalid" gives Invalid, and two unrecognised texts give
// the fallback.
AckOutcome classify_rejection_reason(const std::optional<std::string>& first,
                                     const std::optional<std::string>& second, AckOutcome fallback) {
  if (first) {
    if (auto o = reason_outcome(*first)) return *o;
    if (second) {
      if (auto o = reason_outcome(*second)) return *o;
    }
    return fallback;
  }
  if (second) {
    if (auto o = reason_outcome(*second)) return *o;
  }
  return fallback;
}

// Needs the outbox row to exist still, since the task id comes from it. True means the row was a
// focus rank mutation, whether or not a rank was there to delete.
Result<bool> cleanup_rejected_focus_rank(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view user_id, std::string_view mutation_id) {
  auto lookup = [&]() -> db::DbResult<std::optional<std::pair<std::string, std::string>>> {
    auto stmt = TRY(conn.prepare_cached(
        "SELECT entity, op, entity_id FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2 LIMIT 1"));
    TRY_VOID(stmt->bind_all(workspace_id, mutation_id));
    if (!TRY(stmt->step())) return std::optional<std::pair<std::string, std::string>>();
    auto entity = TRY(stmt->get_text(0));
    // The value is not used, but a failure to read it still fails the lookup.
    TRY(stmt->get_text(1));
    auto entity_id = TRY(stmt->get_text(2));
    return std::optional<std::pair<std::string, std::string>>(std::pair{std::move(entity), std::move(entity_id)});
  };
  auto row = lookup();
  if (!row) return fail("DB rejected personal Top 3 outbox lookup failed: " + row.error().message);
  // Trimmed, so an entity name stored with surrounding spaces still matches.
  if (!*row || text::trim((*row)->first) != outbox::kFocusRankEntity) return false;
  TRY_VOID(db::execute(conn,
                       "DELETE FROM personal_work_item_focus_ranks "
                       "WHERE workspace_id = ?1 AND user_id = ?2 AND task_id = ?3",
                       db::prefixed{"DB rejected personal Top 3 cleanup failed: "}, workspace_id, user_id,
                       (*row)->second));
  return true;
}

Result<AckCounts> apply_sync_ack(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                 const std::vector<SyncAckResponseV1>& acks, const std::set<std::string>& pushed,
                                 std::optional<std::string>& notice) {
  AckCounts counts;
  for (const auto& ack : acks) {
    // The message stands in only when the reason is absent; an empty reason that is present still
    // wins.
    const std::optional<std::string> reason = ack.reason ? ack.reason : ack.message;
    // An unlisted status stays Unknown. It still reaches the recovery calls, but with code 0 the
    // row is left alone and nothing is counted.
    AckOutcome outcome = AckOutcome::Unknown;
    if (ack.status == "applied") {
      outcome = AckOutcome::Applied;
    } else if (ack.status == "duplicate") {
      outcome = AckOutcome::Duplicate;
    } else if (ack.status == "rejected") {
      outcome = classify_rejection_reason(std::nullopt, reason, AckOutcome::Rejected);
    } else if (ack.status == "conflict") {
      outcome = classify_rejection_reason(std::nullopt, reason, AckOutcome::Conflict);
    }
    const std::int64_t now = time::now_millis();
    // An answer to a mutation outside this push goes to recovery as a late one; it touches no
    // outbox row, no count and no entity.
    if (!pushed.contains(ack.mutation_id)) {
      TRY_VOID(record_recovery_late_ack(conn, workspace_id, ack.mutation_id, outcome, now));
      continue;
    }
    // Must run before the row is touched, because its code decides whether the row is changed here
    // at all.
    const int code = TRY(settle_recovery_attempt_on_ack(conn, workspace_id, ack.mutation_id, outcome, now));
    bool stamp = false;
    if (code == 0) {
      if (ack.status == "applied") {
        TRY_VOID(db::execute(conn, kDeleteRow, db::prefixed{"DB outbox ack delete failed: "}, workspace_id,
                             ack.mutation_id));
        ++counts.applied;
        stamp = true;
      } else if (ack.status == "duplicate") {
        TRY_VOID(db::execute(conn, kDeleteRow, db::prefixed{"DB outbox duplicate delete failed: "}, workspace_id,
                             ack.mutation_id));
        ++counts.duplicate;
        stamp = true;
      } else if (ack.status == "rejected" || ack.status == "conflict") {
        TRY_VOID(db::execute(conn, kRejectRow, db::prefixed{"DB outbox reject status failed: "}, reason, now,
                             workspace_id, ack.mutation_id));
        // The cleanup stands first in the condition so that it runs for each rejected row. With
        // the operands swapped, a notice already set would skip it and leave the rank behind. The
        // first focus rank rejection with a reason supplies the notice.
        if (TRY(cleanup_rejected_focus_rank(conn, workspace_id, user_id, ack.mutation_id)) && !notice) {
          notice = reason;
        }
        ++counts.rejected;
        stamp = true;
      }
    } else if (code == 1) {
      ++counts.applied;
      stamp = true;
    } else if (code == 2) {
      ++counts.duplicate;
      stamp = true;
    } else if (code == 3) {
      // Unlike the ordinary rejection above, this sets no stamp, so the entity is not moved.
      ++counts.rejected;
    }
    // Ordinary rejections and conflicts get here too, provided the answer names the entity and its
    // server version.
    if (stamp && ack.entity_type && ack.entity_id && ack.server_version) {
      TRY_VOID(move_entity_to_workspace(conn, workspace_id, *ack.entity_type, *ack.entity_id, *ack.server_version));
    }
  }
  return counts;
}

Result<bool> mark_outbox_rejected(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                  std::string_view mutation_id, AckOutcome outcome, std::string_view message) {
  const int code = TRY(settle_recovery_attempt_on_ack(conn, workspace_id, mutation_id, outcome, time::now_millis()));
  // Recovery has settled the rejection itself, so neither the outbox row nor a focus rank is
  // changed.
  if (code == 3) return false;
  // Codes 1 and 2 count as applied and duplicate in apply_sync_ack, which contradicts a rejection,
  // so they are reported as an integrity failure.
  if (code != 0) return fail(std::string(kRecoveryIntegrityFailed));
  TRY_VOID(db::execute(conn, kRejectRow, db::prefixed{"DB outbox rejected update failed: "}, message,
                       time::now_millis(), workspace_id, mutation_id));
  return cleanup_rejected_focus_rank(conn, workspace_id, user_id, mutation_id);
}

Result<bool> reject_outbox_mutation_in_transaction(db::Connection& conn, std::string_view workspace_id,
                                                   std::string_view user_id, std::string_view mutation_id,
                                                   AckOutcome outcome, std::string_view message) {
  // Makes SQLite overwrite deleted content with zeros. The setting belongs to the connection and
  // stays on after this call.
  if (!conn.exec("PRAGMA secure_delete = ON")) return fail(std::string(kRecoveryActionFailed));
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(db::db_error_code(tx.error()));
  // An error returns from here before the commit is reached.
  const bool removed = TRY(mark_outbox_rejected(conn, workspace_id, user_id, mutation_id, outcome, message));
  // The result is handed out only once the commit has succeeded.
  if (auto c = tx->commit(); !c) return fail(db::db_error_code(c.error()));
  return removed;
}

}  // namespace tovemar::sync
