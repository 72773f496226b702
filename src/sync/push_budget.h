// The push budget: how many outbox rows one request may push for a
// workspace, stepped down 25, 12, 6, 3, 1 while the backend keeps refusing
// the same head mutation for its transaction budget, and blocked after that.
// Stored in five columns of the workspace's sync_state row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::sync {

struct PushBudgetState {
  std::optional<std::int64_t> blocked_at;  // milliseconds; set means blocked
  std::optional<std::string> head_mutation_id;
  std::int64_t push_batch_limit = 25;
  std::int64_t transaction_budget_streak = 0;
  std::int64_t policy_version = 1;
  bool blocked() const { return blocked_at.has_value(); }
  friend bool operator==(const PushBudgetState&, const PushBudgetState&) = default;
};

struct EffectivePushBudget {
  PushBudgetState state;
  std::int64_t batch_limit = 25;  // 0 while blocked: pull-only requests
};

// The default state when there is no row or the row breaks the rules (a
// version other than 1, a limit off the ladder, a negative streak).
// "DB sync budget state read failed: <message>".
Result<PushBudgetState> read_push_budget_state(db::Connection& conn, std::string_view workspace_id);

// Inserts the row or sets its five budget columns.
// "DB sync budget state save failed: <message>".
Status save_push_budget_state(db::Connection& conn, std::string_view workspace_id, const PushBudgetState& state);

EffectivePushBudget effective_push_budget(const PushBudgetState& stored,
                                          const std::optional<std::string>& current_head, bool manual_retry);

// After a retryable refusal of a request that carried `pushed` mutations.
PushBudgetState update_push_budget(const PushBudgetState& effective, const std::optional<std::string>& head,
                                   std::string_view reason, std::int64_t pushed, std::int64_t now_ms);

// After a successful exchange; `head_pushed` says the old head was in the
// batch and something was pushed.
PushBudgetState settle_push_budget_after_exchange(const PushBudgetState& effective,
                                                  const std::optional<std::string>& head, bool head_pushed);

}  // namespace tovemar::sync
