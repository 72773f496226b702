// The push budget's rules and its sync_state columns.
#include "sync/push_budget.h"

namespace tovemar::sync {

namespace {

// Decides how many rows a request may push and keeps that decision in the database. A run reads
// the stored state, derives the effective budget for the current head mutation, and after the
// exchange either updates or settles that state before saving it. The state belongs to one head:
// when the head changes, the budget starts afresh at 25. Limits other than these rungs are not
// accepted from storage.
constexpr std::int64_t kLadder[] = {25, 12, 6, 3, 1};

bool on_ladder(std::int64_t limit) {
  for (auto rung : kLadder) {
    if (rung == limit) return true;
  }
  return false;
}

// The loop stops one short of the end so that the following rung always exists. The last rung, or
// a value not on the ladder, gives 1.
std::int64_t next_rung(std::int64_t limit) {
  for (std::size_t i = 0; i + 1 < std::size(kLadder); ++i) {
    if (kLadder[i] == limit) return kLadder[i + 1];
  }
  return 1;
}

PushBudgetState default_with_head(const std::optional<std::string>& head) {
  PushBudgetState s;
  s.head_mutation_id = head;
  return s;
}

}  // namespace

Result<PushBudgetState> read_push_budget_state(db::Connection& conn, std::string_view workspace_id) {
  auto read = [&]() -> db::DbResult<PushBudgetState> {
    auto stmt = TRY(conn.prepare(
        "SELECT push_batch_limit, transaction_budget_streak, budget_head_outbox_id, budget_blocked_at, "
        "budget_policy_version FROM sync_state WHERE workspace_id = ?1 LIMIT 1"));
    TRY_VOID(stmt.bind_all(workspace_id));
    // A workspace without a row starts with the default budget and no head.
    if (!TRY(stmt.step())) return PushBudgetState{};
    PushBudgetState s;
    s.push_batch_limit = TRY(stmt.get_i64(0));
    s.transaction_budget_streak = TRY(stmt.get_i64(1));
    s.head_mutation_id = TRY(stmt.get_optional_text(2));
    s.blocked_at = TRY(stmt.get_optional_i64(3));
    s.policy_version = TRY(stmt.get_i64(4));
    // One bad value discards the whole row, including its block and head, instead of repairing
    // single fields.
    if (s.policy_version != 1 || !on_ladder(s.push_batch_limit) || s.transaction_budget_streak < 0) {
      return PushBudgetState{};
    }
    return s;
  };
  auto state = read();
  if (!state) return fail("DB sync budget state read failed: " + state.error().message);
  return *state;
}

Status save_push_budget_state(db::Connection& conn, std::string_view workspace_id, const PushBudgetState& state) {
  static constexpr std::string_view kSql = R"(
INSERT INTO sync_state(workspace_id, push_batch_limit, transaction_budget_streak, budget_head_outbox_id,
                       budget_blocked_at, budget_policy_version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(workspace_id) DO UPDATE SET push_batch_limit = excluded.push_batch_limit,
                                        transaction_budget_streak = excluded.transaction_budget_streak,
                                        budget_head_outbox_id = excluded.budget_head_outbox_id,
                                        budget_blocked_at = excluded.budget_blocked_at,
                                        budget_policy_version = excluded.budget_policy_version)";
  auto run = [&]() -> db::DbStatus {
    auto stmt = TRY(conn.prepare(kSql));
    // The order must match the numbered parameters in the statement above, and the reads earlier
    // rely on the column order of their SELECT in the same way.
    TRY_VOID(stmt.bind_all(workspace_id, state.push_batch_limit, state.transaction_budget_streak,
                           state.head_mutation_id, state.blocked_at, state.policy_version));
    return stmt.run();
  };
  if (auto done = run(); !done) return fail("DB sync budget state save failed: " + done.error().message);
  return {};
}

EffectivePushBudget effective_push_budget(const PushBudgetState& stored,
                                          const std::optional<std::string>& current_head, bool manual_retry) {
  // Both heads must be present and equal for the stored state to count. Two missing heads also
  // lead to a fresh budget.
  if (stored.head_mutation_id && current_head && *stored.head_mutation_id == *current_head) {
    std::int64_t limit = stored.push_batch_limit;
    // Blocked means a limit of 0, while a manual retry lets a single row through. The block itself
    // stays in the returned state.
    if (stored.blocked()) limit = manual_retry ? 1 : 0;
    return {stored, limit};
  }
  return {default_with_head(current_head), 25};
}

PushBudgetState update_push_budget(const PushBudgetState& effective, const std::optional<std::string>& head,
                                   std::string_view reason, std::int64_t pushed, std::int64_t now_ms) {
  if (effective.head_mutation_id != head) return default_with_head(head);
  PushBudgetState next = effective;
  // Other reasons leave the streak as it is, neither raising nor clearing it. A refused manual
  // retry on a blocked head changes nothing either, so the first blocking time is kept.
  if (reason == "transaction_budget" && pushed >= 1 && !effective.blocked()) {
    ++next.transaction_budget_streak;
    // Two counted refusals lower the limit by one rung and restart the streak. From 25, refusals
    // two, four, six and eight give 12, 6, 3 and 1; the tenth finds no lower rung and blocks the
    // head.
    if (next.transaction_budget_streak >= 2) {
      if (next.push_batch_limit >= 2) {
        next.push_batch_limit = next_rung(next.push_batch_limit);
        next.transaction_budget_streak = 0;
        next.blocked_at.reset();
      } else {
        next.blocked_at = now_ms;
      }
    }
  }
  return next;
}

PushBudgetState settle_push_budget_after_exchange(const PushBudgetState& effective,
                                                  const std::optional<std::string>& head, bool head_pushed) {
  // Once the old head has been pushed, its reductions no longer apply, even if the new head has
  // the same id. If it was not pushed and is still the head, streak and block carry over.
  if (head_pushed) return default_with_head(head);
  if (effective.head_mutation_id == head) return effective;
  return default_with_head(head);
}

}  // namespace tovemar::sync
