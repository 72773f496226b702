// Entity snapshots: once per recovery item, what the local task, note,
// template or invoice the item's mutation touched looked like at sweep time,
// or why there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

inline constexpr std::int64_t kEntitySnapshotSchemaVersion = 1;

// Settles the snapshot state of at most `limit` items of the workspace that
// have none yet (oldest detected first), inside the caller's transaction.
// Answers how many items it wrote.
Result<std::int64_t> capture_recovery_entity_snapshots(db::Connection& conn, std::string_view workspace_id,
                                                       std::int64_t limit);

// The entity object of one table, none when the row is missing, else the
// table's failure code.
Result<std::optional<json::Value>> read_task_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                      std::string_view entity_id);
Result<std::optional<json::Value>> read_note_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                      std::string_view entity_id);
Result<std::optional<json::Value>> read_template_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                          std::string_view entity_id);
Result<std::optional<json::Value>> read_invoice_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                         std::string_view entity_id);

// {"entity":..,"entityType":..,"schemaVersion":1}, compact, keys in byte order.
Result<std::string> wrap_entity_snapshot(std::string_view entity_type, const json::Value& entity);

}  // namespace tovemar::sync_recovery
