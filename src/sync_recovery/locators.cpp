// Locator rows, their digest, the registry operations and the check inside
// an action's transaction.
#include "sync_recovery/locators.h"

#include <algorithm>
#include <bit>

#include <sodium.h>

#include "sync_recovery/codes.h"
#include "util/files.h"
#include "util/ids.h"

namespace tovemar::sync_recovery {

namespace {

// The 33 stored columns in table order and the active attempt count; the
// list and the single-item form share it, so an unchanged row digests alike.
constexpr std::string_view kLocatorRowColumns =
    "i.recovery_id, i.workspace_id, i.source_mutation_id, i.entity_type, i.operation, i.entity_id, i.base_version, "
    "i.client_ts, i.source_created_at, i.source_updated_at, i.source_status_code, i.source_status_storage_class, "
    "i.payload_json, i.source_last_error, i.source_status_raw, i.source_record_raw_json, i.classification, "
    "i.classification_version, i.safe_reason_code, i.requires_user_review, i.lifecycle_state, i.detected_at, "
    "i.resolved_at, i.discarded_at, i.content_state, i.content_erased_at, i.content_erasure_reason, "
    "i.resolution_mutation_id, i.resolution_outcome, i.local_entity_snapshot_json, i.entity_snapshot_state, "
    "i.entity_snapshot_schema_version, i.entity_snapshot_captured_at, (SELECT COUNT(*) FROM "
    "sync_recovery_resolution_attempts a WHERE a.workspace_id = i.workspace_id AND a.recovery_id = i.recovery_id "
    "AND a.attempt_state = 'active')";
// Zero-based index of the active attempt count, which follows stored columns 0 to 32 in
// kLocatorRowColumns. It is also where the digest loop stops, so a column added to that list must
// move this number and the fixed indexes in map_actionable_row.
constexpr int kCountColumn = 33;

// Writes the lowest byte first by shifting, so the digest does not depend on the host's byte
// order: 258 goes in as 02 01 and six zero bytes.
void append_u64_le(crypto_hash_sha256_state& st, std::uint64_t v) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  crypto_hash_sha256_update(&st, bytes, sizeof bytes);
}

// Column 0 as text, the digest of columns 0..32 as read, the count column.
std::optional<LocatorRow> locator_row_digest(const db::Statement& row, int count_column) {
  // The index must exist before it is read: a result with exactly 33 columns fails for index 33. A
  // recovery id that is not text, or a count that is not an integer, gives no locator.
  if (row.column_count() <= count_column || row.column_type(0) != db::ColumnType::Text ||
      row.column_type(count_column) != db::ColumnType::Integer) {
    return std::nullopt;
  }
  LocatorRow out;
  out.recovery_id = row.column_text(0);
  out.active_attempt_count = row.column_i64(count_column);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Each value starts with a tag for its storage class, and text and blobs add their length, so
  // neighbours cannot run together: "ab" then "c" hashes differently from "a" then "bc". NULL is
  // the single byte 0, while empty text is tag 3 and eight zero bytes.
  for (int i = 0; i < count_column; ++i) {
    unsigned char tag = 0;
    switch (row.column_type(i)) {
      case db::ColumnType::Null:
        crypto_hash_sha256_update(&st, &tag, 1);
        break;
      case db::ColumnType::Integer:
        tag = 1;
        crypto_hash_sha256_update(&st, &tag, 1);
        append_u64_le(st, static_cast<std::uint64_t>(row.column_i64(i)));
        break;
      case db::ColumnType::Float:
        tag = 2;
        crypto_hash_sha256_update(&st, &tag, 1);
        // Hashes the bit pattern rather than the number, so a change from 0.0 to -0.0 alters the
        // digest.
        append_u64_le(st, std::bit_cast<std::uint64_t>(row.column_double(i)));
        break;
      case db::ColumnType::Text:
      case db::ColumnType::Blob: {
        // Text and blob get different tags, so the same bytes stored under the other class count
        // as a change.
        tag = row.column_type(i) == db::ColumnType::Text ? 3 : 4;
        crypto_hash_sha256_update(&st, &tag, 1);
        const std::string bytes = row.column_blob_bytes(i);
        append_u64_le(st, bytes.size());
        crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        break;
      }
    }
  }
  crypto_hash_sha256_final(&st, out.row_digest.data());
  return out;
}

// NULL is acceptable and leaves ok alone; another non-text class clears it. The flag is not set
// back to true here, so a caller can read several columns and test it once.
std::optional<std::string> optional_text(const db::Statement& s, int i, bool& ok) {
  const auto t = s.column_type(i);
  if (t == db::ColumnType::Null) return std::nullopt;
  if (t != db::ColumnType::Text) ok = false;
  return s.column_text(i);
}
// Unlike optional_text, NULL clears ok too. The returned string is meaningful only while ok is
// still true.
std::string required_text(const db::Statement& s, int i, bool& ok) {
  if (s.column_type(i) != db::ColumnType::Text) ok = false;
  return s.column_text(i);
}

// An absent id fails first, which also guards the dereference. The letter scan then turns down an
// id with A to Z in it, whatever is_uuid_text accepts.
bool is_lowercase_uuid(const std::optional<std::string>& s) {
  return s && ids::is_uuid_text(*s) && std::none_of(s->begin(), s->end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Builds the shown item, the capabilities and the digest from one result row. The indexes are
// positions in kLocatorRowColumns, for example 19 for requires_user_review and 30 for
// entity_snapshot_state.
std::optional<ActionableRow> map_actionable_row(const db::Statement& s) {
  bool ok = true;
  const auto entity_type = optional_text(s, 3, ok);
  const auto operation = optional_text(s, 4, ok);
  const auto entity_id = optional_text(s, 5, ok);
  const auto status = required_text(s, 10, ok);
  const auto storage = required_text(s, 11, ok);
  const auto classification = required_text(s, 16, ok);
  const auto reason = required_text(s, 18, ok);
  if (s.column_type(19) != db::ColumnType::Integer) ok = false;
  const auto snapshot_state = optional_text(s, 30, ok);
  auto locator = locator_row_digest(s, kCountColumn);
  // One column of an unexpected class drops the row as a whole, and list_actionable_rows turns
  // that into a failed list rather than leaving the item out.
  if (!ok || !locator) return std::nullopt;
  const std::int64_t review = s.column_i64(19);
  ActionableRow row;
  // "open" and "retained" can be constants because the list query selects by exactly those two
  // states. The stored words pass through the map functions, so an unknown word shows as its
  // fallback.
  row.item = SyncRecoverySafeItem{"recovery",
                                  std::string(map_source_status(status)),
                                  std::string(map_classification(classification)),
                                  std::string(map_safe_reason(reason)),
                                  "open",
                                  review == 1,
                                  std::string(map_entity_category(entity_type)),
                                  std::string(map_operation_category(operation)),
                                  "retained",
                                  std::nullopt};
  row.recovery_id = std::move(locator->recovery_id);
  row.row_digest = locator->row_digest;
  row.active_attempt_count = locator->active_attempt_count;
  // Tests the stored words, not the mapped ones. An empty optional compares unequal to a word, so
  // a NULL operation or snapshot state makes the row ineligible. Entity type then decides the
  // kind: an eligible "note" allows CreateNote and not CreateTask.
  const bool eligible = status == "rejected" && storage == "text" && classification == "terminal_outbox_mutation" &&
                        review == 1 && operation == "create" &&
                        (snapshot_state == "entity_absent" || snapshot_state == "captured") &&
                        is_lowercase_uuid(entity_id) && row.active_attempt_count == 0;
  row.can_create_task = eligible && entity_type == "task";
  row.can_create_note = eligible && entity_type == "note";
  // Discarding needs no particular status, entity or snapshot, just that no attempt is active.
  row.can_discard = row.active_attempt_count == 0;
  return row;
}

// Reads the flags fixed when the token was issued, which already include the membership condition
// for the two create actions. A kind outside the enum is refused.
bool allows(const ActionLocatorEntry& e, RecoveryActionKind kind) {
  switch (kind) {
    case RecoveryActionKind::CreateTask: return e.can_create_task;
    case RecoveryActionKind::CreateNote: return e.can_create_note;
    case RecoveryActionKind::Discard: return e.can_discard;
  }
  return false;
}

// Database errors, unknown tokens and changed rows share this one code, so the caller cannot tell
// them apart and can only list again.
std::unexpected<std::string> locator_stale() { return std::unexpected(std::string(code::kActionLocatorStale)); }

}  // namespace

Result<std::vector<ActionableRow>> list_actionable_rows(db::Connection& conn, std::string_view workspace_id,
                                                        std::int64_t limit) {
  // The lower bound matters because SQLite treats a negative LIMIT as no limit: -5 becomes 1, and
  // 900 becomes 500.
  const std::int64_t effective = std::min<std::int64_t>(std::max<std::int64_t>(limit, 1), 500);
  const auto failed = [] { return fail(std::string(code::kActionListFailed)); };
  // The recovery id breaks ties in detected_at, so rows found at the same time keep a stable
  // order.
  auto stmt = conn.prepare("SELECT " + std::string(kLocatorRowColumns) +
                           " FROM sync_recovery_items i WHERE i.workspace_id = ?1 AND i.lifecycle_state = 'open' AND "
                           "i.content_state = 'retained' AND i.resolution_mutation_id IS NULL ORDER BY i.detected_at, "
                           "i.recovery_id LIMIT ?2");
  if (!stmt || !stmt->bind_all(workspace_id, effective)) return failed();
  std::vector<ActionableRow> rows;
  while (true) {
    const auto more = stmt->step();
    if (!more) return failed();
    if (!*more) break;
    auto row = map_actionable_row(*stmt);
    if (!row) return failed();
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Keeps two outcomes apart: a read or type problem is a stale error, while an item that does not
// exist is success with an empty optional. The query does not filter by lifecycle, since a changed
// state shows up in the digest.
Result<std::optional<LocatorRow>> load_locator_row(db::Connection& conn, std::string_view workspace_id,
                                                   std::string_view recovery_id) {
  auto stmt = conn.prepare("SELECT " + std::string(kLocatorRowColumns) +
                           " FROM sync_recovery_items i WHERE i.workspace_id = ?1 AND i.recovery_id = ?2 LIMIT 1");
  if (!stmt || !stmt->bind_all(workspace_id, recovery_id)) return locator_stale();
  const auto found = stmt->step();
  if (!found) return locator_stale();
  if (!*found) return std::optional<LocatorRow>();
  auto row = locator_row_digest(*stmt, kCountColumn);
  if (!row) return locator_stale();
  return std::optional<LocatorRow>(std::move(*row));
}

std::vector<std::string> issue_action_locators(state::SyncRecoveryRegistry& registry, const RecoveryActionScope& scope,
                                               const std::vector<ActionableRow>& rows) {
  // Runs before the inserts, or it would remove the new tokens as well. Membership is not
  // compared, so tokens issued before a membership change go too.
  registry.erase_if([&](const state::SyncRecoveryRegistry::Entry& e) {
    return e && files::same_path(e->scope.database_path, scope.database_path) &&
           e->scope.workspace_id == scope.workspace_id && e->scope.user_id == scope.user_id;
  });
  std::vector<std::string> tokens;
  tokens.reserve(rows.size());
  for (const auto& row : rows) {
    auto entry = std::make_shared<ActionLocatorEntry>();
    entry->scope = scope;
    entry->recovery_id = row.recovery_id;
    entry->row_digest = row.row_digest;
    entry->active_attempt_count = row.active_attempt_count;
    entry->can_discard = row.can_discard;
    // Without membership the create actions are off even for an eligible row; can_discard above
    // does not depend on it.
    entry->can_create_task = scope.membership && row.can_create_task;
    entry->can_create_note = scope.membership && row.can_create_note;
    std::string token = ids::new_uuid_v4();
    registry.insert(token, std::move(entry));
    tokens.push_back(std::move(token));
  }
  return tokens;
}

Result<ActionLocatorEntry> lookup_action_locator(const state::SyncRecoveryRegistry& registry, const std::string& token,
                                                 const RecoveryActionScope& scope, RecoveryActionKind kind) {
  const auto entry = registry.find(token);
  // The null test must come first because the other two read the entry. A token therefore works
  // for the same scope and for an action its row allowed.
  if (!entry || !recovery_locator_eq(entry->scope, scope) || !allows(*entry, kind)) return locator_stale();
  // Returns a copy and leaves the entry in the registry; using up the token is the separate job of
  // remove_action_locator.
  return *entry;
}

void remove_action_locator(state::SyncRecoveryRegistry& registry, const std::string& token) { registry.take(token); }

Status resolve_action_locator(db::Connection& conn, const RecoveryActionScope& scope,
                              const ActionLocatorEntry& locator, RecoveryActionKind kind) {
  // Repeats the checks of lookup_action_locator, as the locator passed in is a copy taken earlier.
  if (!recovery_locator_eq(locator.scope, scope) || !allows(locator, kind)) return locator_stale();
  {
    // The setting must exist, be text and equal the scope's workspace; switching workspace after
    // listing makes the locator stale.
    auto stmt = conn.prepare("SELECT value FROM settings WHERE key = 'active_workspace_id' LIMIT 1");
    if (!stmt) return locator_stale();
    const auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != db::ColumnType::Text || stmt->column_text(0) != scope.workspace_id) {
      return locator_stale();
    }
  }
  const auto membership = read_workspace_membership(conn, scope.workspace_id);
  // A change in either direction counts, so gaining membership also asks for a new listing.
  if (!membership || *membership != scope.membership) return locator_stale();
  const auto row = load_locator_row(conn, scope.workspace_id, locator.recovery_id);
  // The count is compared on its own because the digest covers columns 0 to 32 only. An edit to
  // payload_json changes the digest; a newly started attempt changes the count from 0 to 1 even if
  // the item row is untouched.
  if (!row || !*row || (*row)->recovery_id != locator.recovery_id ||
      (*row)->active_attempt_count != locator.active_attempt_count || (*row)->row_digest != locator.row_digest) {
    return locator_stale();
  }
  return {};
}

}  // namespace tovemar::sync_recovery
