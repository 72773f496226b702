// Resolution attempts and the transitions of recovery items: begin,
// complete, resolve, reopen, discard, the reviewable check, and the
// settlement of attempts by push acknowledgements. Everything runs on the
// caller's connection inside the caller's write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "sync/apply_hooks.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

enum class FailureClass { Rejected, Conflict, Invalid, TemplateVersionConflict, InvoiceTransitionRejected,
                          DeterministicTerminal };
std::string_view failure_class_text(FailureClass c);

enum class ResolutionOutcome { Applied, Duplicate };

struct DiscardResult {
  std::string outcome;
  std::string lifecycle;
  std::string content;
};

enum class ReviewCategory { Task, Note };

Status begin_recovery_resolution_attempt(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view recovery_id, std::string_view mutation_id,
                                         std::int64_t started_at);
Status complete_recovery_resolution_attempt(db::Connection& conn, std::string_view workspace_id,
                                            std::string_view recovery_id, std::string_view mutation_id,
                                            std::string_view state, std::optional<std::string_view> safe_reason,
                                            std::int64_t completed_at);
// Answers the number of outbox rows deleted.
Result<std::int64_t> resolve_recovery_item(db::Connection& conn, std::string_view workspace_id,
                                           std::string_view recovery_id, std::string_view mutation_id,
                                           ResolutionOutcome outcome, std::int64_t now);
Result<std::int64_t> reopen_recovery_item(db::Connection& conn, std::string_view workspace_id,
                                          std::string_view recovery_id, std::string_view mutation_id,
                                          FailureClass failure, std::int64_t now);
Result<DiscardResult> discard_recovery_item(db::Connection& conn, std::string_view workspace_id,
                                            std::string_view recovery_id, bool confirmed, std::int64_t now);
// The item's entity id when it can be re-created from review.
Result<std::string> check_recovery_item_reviewable(db::Connection& conn, std::string_view workspace_id,
                                                   std::string_view recovery_id, ReviewCategory category);
db::DbResult<std::int64_t> count_active_recovery_attempts(db::Connection& conn, std::string_view workspace_id,
                                                          std::string_view recovery_id);

// What a settlement did; the sync cycle reads the number.
enum class Settlement { NoAttempt = 0, ResolvedApplied = 1, ResolvedDuplicate = 2, Reopened = 3,
                        AlreadySettled = 4, StillActive = 5 };
struct SettlementResult {
  Settlement kind = Settlement::NoAttempt;
  std::int64_t outbox_rows_deleted = 0;
};

// The verdict of an acknowledgement as the sync protocol classified it
// (Unknown: no verdict).
Result<SettlementResult> settle_recovery_attempt_on_ack(db::Connection& conn, std::string_view workspace_id,
                                                        std::string_view mutation_id, sync::AckOutcome outcome,
                                                        std::int64_t now);
Result<SettlementResult> record_recovery_late_ack(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view mutation_id, sync::AckOutcome outcome,
                                                  std::int64_t now);

// Hands the two settlement operations to the sync cycle; process-wide.
void install_recovery_settlement_hooks();

}  // namespace tovemar::sync_recovery
