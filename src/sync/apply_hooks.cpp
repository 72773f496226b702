// The installed family steps and recovery settlement, and the dispatch of
// one pulled change.
#include "sync/apply_hooks.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "sync/entity_moves.h"
#include "sync/sync_records.h"
#include "util/lock_ranks.h"
#include "util/text.h"

namespace tovemar::sync {

namespace {

// Held only while a pointer is copied in or out.
RankedMutex hooks_mutex{lock_ranks::kSyncApplyHooks};
// Starts as an empty table, not a null pointer, so readers can dereference it before anything is
// installed.
std::shared_ptr<const PulledChangeSteps> installed_steps = std::make_shared<PulledChangeSteps>();
// Starts with both functions empty; the two callers below test for that before calling.
std::shared_ptr<const RecoverySettlement> installed_settlement = std::make_shared<RecoverySettlement>();

// Hands out a shared copy, so a caller's table stays alive after the lock is released even if
// another install replaces it, and no step runs under the mutex.
std::shared_ptr<const PulledChangeSteps> steps() {
  std::lock_guard lock(hooks_mutex);
  return installed_steps;
}

std::shared_ptr<const RecoverySettlement> settlement() {
  std::lock_guard lock(hooks_mutex);
  return installed_settlement;
}

std::string lower_ascii_letters(std::string_view s) { return text::ascii_lower(s); }

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added one; Unknown leaves the switch for the last return.
std::string_view ack_outcome_text(AckOutcome outcome) {
  switch (outcome) {
    case AckOutcome::Applied: return "applied";
    case AckOutcome::Duplicate: return "duplicate";
    case AckOutcome::Invalid: return "invalid";
    case AckOutcome::TemplateVersionConflict: return "template_version_conflict";
    case AckOutcome::InvoiceTransitionRejected: return "invoice_transition_rejected";
    case AckOutcome::Rejected: return "rejected";
    case AckOutcome::Conflict: return "conflict";
    case AckOutcome::DeterministicTerminal: return "deterministic_terminal";
    case AckOutcome::Unknown: break;
  }
  return "unknown";
}

// Replaces the whole table, so steps from an earlier install do not carry over. The new table is
// built before the lock is taken.
void install_pulled_change_steps(PulledChangeSteps s) {
  auto next = std::make_shared<const PulledChangeSteps>(std::move(s));
  std::lock_guard lock(hooks_mutex);
  installed_steps = std::move(next);
}

void install_recovery_settlement(RecoverySettlement s) {
  auto next = std::make_shared<const RecoverySettlement>(std::move(s));
  std::lock_guard lock(hooks_mutex);
  installed_settlement = std::move(next);
}

Result<int> settle_recovery_attempt_on_ack(db::Connection& conn, std::string_view workspace_id,
                                           std::string_view mutation_id, AckOutcome outcome, std::int64_t now_ms) {
  const auto s = settlement();
  // Calling an empty std::function would throw, so a missing settle answers 0 here.
  if (!s->settle) return 0;
  return s->settle(conn, workspace_id, mutation_id, outcome, now_ms);
}

Status record_recovery_late_ack(db::Connection& conn, std::string_view workspace_id, std::string_view mutation_id,
                                AckOutcome outcome, std::int64_t now_ms) {
  const auto s = settlement();
  if (!s->record_late_ack) return {};
  return s->record_late_ack(conn, workspace_id, mutation_id, outcome, now_ms);
}

Status apply_pulled_change(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                           const SyncChangeResponseV1& change) {
  const std::string entity_type = lower_ascii_letters(change.entity_type);
  const std::string op = lower_ascii_letters(change.op);
  const json::Value data = change.data.is_null() ? json::Value(nlohmann::json::object()) : change.data;
  // This copy keeps the table, and so the iterators into it, valid while the step runs.
  const auto table = steps();
  // A type present in both maps uses only this one.
  if (const auto it = table->by_entity_type.find(entity_type); it != table->by_entity_type.end()) {
    TRY_VOID(it->second(conn, workspace_id, change.entity_id, op, data));
  } else if (const auto with_user = table->by_entity_type_with_user.find(entity_type);
             with_user != table->by_entity_type_with_user.end()) {
    TRY_VOID(with_user->second(conn, workspace_id, user_id, change.entity_id, op, data));
  }
  // The op is already lower-cased, so "DELETE" lands here too; any other op, known or not, takes
  // the move below. A step that fails has returned before either.
  if (op == "delete") {
    return stamp_entity_after_delete(conn, workspace_id, entity_type, change.entity_id, change.change_id);
  }
  return move_entity_to_workspace(conn, workspace_id, entity_type, change.entity_id, change.change_id);
}

}  // namespace tovemar::sync
