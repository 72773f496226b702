// The fate of pushed outbox rows: acknowledgements delete them or mark them
// rejected (or are recorded late), the recovery records learn each outcome,
// and a rejected personal Top 3 mutation takes its local rank with it. Also
// the two ways the cycle rejects a row on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "sync/apply_hooks.h"
#include "sync/sync_records.h"
#include "util/result.h"

namespace tovemar::sync {

inline constexpr std::string_view kRecoveryIntegrityFailed = "sync_recovery_action_integrity_failed";
inline constexpr std::string_view kRecoveryActionFailed = "sync_recovery_action_failed";

struct AckCounts {
  std::int64_t applied = 0;
  std::int64_t duplicate = 0;
  std::int64_t rejected = 0;
};

// "invalid"/"invalid_request", "template_version_conflict" and
// "invoice_transition_rejected" in the first text, else the second; else the
// default.
AckOutcome classify_rejection_reason(const std::optional<std::string>& first,
                                     const std::optional<std::string>& second, AckOutcome fallback);

// Applies the acknowledgements in wire order inside the caller's
// transaction; `notice` takes the reason of the first rejection that removed
// a local focus rank, when it is still empty.
Result<AckCounts> apply_sync_ack(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                 const std::vector<SyncAckResponseV1>& acks, const std::set<std::string>& pushed,
                                 std::optional<std::string>& notice);

// Marks one row rejected with `message` (in the caller's transaction);
// answers whether a local focus rank was removed.
Result<bool> mark_outbox_rejected(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                  std::string_view mutation_id, AckOutcome outcome, std::string_view message);

// The same in a transaction of its own.
Result<bool> reject_outbox_mutation_in_transaction(db::Connection& conn, std::string_view workspace_id,
                                                   std::string_view user_id, std::string_view mutation_id,
                                                   AckOutcome outcome, std::string_view message);

Result<bool> cleanup_rejected_focus_rank(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view user_id, std::string_view mutation_id);

}  // namespace tovemar::sync
