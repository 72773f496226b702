// One sweep batch: scan, classify, insert (or match), re-read, delete, then
// the progress row and the entity snapshots.
#include "sync_recovery/sweep.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "sync/acks.h"
#include "sync_recovery/codes.h"
#include "sync_recovery/snapshots.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::sync_recovery {

namespace {

// These indexes address RawOutboxRow::columns and follow kScanColumns without its leading rowid:
// kMutationId is 0 and comes from result column 1. The two lists must change together, or values
// land under the wrong name.
enum Col { kMutationId, kDeviceId, kWorkspaceId, kEntity, kOp, kEntityId, kBaseVersion, kPayload, kClientTs, kStatus,
           kLastError, kCreatedAt, kUpdatedAt };

constexpr std::string_view kScanColumns =
    "rowid, mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json, client_ts, "
    "status, last_error, created_at, updated_at";

// The oldest rows come first, and mutation_id settles equal created_at values. No cursor is kept
// between batches: a finished batch has deleted its rows, so the same query then starts at the
// next ones.
std::string scan_sql() {
  return "SELECT " + std::string(kScanColumns) + " FROM outbox WHERE workspace_id = ?1 AND " +
         TOVEMAR_RECOVERY_CANDIDATE_PREDICATE " ORDER BY created_at, mutation_id LIMIT ?2";
}

// The row, or nothing when the rowid is not an integer.
std::optional<RawOutboxRow> read_raw_outbox_row(const db::Statement& stmt) {
  // 14 is the rowid plus the 13 outbox columns. The rowid must be an integer because the later
  // re-read, and the delete of a row without a usable mutation id, find the row by it.
  if (stmt.column_type(0) != db::ColumnType::Integer || stmt.column_count() != 14) return std::nullopt;
  RawOutboxRow row;
  row.rowid = stmt.column_i64(0);
  // Result column i + 1 fills slot i, since column 0 is the rowid.
  for (int i = 0; i < 13; ++i) row.columns[static_cast<std::size_t>(i)] = read_raw_value(stmt, i + 1);
  return row;
}

// Compares the scanned row with its re-read just before the delete, so a row is removed only while
// it still holds what its item was built from.
bool same_row(const RawOutboxRow& a, const RawOutboxRow& b) {
  if (a.rowid != b.rowid) return false;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (!same_raw_value(a.columns[i], b.columns[i])) return false;
  }
  return true;
}

// The item as the sweep inserts it (the columns it does not write are NULL).
struct NewItem {
  std::string recovery_id;
  // Empty when the row's mutation id is not readable text. Such an item is never looked up among
  // the existing ones, and its source is deleted by rowid.
  std::optional<std::string> source_mutation_id;
  RawValue entity_type, operation, entity_id, base_version, client_ts, source_created_at, source_updated_at;
  std::string source_status_code;
  std::string source_status_storage_class;
  // Which of these are filled depends on the classification: a corrupt row fills only
  // source_record_raw_json, a terminal mutation the other three (the last error may itself be
  // NULL), and an auto-retired row none.
  RawValue payload_json, source_last_error, source_status_raw, source_record_raw_json;
  std::string classification;
  std::string safe_reason_code;
  std::int64_t requires_user_review = 0;
  std::string lifecycle_state;
  // For an auto-retired item this also serves as the erasure time and the snapshot time.
  std::int64_t detected_at = 0;
  std::string content_state;
  std::optional<std::string> content_erasure_reason;
  // Left empty, it is stored as NULL and the item waits for capture_recovery_entity_snapshots; a
  // value set here settles the snapshot at insert.
  std::optional<std::string> entity_snapshot_state;
};

RawValue text_value(std::string bytes) {
  RawValue v;
  v.type = db::ColumnType::Text;
  v.bytes = std::move(bytes);
  return v;
}
RawValue blob_value(std::string bytes) {
  RawValue v;
  v.type = db::ColumnType::Blob;
  v.bytes = std::move(bytes);
  return v;
}
// The value when it has the wanted kind, else NULL.
RawValue readable_text_or_null(const RawValue& v) { return v.is_readable_text() ? v : RawValue{}; }
RawValue integer_or_null(const RawValue& v) { return v.is_integer() ? v : RawValue{}; }

