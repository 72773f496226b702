// The snapshot step of a sweep batch and the four entity readers.
#include "sync_recovery/snapshots.h"

#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync_recovery/codes.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync_recovery {

namespace {

// Gives recovery items that have no snapshot state yet a state and, where possible, a JSON copy of
// the local entity they concern. The capture function collects a limited list of candidates,
// chooses a reader by entity type, wraps the result and writes it back to the item. The four
// readers share read_snapshot, driven by member tables that supply both the SELECT's columns and
// the key and type expected for each. Items with an unsupported or absent entity also receive a
// state, so a later scan passes over them. A failure ends the batch, and no transaction is opened
// here, so undoing earlier writes is up to the caller.
enum class Kind { Text, OptionalText, Integer, OptionalInteger, Flag, JsonText, OptionalJsonText };

// The key is the JSON name and the column the SQL name, and one is not simply a recased form of
// the other: assigneeIdsJson is read from assignee_ids. The kind decides which stored types are
// accepted and whether NULL is.
struct Member {
  std::string_view key;
  std::string_view column;
  Kind kind;
};

// Members in byte order of their keys; each table's SELECT lists the columns
// in this order.
constexpr Member kTaskMembers[] = {
    {"archivedAt", "archived_at", Kind::OptionalInteger},
    {"assigneeIdsJson", "assignee_ids", Kind::JsonText},
    {"bodyMd", "body_md", Kind::Text},
    {"completedAt", "completed_at", Kind::OptionalInteger},
    {"createdAt", "created_at", Kind::Integer},
    {"deletedAt", "deleted_at", Kind::OptionalInteger},
    {"dueDate", "due_date", Kind::OptionalText},
    {"epicId", "epic_id", Kind::OptionalText},
    {"inInbox", "in_inbox", Kind::Flag},
    {"isDone", "is_done", Kind::Flag},
    {"isMissed", "is_missed", Kind::Flag},
    {"isRecurring", "is_recurring", Kind::Flag},
    {"itemType", "item_type", Kind::Text},
    {"lastTouchedAt", "last_touched_at", Kind::Integer},
    {"missedMarkedOn", "missed_marked_on", Kind::OptionalText},
    {"priority", "priority", Kind::Text},
    {"recurAnchorDate", "recur_anchor_date", Kind::OptionalText},
    {"recurInstanceKey", "recur_instance_key", Kind::OptionalText},
    {"recurInterval", "recur_interval", Kind::Integer},
    {"recurParentId", "recur_parent_id", Kind::OptionalText},
    {"recurRule", "recur_rule", Kind::OptionalText},
    {"recurWeekdays", "recur_weekdays", Kind::OptionalText},
    {"serverVersion", "server_version", Kind::Integer},
    {"startDate", "start_date", Kind::OptionalText},
    {"status", "status", Kind::Text},
    {"stuckAt", "stuck_at", Kind::OptionalInteger},
    {"tagIdsJson", "tag_ids", Kind::JsonText},
    {"title", "title", Kind::Text},
    {"updatedAt", "updated_at", Kind::Integer},
    {"version", "version", Kind::Integer},
    {"visibility", "visibility", Kind::Text},
};

// A member's position is also its column index in the result row: archivedAt is 0, bodyMd is 1 and
// isPrivate is 4. Adding an entry shifts the SELECT and the reading loop together.
constexpr Member kNoteMembers[] = {
    {"archivedAt", "archived_at", Kind::OptionalInteger},
    {"bodyMd", "body_md", Kind::Text},
    {"createdAt", "created_at", Kind::Integer},
    {"deletedAt", "deleted_at", Kind::OptionalInteger},
    {"isPrivate", "is_private", Kind::Flag},
    {"noteDate", "note_date", Kind::OptionalText},
    {"noteKind", "note_kind", Kind::OptionalText},
    {"sectionId", "section_id", Kind::OptionalText},
    {"serverVersion", "server_version", Kind::Integer},
    {"tagIdsJson", "tag_ids", Kind::JsonText},
    {"title", "title", Kind::Text},
    {"updatedAt", "updated_at", Kind::Integer},
    {"version", "version", Kind::Integer},
};

// A JsonText member such as autoTagsJson keeps the column's text as a JSON string and does not
// parse it. A stored ["a"] therefore appears as the string "[\"a\"]", not as a nested array.
constexpr Member kTemplateMembers[] = {
    {"archivedAt", "archived_at", Kind::OptionalInteger},
    {"autoTagsJson", "auto_tags", Kind::JsonText},
    {"bodyMd", "body_md", Kind::Text},
    {"createdAt", "created_at", Kind::Integer},
    {"deletedAt", "deleted_at", Kind::OptionalInteger},
    {"isSystem", "is_system", Kind::Flag},
    {"name", "name", Kind::Text},
    {"serverVersion", "server_version", Kind::Integer},
    {"titleFormat", "title_format", Kind::Text},
    {"updatedAt", "updated_at", Kind::Integer},
    {"version", "version", Kind::Integer},
};

// A NULL outgoing_template_json is written as JSON null, while a NULL line_items_json fails the
// whole snapshot. The Minor amounts must be stored as integers; a floating-point value in one of
// them fails the read as well.
constexpr Member kInvoiceMembers[] = {
    {"approvedAt", "approved_at", Kind::OptionalInteger},
    {"category", "category", Kind::OptionalText},
    {"createdAt", "created_at", Kind::Integer},
    {"currency", "currency", Kind::Text},
    {"customerName", "customer_name", Kind::OptionalText},
    {"deletedAt", "deleted_at", Kind::OptionalInteger},
    {"direction", "direction", Kind::Text},
    {"dueDate", "due_date", Kind::OptionalText},
    {"invoiceDate", "invoice_date", Kind::OptionalText},
    {"invoiceNumber", "invoice_number", Kind::OptionalText},
    {"lineItemsJson", "line_items_json", Kind::JsonText},
    {"notes", "notes", Kind::OptionalText},
    {"outgoingApprovalStatus", "outgoing_approval_status", Kind::OptionalText},
    {"outgoingTemplateJson", "outgoing_template_json", Kind::OptionalJsonText},
    {"paidAt", "paid_at", Kind::OptionalInteger},
    {"rejectedAt", "rejected_at", Kind::OptionalInteger},
    {"rejectionReason", "rejection_reason", Kind::OptionalText},
    {"serverVersion", "server_version", Kind::Integer},
    {"status", "status", Kind::Text},
    {"submittedForApprovalAt", "submitted_for_approval_at", Kind::OptionalInteger},
    {"subtotalMinor", "subtotal_minor", Kind::Integer},
    {"taxMinor", "tax_minor", Kind::Integer},
    {"totalMinor", "total_minor", Kind::Integer},
    {"updatedAt", "updated_at", Kind::Integer},
    {"vendorName", "vendor_name", Kind::OptionalText},
    {"version", "version", Kind::Integer},
};

// Column and table names are joined into the text unquoted, so they must come from constants like
// the tables above; the two ids stay bound parameters. An empty member list would give invalid
// SQL.
std::string select_of(std::span<const Member> members, std::string_view table) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += members[i].column;
  }
  sql += " FROM ";
  sql += table;
  sql += " WHERE workspace_id = ?1 AND id = ?2 LIMIT 1";
  return sql;
}

