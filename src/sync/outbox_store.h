// The outbox: the queue of local changes waiting to be pushed. Its row as the
// interface sees it, the enqueue input, the per-status counts, the readers
// the push and the budget use, and the four outbox commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::sync {

// One outbox row. Status words: only 'pending' (every insert) and 'rejected'
// (with last_error) are written; 'sent' rows are pushed like pending ones;
// any other word is counted, cleaned up or left to the recovery scan.
struct OutboxMutationRecord {
  std::string mutation_id;
  std::string device_id;
  std::string workspace_id;
  std::string entity;
  std::string op;
  std::string entity_id;
  std::optional<std::int64_t> base_version;
  std::string payload_json;
  std::int64_t client_ts = 0;
  std::string status;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const OutboxMutationRecord&, const OutboxMutationRecord&) = default;
};
TOVEMAR_RECORD(OutboxMutationRecord, field("mutationId", &OutboxMutationRecord::mutation_id),
               field("deviceId", &OutboxMutationRecord::device_id),
               field("workspaceId", &OutboxMutationRecord::workspace_id),
               field("entity", &OutboxMutationRecord::entity), field("op", &OutboxMutationRecord::op),
               field("entityId", &OutboxMutationRecord::entity_id),
               field("baseVersion", &OutboxMutationRecord::base_version),
               field("payloadJson", &OutboxMutationRecord::payload_json),
               field("clientTs", &OutboxMutationRecord::client_ts), field("status", &OutboxMutationRecord::status),
               field("lastError", &OutboxMutationRecord::last_error),
               field("createdAt", &OutboxMutationRecord::created_at),
               field("updatedAt", &OutboxMutationRecord::updated_at))
TOVEMAR_RECORD_DECLARE(OutboxMutationRecord)

inline std::optional<state::NativeWorkspaceScopeToken> no_scope() { return std::nullopt; }

// The argument `input` of sync_outbox_enqueue. `expectedScope` may be left
// off an array's front (an empty array then fails at position 1);
// `baseVersion` is a required position of the array form.
struct OutboxEnqueueInput {
  std::optional<state::NativeWorkspaceScopeToken> expected_scope;
  std::string mutation_id;
  std::string device_id;
  std::string workspace_id;
  std::string entity;
  std::string op;
  std::string entity_id;
  std::optional<std::int64_t> base_version;
  std::string payload_json;
  std::int64_t client_ts = 0;
};
TOVEMAR_RECORD(OutboxEnqueueInput, field("expectedScope", &OutboxEnqueueInput::expected_scope).or_else(no_scope),
               field("mutationId", &OutboxEnqueueInput::mutation_id),
               field("deviceId", &OutboxEnqueueInput::device_id),
               field("workspaceId", &OutboxEnqueueInput::workspace_id),
               field("entity", &OutboxEnqueueInput::entity), field("op", &OutboxEnqueueInput::op),
               field("entityId", &OutboxEnqueueInput::entity_id),
               field("baseVersion", &OutboxEnqueueInput::base_version),
               field("payloadJson", &OutboxEnqueueInput::payload_json),
               field("clientTs", &OutboxEnqueueInput::client_ts))
TOVEMAR_RECORD_DECLARE(OutboxEnqueueInput)

// Counts of one workspace's rows; total = pending + sent + acked + other
// ('conflict' and 'rejected' rows are part of other).
struct OutboxStatusPartition {
  std::int64_t total = 0;
  std::int64_t pending = 0;
  std::int64_t sent = 0;
  std::int64_t acked = 0;  // 'acked' or 'duplicate', still stored
  std::int64_t other = 0;  // NULL or any other word
  std::int64_t conflict = 0;
  std::int64_t rejected = 0;
  friend bool operator==(const OutboxStatusPartition&, const OutboxStatusPartition&) = default;
};