// Expects a well-formed row, as it compares bytes without looking at their type. The payload must
// hold isPinned and nothing else, because a match drops the payload: {"isPinned":true} matches,
// while {"isPinned":true,"title":"a"} does not and is kept for the user.
bool is_legacy_note_pin(const RawOutboxRow& row) {
  const auto& op = row.columns[kOp].bytes;
  if ((op != "patch" && op != "update") || row.columns[kEntity].bytes != "note") return false;
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw,
  // and the row simply does not match.
  const auto payload = nlohmann::json::parse(row.columns[kPayload].bytes, nullptr, false);
  if (payload.is_discarded() || !payload.is_object() || payload.size() != 1) return false;
  const auto it = payload.find("isPinned");
  return it != payload.end() && it->is_boolean();
}

// The task counterpart of is_legacy_note_pin, with the same need for a well-formed row and a
// single key. A focusRank of null, 1, 2 or 3 matches; 0, 4, -1 or "1" does not.
bool is_legacy_task_focus(const RawOutboxRow& row) {
  const auto& op = row.columns[kOp].bytes;
  if ((op != "patch" && op != "update") || row.columns[kEntity].bytes != "task") return false;
  const auto payload = nlohmann::json::parse(row.columns[kPayload].bytes, nullptr, false);
  if (payload.is_discarded() || !payload.is_object() || payload.size() != 1) return false;
  const auto it = payload.find("focusRank");
  if (it == payload.end()) return false;
  if (it->is_null()) return true;
  // Integers only: 2.0 and 1e0 parse as floating-point numbers.
  if (!it->is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
  // read in its own type. A value above the signed 64-bit range is thus compared as it is, not
  // wrapped to a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v >= 1 && v <= 3;
  }
  const auto v = it->get<std::int64_t>();
  return v >= 1 && v <= 3;
}

// The comparison is exact, so "Rejected" becomes "unknown". For a swept row only "conflict" and
// "rejected" come back unchanged, as the candidate predicate excludes the other four; the original
// text of a folded status is kept in source_status_raw.
std::string canonical_status(const std::string& status) {
  for (const std::string_view known : {"pending", "sent", "acked", "duplicate", "conflict", "rejected"}) {
    if (status == known) return status;
  }
  return "unknown";
}

// Chooses one of three outcomes in a fixed order: corrupt row, legacy change that retires itself,
// or terminal mutation for the user to review. The well-formed test has to come first, since the
// later tests and copies take the column types for granted.
Result<NewItem> build_recovery_item(const RawOutboxRow& row, std::string_view workspace_id) {
  NewItem item;
  item.detected_at = time::now_millis();
  item.recovery_id = ids::new_uuid_v4();
  const auto& c = row.columns;
  // Columns that have the expected type are still copied one by one and the others become NULL, so
  // a corrupt item can be found by whatever part of its row was readable.
  if (!is_well_formed(row, workspace_id)) {
    if (c[kMutationId].is_readable_text()) item.source_mutation_id = c[kMutationId].bytes;
    item.entity_type = readable_text_or_null(c[kEntity]);
    item.operation = readable_text_or_null(c[kOp]);
    item.entity_id = readable_text_or_null(c[kEntityId]);
    item.base_version = integer_or_null(c[kBaseVersion]);
    item.client_ts = integer_or_null(c[kClientTs]);
    item.source_created_at = integer_or_null(c[kCreatedAt]);
    item.source_updated_at = integer_or_null(c[kUpdatedAt]);
    // The status may itself be the damaged column, so its text is not used here; its storage class
    // is noted beside this code.
    item.source_status_code = "corrupt";
    item.source_status_storage_class = std::string(storage_class_name(c[kStatus].type));
    // The envelope is built from all 13 columns, including those set to NULL above for having the
    // wrong type. Without it those values would be lost when the source row is deleted.
    auto envelope = build_raw_outbox_row_envelope(c);
    if (!envelope) return fail(std::string(code::kRawEnvelopeFailed));
    item.source_record_raw_json = text_value(std::move(*envelope));
    item.classification = "corrupt_outbox_row";
    item.safe_reason_code = "local_storage_integrity";
    item.requires_user_review = 1;
    item.lifecycle_state = "open";
    item.content_state = "retained";
    return item;
  }
  item.source_mutation_id = c[kMutationId].bytes;
  item.entity_type = c[kEntity];
  item.operation = c[kOp];
  item.entity_id = c[kEntityId];
  item.base_version = c[kBaseVersion];
  item.client_ts = c[kClientTs];
  item.source_created_at = c[kCreatedAt];
  item.source_updated_at = c[kUpdatedAt];
  const std::string& status = c[kStatus].bytes;
  item.source_status_code = canonical_status(status);
  item.source_status_storage_class = "text";
  // The two legacy tests exclude each other, as one needs the entity "note" and the other "task",
  // so pin alone tells which of them matched.
  const bool pin = is_legacy_note_pin(row);
  if (pin || is_legacy_task_focus(row)) {
    item.classification = pin ? "legacy_note_pin" : "legacy_task_focus";
    item.safe_reason_code = item.classification;
    item.requires_user_review = 0;
    item.lifecycle_state = "auto_retired";
    // This branch returns before the payload, last error and raw status are copied. They stay
    // NULL, which is what "erased" promises, and the item keeps only its descriptive columns.
    item.content_state = "erased";
    item.content_erasure_reason = "auto_retired";
    item.entity_snapshot_state = "not_required";
    return item;
  }
  item.payload_json = c[kPayload];
  item.source_last_error = c[kLastError];
  // The unfolded status, stored as a blob: a status of "stalled" gives the code "unknown" above
  // but keeps its own bytes here.
  item.source_status_raw = blob_value(status);
  item.classification = "terminal_outbox_mutation";
  item.safe_reason_code = status == "conflict" ? "conflict" : status == "rejected" ? "rejected" : "unknown_status";
  item.requires_user_review = 1;
  item.lifecycle_state = "open";
  item.content_state = "retained";
  return item;
}