// One column by its kind; a stored value of another storage class (or text
// that is not UTF-8) fails the read.
std::optional<nlohmann::json> member_value(const db::Statement& row, int i, Kind kind) {
  const auto type = row.column_type(i);
  const bool nullable = kind == Kind::OptionalText || kind == Kind::OptionalInteger || kind == Kind::OptionalJsonText;
  // JSON null is a successful value and nullopt a failure, so callers must keep them apart. NULL
  // in due_date yields null, but NULL in title yields nullopt and rejects the entity.
  if (type == db::ColumnType::Null) {
    if (nullable) return nlohmann::json(nullptr);
    return std::nullopt;
  }
  switch (kind) {
    case Kind::Text:
    case Kind::OptionalText:
    case Kind::JsonText:
    case Kind::OptionalJsonText: {
      // The storage class is tested before reading because SQLite converts on access: an integer 5
      // read as text would come back as "5" and hide the malformed value.
      if (type != db::ColumnType::Text) return std::nullopt;
      std::string bytes = row.column_text(i);
      // nlohmann::json stores invalid UTF-8 without complaint and throws only when dumped. Testing
      // here reports the failure under the entity's own code and not as a serialization error
      // later.
      if (!text::is_valid_utf8(bytes)) return std::nullopt;
      return nlohmann::json(std::move(bytes));
    }
    case Kind::Integer:
    case Kind::OptionalInteger:
      if (type != db::ColumnType::Integer) return std::nullopt;
      return nlohmann::json(row.column_i64(i));
    case Kind::Flag:
      if (type != db::ColumnType::Integer) return std::nullopt;
      // Flags are normalised, so a stored 2 becomes true and the original number is not kept.
      return nlohmann::json(row.column_i64(i) != 0);
  }
  // Each case above returns, so this is reached only by a kind without a case. A new kind needs
  // one, or entities that use it will fail to read.
  return std::nullopt;
}

