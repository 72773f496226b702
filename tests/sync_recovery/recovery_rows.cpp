/*
 * Writes recovery items, resolution attempts and outbox rows with plain INSERTs, so that a test
 * can start from a chosen state. The three helpers share no state; the ids the caller passes are
 * what ties their rows together, as when an attempt names an item by recovery_id within the same
 * workspace. String arguments are pasted into the SQL text as they are, so they must not contain a
 * single quote.
 */
#include "sync_recovery/recovery_rows.h"

#include <fmt/format.h>

#include "support/sqlite_helpers.h"

namespace tovemar::testing {

void plant_item(db::Connection& conn, const std::string& recovery_id, const std::string& lifecycle,
                const std::string& resolution, const std::string& workspace_id, const std::string& entity_type,
                const std::string& entity_id, std::int64_t detected_at) {
  const bool erased = lifecycle == "resolved" || lifecycle == "discarded";
  // An empty entity_id becomes one fixed id, so items planted without an id all name the same
  // entity.
  const std::string entity = entity_id.empty() ? "00000000-0000-4000-8000-000000000900" : entity_id;
  // The columns that depend on lifecycle have to agree. For "discarded" the payload, error and raw
  // status are NULL, discarded_at and content_erased_at are 5 and the erasure reason is
  // 'discarded', while resolved_at and the outcome stay NULL. The source mutation id is 'src-'
  // plus recovery_id.
  exec_sql(conn, fmt::format(
                     "INSERT INTO sync_recovery_items(recovery_id, workspace_id, source_mutation_id, entity_type, "
                     "operation, entity_id, base_version, client_ts, source_created_at, source_updated_at, "
                     "source_status_code, source_status_storage_class, payload_json, source_last_error, "
                     "source_status_raw, classification, classification_version, safe_reason_code, "
                     "requires_user_review, lifecycle_state, detected_at, resolved_at, discarded_at, content_state, "
                     "content_erased_at, content_erasure_reason, resolution_mutation_id, resolution_outcome, "
                     "entity_snapshot_state, entity_snapshot_schema_version, entity_snapshot_captured_at) VALUES "
                     "('{0}', '{1}', 'src-{0}', '{2}', 'create', '{3}', NULL, 1, 1, 1, 'rejected', 'text', {4}, "
                     "{5}, {6}, 'terminal_outbox_mutation', 1, 'rejected', 1, '{7}', {8}, {9}, {10}, '{11}', {12}, "
                     "{13}, {14}, {15}, 'entity_absent', 1, 1)",
                     recovery_id, workspace_id, entity_type, entity, erased ? "NULL" : "'{\"title\":\"x\"}'",
                     erased ? "NULL" : "'boom'", erased ? "NULL" : "CAST('rejected' AS BLOB)", lifecycle, detected_at,
                     lifecycle == "resolved" ? "5" : "NULL", lifecycle == "discarded" ? "5" : "NULL",
                     erased ? "erased" : "retained", erased ? "5" : "NULL",
                     erased ? "'" + lifecycle + "'" : std::string("NULL"),
                     resolution.empty() ? std::string("NULL") : "'" + resolution + "'",
                     lifecycle == "resolved" ? "'applied'" : "NULL"));
}

void plant_attempt(db::Connection& conn, const std::string& attempt_id, const std::string& recovery_id,
                   const std::string& mutation_id, const std::string& state, const std::string& workspace_id,
                   std::int64_t started_at) {
  const bool active = state == "active";
  // Accepted states carry no reason code. Any other finished state, say "rejected", is stored a
  // second time as its own safe_reason_code.
  const bool accepted = state == "applied" || state == "duplicate";
  // A finished attempt gets completed_at 2, just after the default started_at of 1; an active one
  // has none.
  exec_sql(conn, fmt::format("INSERT INTO sync_recovery_resolution_attempts(attempt_id, workspace_id, recovery_id, "
                             "mutation_id, started_at, completed_at, attempt_state, safe_reason_code) VALUES ('{}', "
                             "'{}', '{}', '{}', {}, {}, '{}', {})",
                             attempt_id, workspace_id, recovery_id, mutation_id, started_at, active ? "NULL" : "2",
                             state, active || accepted ? std::string("NULL") : "'" + state + "'"));
}

void plant_outbox(db::Connection& conn, const std::string& mutation_id, const std::string& status_sql,
                  const std::string& workspace_id, std::int64_t created_at) {
  // status_sql goes in without added quotes, so a caller passes 'pending' with its quotes, or
  // NULL. The doubled braces are fmt's escape for a payload of {}.
  exec_sql(conn, fmt::format("INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, "
                             "base_version, payload_json, client_ts, status, last_error, created_at, updated_at) "
                             "VALUES ('{}', 'dev', '{}', 'task', 'create', 'e', NULL, '{{}}', 1, {}, NULL, {}, {})",
                             mutation_id, workspace_id, status_sql, created_at, created_at));
}

}  // namespace tovemar::testing