// Binds each value in the storage type it was read with, so text stays text and a blob stays a
// blob. matches_existing relies on this when it compares stored items with newly built ones.
db::DbStatus bind_raw(db::Statement& stmt, int index, const RawValue& v) {
  switch (v.type) {
    case db::ColumnType::Null: return stmt.bind(index, nullptr);
    case db::ColumnType::Integer: return stmt.bind(index, v.integer);
    case db::ColumnType::Float: return stmt.bind(index, v.real);
    case db::ColumnType::Text: return stmt.bind(index, std::string_view(v.bytes));
    case db::ColumnType::Blob:
      return stmt.bind_blob(index, std::span<const std::uint8_t>(
                                       reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size()));
  }
  return stmt.bind(index, nullptr);
}

constexpr std::string_view kInsertHead =
    "INSERT INTO sync_recovery_items(recovery_id, workspace_id, source_mutation_id, entity_type, operation, "
    "entity_id, base_version, client_ts, source_created_at, source_updated_at, source_status_code, "
    "source_status_storage_class, payload_json, source_last_error, source_status_raw, source_record_raw_json, "
    "classification, classification_version, safe_reason_code, requires_user_review, lifecycle_state, "
    "detected_at, resolved_at, discarded_at, content_state, content_erased_at, content_erasure_reason, "
    "resolution_mutation_id, resolution_outcome, local_entity_snapshot_json, entity_snapshot_state, "
    "entity_snapshot_schema_version, entity_snapshot_captured_at) VALUES ";
// The head names 33 columns. Of these, 27 are bound and six are written as NULL by insert_sql, so
// a new column needs a change in the head, in insert_sql and, if bound, here and in bind_item.
constexpr int kInsertParams = 27;
// Rows per INSERT. Each run of the statement builds a lookup table for every
// CHECK constraint that lists more than two values (seven on this table), so
// the items of a batch share a run instead of paying that once per item.
constexpr std::size_t kInsertChunk = 64;

// Parameters are numbered on through the rows: row 0 uses ?1 to ?27, row 1 uses ?28 to ?54. A full
// chunk of 64 rows takes 1728 parameters, which has to stay below SQLite's limit for one
// statement.
std::string insert_sql(std::size_t rows) {
  std::string sql(kInsertHead);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t b = r * kInsertParams;
    auto p = [&](int n, std::string_view after) {
      sql += '?';
      sql += std::to_string(b + static_cast<std::size_t>(n));
      sql += after;
    };
    sql += r > 0 ? ", (" : "(";
    for (int n = 1; n <= 22; ++n) p(n, ", ");
    // These are resolved_at and discarded_at, which fall between detected_at (22) and
    // content_state (23).
    sql += "NULL, NULL, ";
    p(23, ", ");
    p(24, ", ");
    // After the erasure reason come both resolution columns and the snapshot JSON as NULL;
    // parameter 26 is then the snapshot state, followed by a NULL schema version.
    p(25, ", NULL, NULL, NULL, ");
    p(26, ", NULL, ");
    p(27, ")");
  }
  return sql;
}