// Has three outcomes: the given failure code for a database error or an unacceptable column, an
// empty optional when no row matches, and otherwise a complete object. One bad column rejects the
// whole entity, so a partial snapshot is never returned.
Result<std::optional<json::Value>> read_snapshot(db::Connection& conn, std::span<const Member> members,
                                                 std::string_view table, std::string_view failure,
                                                 std::string_view workspace_id, std::string_view entity_id) {
  auto stmt = conn.prepare_cached(select_of(members, table));
  if (!stmt || !(*stmt)->bind_all(workspace_id, entity_id)) return fail(std::string(failure));
  const auto row = (*stmt)->step();
  if (!row) return fail(std::string(failure));
  if (!*row) return std::optional<json::Value>();
  nlohmann::json entity = nlohmann::json::object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto value = member_value(**stmt, static_cast<int>(i), members[i].kind);
    if (!value) return fail(std::string(failure));
    // nlohmann::json sorts object keys by default, so the order of insertion does not affect the
    // serialized text.
    entity[std::string(members[i].key)] = std::move(*value);
  }
  return std::optional<json::Value>(json::Value(std::move(entity)));
}

// Owned copies of the scanned columns, needed because the scan statement is gone by the time the
// updates run. Entity type and id are optional since the item's columns may be NULL.
struct Candidate {
  std::string recovery_id;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::string classification;
};

// The state is a view and is only given string literals, so it is still valid when bound. A
// snapshot is present only with "captured", and the schema version is missing only with
// "not_required".
struct Outcome {
  std::optional<std::string> snapshot;
  std::string_view state;
  std::optional<std::int64_t> schema_version;
};

}  // namespace

Result<std::optional<json::Value>> read_task_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                      std::string_view entity_id) {
  return read_snapshot(conn, kTaskMembers, "tasks", code::kTaskSnapshotFailed, workspace_id, entity_id);
}
Result<std::optional<json::Value>> read_note_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                      std::string_view entity_id) {
  return read_snapshot(conn, kNoteMembers, "notes", code::kNoteSnapshotFailed, workspace_id, entity_id);
}
Result<std::optional<json::Value>> read_template_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                          std::string_view entity_id) {
  return read_snapshot(conn, kTemplateMembers, "templates", code::kTemplateSnapshotFailed, workspace_id, entity_id);
}
Result<std::optional<json::Value>> read_invoice_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                         std::string_view entity_id) {
  return read_snapshot(conn, kInvoiceMembers, "workspace_invoices", code::kInvoiceSnapshotFailed, workspace_id,
                       entity_id);
}

// Records the entity type and a schema version beside the entity, so the stored text can be
// interpreted without its item row. The catch turns an exception from building or dumping the JSON
// into a Result error.
Result<std::string> wrap_entity_snapshot(std::string_view entity_type, const json::Value& entity) {
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["entity"] = entity.get();
    doc["entityType"] = std::string(entity_type);
    doc["schemaVersion"] = kEntitySnapshotSchemaVersion;
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(code::kSnapshotSerializeFailed));
  }
}