struct SyncOutboxCounts {
  std::string workspace_id;
  std::int64_t pending_count = 0;
  std::int64_t in_flight_count = 0;
  std::int64_t active_count = 0;
  std::int64_t completed_cleanup_count = 0;
  std::int64_t terminal_or_integrity_count = 0;
  std::int64_t bootstrap_blocking_count = 0;
  std::int64_t conflict_count = 0;
  std::int64_t rejected_count = 0;
};
TOVEMAR_RECORD(SyncOutboxCounts, field("workspaceId", &SyncOutboxCounts::workspace_id),
               field("pendingCount", &SyncOutboxCounts::pending_count),
               field("inFlightCount", &SyncOutboxCounts::in_flight_count),
               field("activeCount", &SyncOutboxCounts::active_count),
               field("completedCleanupCount", &SyncOutboxCounts::completed_cleanup_count),
               field("terminalOrIntegrityCount", &SyncOutboxCounts::terminal_or_integrity_count),
               field("bootstrapBlockingCount", &SyncOutboxCounts::bootstrap_blocking_count),
               field("conflictCount", &SyncOutboxCounts::conflict_count),
               field("rejectedCount", &SyncOutboxCounts::rejected_count))
TOVEMAR_RECORD_DECLARE(SyncOutboxCounts)

SyncOutboxCounts outbox_counts_of(std::string workspace_id, const OutboxStatusPartition& p);

inline constexpr std::string_view kActiveWorkspaceRequired =
    "Active workspace is required before enqueuing sync mutations.";
inline constexpr std::string_view kPartitionMismatch = "DB outbox status partition mismatch.";
inline constexpr std::string_view kPartitionCountFailed = "DB outbox status partition count failed: ";

// The thirteen columns in record order, for every reader of whole rows.
inline constexpr std::string_view kOutboxColumns =
    "mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json, client_ts, status, "
    "last_error, created_at, updated_at";

// Reads a row of kOutboxColumns; any column of the wrong kind is an error.
db::DbResult<OutboxMutationRecord> read_outbox_row(const db::Statement& row);

// The row of that workspace and mutation id; none when there is none.
db::DbResult<std::optional<OutboxMutationRecord>> read_outbox_mutation(db::Connection& conn,
                                                                       std::string_view workspace_id,
                                                                       std::string_view mutation_id);

// "DB outbox status partition count failed: <message>" or
// "DB outbox status partition mismatch.".
Result<OutboxStatusPartition> count_outbox_status_partitions(db::Connection& conn, std::string_view workspace_id);

// The workspace's 'pending' and 'sent' rows, oldest first (created_at, then
// mutation id), at most `limit`. Errors: "DB outbox batch prepare failed: ",
// "DB outbox batch query failed: ", "DB outbox batch parse failed: " with the
// database's text; no partial batch.
Result<std::vector<OutboxMutationRecord>> read_outbox_batch(db::Connection& conn, std::string_view workspace_id,
                                                            std::int64_t limit);

// The mutation id at the head of that queue, none when it is empty.
// "DB outbox head query failed: <message>".
Result<std::optional<std::string>> read_outbox_head_mutation_id(db::Connection& conn, std::string_view workspace_id);

// ---------------------------------------------------------------------------
// Commands

// Queues (or re-queues) one mutation of the interface. Without an expected
// scope the row lands in the active workspace whatever `workspaceId` says.
// A mutation id already held by another workspace is refused with
// "workspace_access_denied": that row is neither changed nor shown.
Result<OutboxMutationRecord> sync_outbox_enqueue(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                 const OutboxEnqueueInput& input);

// At most `limit` (held to 1..500, 50 when absent) 'pending' rows, oldest
// first; the workspace id is matched as given (untrimmed).
Result<std::vector<OutboxMutationRecord>> sync_outbox_list_pending(state::AppRuntimeState& runtime,
                                                                   db::DatabaseState& state,
                                                                   const std::string& workspace_id,
                                                                   const std::optional<std::int64_t>& limit);

Result<SyncOutboxCounts> sync_outbox_count(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                           const std::string& workspace_id);

// Deletes the workspace's 'acked' and 'duplicate' rows (id as given).
Result<OkResult> sync_outbox_delete_acked(db::DatabaseState& state, const std::string& workspace_id);

}  // namespace tovemar::sync