// b is the number of parameters used by the rows before this one, 27 for the second row, so its
// recovery_id goes to ?28. The order must match the column list in kInsertHead.
db::DbStatus bind_item(db::Statement& stmt, int b, std::string_view workspace_id, const NewItem& item) {
  const bool retired = item.lifecycle_state == "auto_retired";
  // Bound twice, as content_erased_at and as entity_snapshot_captured_at, because an auto-retired
  // item has both settled at the moment it is detected. Other items get NULL for both.
  const std::optional<std::int64_t> retired_at = retired ? std::optional(item.detected_at) : std::nullopt;
  TRY_VOID(stmt.bind(b + 1, item.recovery_id));
  TRY_VOID(stmt.bind(b + 2, workspace_id));
  TRY_VOID(stmt.bind(b + 3, item.source_mutation_id));
  TRY_VOID(bind_raw(stmt, b + 4, item.entity_type));
  TRY_VOID(bind_raw(stmt, b + 5, item.operation));
  TRY_VOID(bind_raw(stmt, b + 6, item.entity_id));
  TRY_VOID(bind_raw(stmt, b + 7, item.base_version));
  TRY_VOID(bind_raw(stmt, b + 8, item.client_ts));
  TRY_VOID(bind_raw(stmt, b + 9, item.source_created_at));
  TRY_VOID(bind_raw(stmt, b + 10, item.source_updated_at));
  TRY_VOID(stmt.bind(b + 11, item.source_status_code));
  TRY_VOID(stmt.bind(b + 12, item.source_status_storage_class));
  TRY_VOID(bind_raw(stmt, b + 13, item.payload_json));
  TRY_VOID(bind_raw(stmt, b + 14, item.source_last_error));
  TRY_VOID(bind_raw(stmt, b + 15, item.source_status_raw));
  TRY_VOID(bind_raw(stmt, b + 16, item.source_record_raw_json));
  TRY_VOID(stmt.bind(b + 17, item.classification));
  TRY_VOID(stmt.bind(b + 18, kRecoveryClassifierVersion));
  TRY_VOID(stmt.bind(b + 19, item.safe_reason_code));
  TRY_VOID(stmt.bind(b + 20, item.requires_user_review));
  TRY_VOID(stmt.bind(b + 21, item.lifecycle_state));
  TRY_VOID(stmt.bind(b + 22, item.detected_at));
  TRY_VOID(stmt.bind(b + 23, item.content_state));
  TRY_VOID(stmt.bind(b + 24, retired_at));
  TRY_VOID(stmt.bind(b + 25, item.content_erasure_reason));
  TRY_VOID(stmt.bind(b + 26, item.entity_snapshot_state));
  TRY_VOID(stmt.bind(b + 27, retired_at));
  return {};
}

// The items in their order, a chunk per statement run.
db::DbStatus insert_items(db::Connection& conn, std::string_view workspace_id,
                          const std::vector<const NewItem*>& items) {
  // 150 items run as chunks of 64, 64 and 22; with no items no statement runs. If a later chunk
  // fails, the earlier ones are already written, and undoing them is left to the transaction.
  for (std::size_t start = 0; start < items.size(); start += kInsertChunk) {
    const std::size_t rows = std::min(kInsertChunk, items.size() - start);
    auto stmt = TRY(conn.prepare_cached(insert_sql(rows)));
    for (std::size_t r = 0; r < rows; ++r) {
      TRY_VOID(bind_item(*stmt, static_cast<int>(r) * kInsertParams, workspace_id, *items[start + r]));
    }
    TRY_VOID(stmt->run());
  }
  return {};
}