Result<std::int64_t> capture_recovery_entity_snapshots(db::Connection& conn, std::string_view workspace_id,
                                                       std::int64_t limit) {
  // The list is completed before any write because the updates set the very column the scan
  // filters on. SQLite leaves it undefined whether rows changed under an open SELECT turn up
  // again.
  std::vector<Candidate> candidates;
  {
    // The recovery id breaks ties, so the choice under a limit is repeatable: with detection times
    // 10, 10 and 20 and a limit of 2, the two items at 10 are taken. SQLite reads a negative limit
    // as no limit.
    auto scan = conn.prepare(
        "SELECT recovery_id, entity_type, entity_id, classification FROM sync_recovery_items "
        "WHERE workspace_id = ?1 AND entity_snapshot_state IS NULL ORDER BY detected_at, recovery_id LIMIT ?2");
    if (!scan || !scan->bind_all(workspace_id, limit)) return fail(std::string(code::kSnapshotScanFailed));
    while (true) {
      const auto row = scan->step();
      if (!row) return fail(std::string(code::kSnapshotScanFailed));
      if (!*row) break;
      auto id = scan->get_text(0);
      auto type = scan->get_optional_text(1);
      auto entity = scan->get_optional_text(2);
      auto classification = scan->get_text(3);
      if (!id || !type || !entity || !classification) return fail(std::string(code::kSnapshotScanFailed));
      candidates.push_back({std::move(*id), std::move(*type), std::move(*entity), std::move(*classification)});
    }
  }
  // Taken once, so all items of a batch carry the same capture time.
  const std::int64_t captured_at = time::now_millis();
  auto update = conn.prepare(
      "UPDATE sync_recovery_items SET local_entity_snapshot_json = ?1, entity_snapshot_state = ?2, "
      "entity_snapshot_schema_version = ?3, entity_snapshot_captured_at = ?4 "
      "WHERE workspace_id = ?5 AND recovery_id = ?6 AND entity_snapshot_state IS NULL");
  if (!update) return fail(std::string(code::kSnapshotWriteFailed));
  std::int64_t written = 0;
  for (const auto& c : candidates) {
    // This starting value stands for corrupt outbox rows, items lacking an entity type or id, and
    // entity types without a reader.
    Outcome outcome{std::nullopt, "unsupported_entity", kEntitySnapshotSchemaVersion};
    // Tested first, so these two classifications end as "not_required" even when the entity type
    // or id is missing.
    if (c.classification == "legacy_note_pin" || c.classification == "legacy_task_focus") {
      outcome = {std::nullopt, "not_required", std::nullopt};
    } else if (c.classification == "corrupt_outbox_row" || !c.entity_type || !c.entity_id) {
      // unsupported_entity
    } else {
      using Reader = Result<std::optional<json::Value>> (*)(db::Connection&, std::string_view, std::string_view);
      // Stays null unless the type matches one of four exact words; "Task" with a capital would
      // count as unsupported.
      Reader reader = nullptr;
      if (*c.entity_type == "task") reader = read_task_snapshot;
      if (*c.entity_type == "note") reader = read_note_snapshot;
      if (*c.entity_type == "template") reader = read_template_snapshot;
      if (*c.entity_type == "invoice") reader = read_invoice_snapshot;
      if (reader) {
        // A failed read stops the batch and leaves this item without a state, whereas a missing
        // row is recorded as "entity_absent". The lookup includes the workspace, so an entity that
        // exists only in another one counts as absent.
        const auto entity = TRY(reader(conn, workspace_id, *c.entity_id));
        if (entity) {
          outcome = {TRY(wrap_entity_snapshot(*c.entity_type, *entity)), "captured", kEntitySnapshotSchemaVersion};
        } else {
          outcome = {std::nullopt, "entity_absent", kEntitySnapshotSchemaVersion};
        }
      }
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // second item would fail without this.
    update->reset();
    if (!update->bind_all(outcome.snapshot, outcome.state, outcome.schema_version, captured_at, workspace_id,
                          c.recovery_id) ||
        !update->run()) {
      return fail(std::string(code::kSnapshotWriteFailed));
    }
    // The update repeats the NULL state condition, so an item that was deleted or given a state
    // since the scan changes 0 rows and ends the batch here without being overwritten.
    if (conn.changes() != 1) return fail(std::string(code::kSnapshotWriteMismatch));
    ++written;
  }
  // Equals the number of candidates, since a failed item returns earlier. A result of 40 for a
  // limit of 100 means the scan found only 40 items waiting.
  return written;
}

}  // namespace tovemar::sync_recovery
