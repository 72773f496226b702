// The outbox recovery sweep: moves the outbox rows of one workspace that the
// push will never send again (status NULL or none of pending, sent, acked,
// duplicate) into recovery items, one batch per transaction, each item with
// an exact copy of what its row held, then snapshots the entities they name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "db/sqlite.h"
#include "sync_recovery/raw_values.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

inline constexpr std::int64_t kRecoveryClassifierVersion = 1;

// The predicate of the partial index idx_outbox_terminal_recovery_scan, word
// for word, so that the candidate query and its count use the index.
#define TOVEMAR_RECOVERY_CANDIDATE_PREDICATE "(status IS NULL OR status NOT IN ('pending', 'sent', 'acked', 'duplicate'))"

struct RecoverySweepBatchResult {
  std::int64_t swept_count = 0;
  std::int64_t snapshot_count = 0;
  std::int64_t remaining_candidate_count = 0;
  std::int64_t unsnapshotted_count = 0;
};

// One candidate row as stored: its rowid and the 13 outbox columns.
struct RawOutboxRow {
  std::int64_t rowid = 0;
  std::array<RawValue, 13> columns;
};

// The tests of the sweep's classification.
bool is_well_formed(const RawOutboxRow& row, std::string_view workspace_id);

// A batch in its own BEGIN IMMEDIATE transaction; the connection must not be
// inside one.
Result<RecoverySweepBatchResult> run_recovery_sweep_batch(db::Connection& conn, std::string_view workspace_id,
                                                          std::string_view user_id, std::int64_t batch_limit);
// The same batch inside the caller's transaction, which the caller commits
// or rolls back.
Result<RecoverySweepBatchResult> run_recovery_sweep_batch_in_tx(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view user_id, std::int64_t batch_limit);

// Items of the workspace still without an entity snapshot state, or
// "sync_recovery_snapshot_count_failed".
Result<std::int64_t> count_recovery_items_without_snapshot(db::Connection& conn, std::string_view workspace_id);

}  // namespace tovemar::sync_recovery