// The existing item of the same source mutation, compared with the new one.
// None: no item; true: it matches; false: it does not.
Result<std::optional<bool>> matches_existing(db::Connection& conn, std::string_view workspace_id,
                                             const NewItem& item) {
  // The lambda lets TRY pass on database errors, which are then replaced by the one collision code
  // below. The item must have a source_mutation_id, which is dereferenced here. The recovery id
  // and detection time are not compared, as they are made anew for each build.
  auto read = [&]() -> db::DbResult<std::optional<bool>> {
    auto stmt = TRY(conn.prepare_cached(
        "SELECT entity_type, operation, entity_id, base_version, client_ts, source_created_at, source_updated_at, "
        "source_status_code, source_status_storage_class, payload_json, source_last_error, source_status_raw, "
        "source_record_raw_json, classification, classification_version, safe_reason_code, requires_user_review, "
        "lifecycle_state, content_state, content_erasure_reason, entity_snapshot_state FROM sync_recovery_items "
        "WHERE workspace_id = ?1 AND source_mutation_id = ?2"));
    TRY_VOID(stmt->bind_all(workspace_id, *item.source_mutation_id));
    if (!TRY(stmt->step())) return std::optional<bool>();
    // The order is that of the first 17 selected columns, since the loop pairs them by index.
    // Wrapping plain strings and integers as raw values makes the storage type part of the
    // comparison.
    const RawValue expected[] = {item.entity_type,
                                 item.operation,
                                 item.entity_id,
                                 item.base_version,
                                 item.client_ts,
                                 item.source_created_at,
                                 item.source_updated_at,
                                 text_value(item.source_status_code),
                                 text_value(item.source_status_storage_class),
                                 item.payload_json,
                                 item.source_last_error,
                                 item.source_status_raw,
                                 item.source_record_raw_json,
                                 text_value(item.classification),
                                 RawValue{db::ColumnType::Integer, kRecoveryClassifierVersion, 0, {}},
                                 text_value(item.safe_reason_code),
                                 RawValue{db::ColumnType::Integer, item.requires_user_review, 0, {}}};
    for (int i = 0; i < 17; ++i) {
      if (!same_raw_value(read_raw_value(*stmt, i), expected[i])) return std::optional<bool>(false);
    }
    // Column 18 is content_state. An existing item whose content is no longer retained answers
    // false even if all 17 values agree, and the batch then stops with the collision code instead
    // of deleting the source.
    const RawValue content = read_raw_value(*stmt, 18);
    return std::optional<bool>(content.is_text() && content.bytes == "retained");
  };
  auto found = read();
  if (!found) return fail(std::string(code::kCollisionReadFailed));
  return *found;
}

Status delete_source(db::Connection& conn, std::string_view workspace_id, const RawOutboxRow& row,
                     const NewItem& item) {
  auto run = [&]() -> db::DbStatus {
    // A readable mutation id is looked up together with the workspace; a row without one can only
    // be named by its rowid.
    if (item.source_mutation_id) {
      auto stmt = TRY(conn.prepare_cached("DELETE FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2"));
      TRY_VOID(stmt->bind_all(workspace_id, *item.source_mutation_id));
      return stmt->run();
    }
    auto stmt = TRY(conn.prepare_cached("DELETE FROM outbox WHERE rowid = ?1"));
    TRY_VOID(stmt->bind_all(row.rowid));
    return stmt->run();
  };
  if (!run()) return fail(std::string(code::kSourceDeleteFailed));
  // Exactly one row must have gone. Zero means the source was not there, and two or more that the
  // mutation id was shared; either way the batch fails, so no row disappears without its own item.
  if (conn.changes() != 1) return fail(std::string(code::kSourceDeleteMismatch));
  return {};
}

// Runs after the deletes of the batch, so it counts only the candidates still waiting for a later
// one.
Result<std::int64_t> count_candidates(db::Connection& conn, std::string_view workspace_id) {
  auto count = [&]() -> db::DbResult<std::int64_t> {
    auto stmt = TRY(conn.prepare("SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND "
                                 TOVEMAR_RECOVERY_CANDIDATE_PREDICATE));
    TRY_VOID(stmt.bind_all(workspace_id));
    TRY(stmt.step());
    return stmt.get_i64(0);
  };
  auto n = count();
  if (!n) return fail(std::string(code::kTerminalCountFailed));
  return *n;
}

// Keeps one row per workspace. An empty completed time is written as NULL and replaces an earlier
// one, so a workspace that gains new candidates is not shown as completed while some remain.
Status write_progress(db::Connection& conn, std::string_view workspace_id, std::optional<std::int64_t> completed,
                      std::int64_t now) {
  auto run = [&]() -> db::DbStatus {
    auto stmt = TRY(conn.prepare(
        "INSERT INTO sync_recovery_progress(workspace_id, classifier_version, completed_sweep_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(workspace_id) DO UPDATE SET classifier_version = "
        "excluded.classifier_version, completed_sweep_at = excluded.completed_sweep_at, updated_at = "
        "excluded.updated_at"));
    TRY_VOID(stmt.bind_all(workspace_id, kRecoveryClassifierVersion, completed, now));
    return stmt.run();
  };
  if (!run()) return fail(std::string(code::kProgressWriteFailed));
  return {};
}

// The device id is tested here because is_well_formed does not look at it; the caller has already
// checked the other columns.
bool focus_cleanup_applies(const RawOutboxRow& row) {
  const auto& c = row.columns;
  return c[kDeviceId].is_readable_text() && c[kStatus].bytes == "rejected" &&
         c[kEntity].bytes == "personal_work_item_focus_rank" && (c[kOp].bytes == "set" || c[kOp].bytes == "reorder");
}

// Must run inside a transaction, since a failure can come after some items are inserted and some
// sources deleted. Deletes follow the inserts, so at no point is a row gone without an item that
// holds it.
Result<RecoverySweepBatchResult> batch_body(db::Connection& conn, std::string_view workspace_id,
                                            std::string_view user_id, std::int64_t batch_limit) {
  // SQLite takes a negative LIMIT as no limit at all, so such a value would sweep the whole outbox
  // in one batch.
  if (batch_limit < 1) return fail(std::string(code::kInvalidBatchLimit));
  std::vector<RawOutboxRow> rows;
  {
    // All rows are read into memory within this scope, so the scan is over before the outbox is
    // changed.
    auto scan = conn.prepare(scan_sql());
    if (!scan) return fail(std::string(code::kScanPrepareFailed));
    if (!scan->bind_all(workspace_id, batch_limit)) return fail(std::string(code::kScanFailed));
    while (true) {
      const auto more = scan->step();
      if (!more) return fail(std::string(code::kRawReadFailed));
      if (!*more) break;
      auto row = read_raw_outbox_row(*scan);
      if (!row) return fail(std::string(code::kRawReadFailed));
      rows.push_back(std::move(*row));
    }
  }
  // Each row is cleaned up, classified and checked against an existing item
  // first; the new items of the rows before the first failure are then
  // inserted together, and each of those rows is re-read and deleted in turn.
  // Every statement here reads or writes its own row's item or source only,
  // so the order gives the same items, and the same first error, as taking
  // the rows one by one.
  std::vector<NewItem> items;
  items.reserve(rows.size());
  std::vector<std::size_t> insert_at;
  // Holds the first failure while the rows before it are still inserted and deleted. If row 2
  // cannot be classified but row 0 fails its delete, the error of row 0 is returned.
  Status stopped;
  for (const auto& row : rows) {
    stopped = [&]() -> Status {
      if (is_well_formed(row, workspace_id) && focus_cleanup_applies(row)) {
        if (!sync::cleanup_rejected_focus_rank(conn, workspace_id, user_id, row.columns[kMutationId].bytes)) {
          return fail(std::string(code::kFocusReconcileFailed));
        }
      }
      NewItem item = TRY(build_recovery_item(row, workspace_id));
      bool insert = true;
      if (item.source_mutation_id) {
        const auto existing = TRY(matches_existing(conn, workspace_id, item));
        // A differing item stops the batch, a matching one only spares the insert, and no item at
        // all leads to an insert. In the matching case the source row is still re-read and
        // deleted.
        if (existing && !*existing) return fail(std::string(code::kCollisionMismatch));
        insert = !existing;
      }
      if (insert) insert_at.push_back(items.size());
      // An item is added even when it needs no insert, so items[i] always belongs to rows[i]; the
      // delete loop depends on that. After a failure, items covers just the rows before it.
      items.push_back(std::move(item));
      return {};
    }();
    if (!stopped) break;
  }
  std::vector<const NewItem*> inserts;
  // The pointers are taken once items has its final size, so no growth of the vector can leave
  // them dangling.
  for (const std::size_t i : insert_at) inserts.push_back(&items[i]);
  if (!insert_items(conn, workspace_id, inserts)) return fail(std::string(code::kInsertFailed));
  RecoverySweepBatchResult result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& row = rows[i];
    {
      // Reads the row as it is after the focus cleanup and the inserts. Had either changed or
      // removed it, the checks below would end the batch before the delete.
      auto reread = conn.prepare_cached("SELECT " + std::string(kScanColumns) + " FROM outbox WHERE rowid = ?1");
      if (!reread || !(*reread)->bind_all(row.rowid)) return fail(std::string(code::kRawRereadFailed));
      const auto found = (*reread)->step();
      if (!found) return fail(std::string(code::kRawRereadFailed));
      if (!*found) return fail(std::string(code::kSourceMissing));
      const auto again = read_raw_outbox_row(**reread);
      if (!again) return fail(std::string(code::kRawRereadFailed));
      if (!same_row(row, *again)) return fail(std::string(code::kRawSourceMismatch));
    }
    TRY_VOID(delete_source(conn, workspace_id, row, items[i]));
    ++result.swept_count;
  }
  // Raised only now, after the earlier rows had their turn; the count, progress and snapshots are
  // skipped.
  if (!stopped) return std::unexpected(stopped.error());
  result.remaining_candidate_count = TRY(count_candidates(conn, workspace_id));
  const std::int64_t now = time::now_millis();
  // The sweep counts as completed only when no candidate is left; otherwise the time is written as
  // NULL.
  TRY_VOID(write_progress(conn, workspace_id,
                          result.remaining_candidate_count == 0 ? std::optional(now) : std::nullopt, now));
  // Also takes up items of earlier batches that have no snapshot state yet, oldest first. With a
  // backlog above batch_limit some stay open even when no candidate remains, which
  // unsnapshotted_count reports.
  result.snapshot_count = TRY(capture_recovery_entity_snapshots(conn, workspace_id, batch_limit));
  result.unsnapshotted_count = TRY(count_recovery_items_without_snapshot(conn, workspace_id));
  return result;
}

}  // namespace

// A row that fails here is stored as corrupt, not refused. Only base_version and last_error may be
// NULL, and the device id is not tested, so a bad one does not make a row corrupt.
bool is_well_formed(const RawOutboxRow& row, std::string_view workspace_id) {
  const auto& c = row.columns;
  for (const int i : {kMutationId, kEntity, kOp, kEntityId, kPayload, kStatus}) {
    if (!c[static_cast<std::size_t>(i)].is_readable_text()) return false;
  }
  if (!c[kWorkspaceId].is_readable_text() || c[kWorkspaceId].bytes != workspace_id) return false;
  if (!c[kBaseVersion].is_null() && !c[kBaseVersion].is_integer()) return false;
  if (!c[kClientTs].is_integer() || !c[kCreatedAt].is_integer() || !c[kUpdatedAt].is_integer()) return false;
  return c[kLastError].is_null() || c[kLastError].is_readable_text();
}

Result<RecoverySweepBatchResult> run_recovery_sweep_batch_in_tx(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view user_id, std::int64_t batch_limit) {
  return batch_body(conn, workspace_id, user_id, batch_limit);
}

Result<RecoverySweepBatchResult> run_recovery_sweep_batch(db::Connection& conn, std::string_view workspace_id,
                                                          std::string_view user_id, std::int64_t batch_limit) {
  // IMMEDIATE takes the write lock before the scan, so no other connection can change the outbox
  // between the scan and the deletes.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_code(tx.error()));
  // Any failure below leaves the batch to the transaction's rollback.
  auto result = TRY(batch_body(conn, workspace_id, user_id, batch_limit));
  // When the commit fails, the counts in result are dropped and only the error is returned.
  if (auto committed = tx->commit(); !committed) return fail(db::db_error_code(committed.error()));
  return result;
}

// Auto-retired items are inserted with the state "not_required", so they are not counted here.
Result<std::int64_t> count_recovery_items_without_snapshot(db::Connection& conn, std::string_view workspace_id) {
  auto count = [&]() -> db::DbResult<std::int64_t> {
    auto stmt = TRY(conn.prepare(
        "SELECT COUNT(*) FROM sync_recovery_items WHERE workspace_id = ?1 AND entity_snapshot_state IS NULL"));
    TRY_VOID(stmt.bind_all(workspace_id));
    TRY(stmt.step());
    return stmt.get_i64(0);
  };
  auto n = count();
  if (!n) return fail(std::string(code::kSnapshotCountFailed));
  return *n;
}

}  // namespace tovemar::sync_recovery
