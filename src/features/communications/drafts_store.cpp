// Statements of the e-mail drafts store.
#include "features/communications/drafts_store.h"

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "json/json.h"

namespace tovemar::communications {

// Keeps e-mail drafts as rows of one table, with the message snapshot and an optional pending send
// held as JSON text. Reads by scope go through map_draft_row, which rejects a whole result on one
// malformed row, while writes take text that is already serialized, except insert_draft, which
// serializes the snapshot itself. No function here begins a transaction, so a caller that needs
// several steps to hold together, as the owner purge does, must open one around them.
TOVEMAR_RECORD_DEFINE(CommunicationsEmailDraftRecord)

namespace {

// local_revision starts at the literal 1, and ?8 fills both created_at and updated_at, so the two
// are equal until the first update. pending_json is not listed and takes the column's default.
constexpr std::string_view kInsertDraft =
    "INSERT INTO communications_email_drafts(id,owner_id,backend_origin,workspace_id,account_id,account_revision,"
    "local_revision,snapshot_json,created_at,updated_at)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6,1,?7,?8,?8)";
// map_draft_row reads these columns by position, so a change of order here must be made there too.
constexpr std::string_view kDraftColumns =
    "id, account_id, account_revision, local_revision, updated_at, snapshot_json, pending_json";
// The account revision is left out on purpose of the shared part: list_scope_drafts adds its own
// test as ?4, and read_scope_draft uses ?4 for the id and so finds a draft of any revision. The
// workspace is not matched either.
constexpr std::string_view kScopeCondition = "owner_id=?1 AND backend_origin=?2 AND account_id=?3";
// The row is found by id alone, so a caller that must stay within a scope has to check it first,
// for example with read_scope_draft. Each update adds one to local_revision: 1 after the insert, 2
// after the first change.
constexpr std::string_view kUpdateSnapshot =
    R"sql(UPDATE communications_email_drafts SET snapshot_json=?2, local_revision=local_revision+1, updated_at=?3 WHERE id=?1)sql";
// Account, revision and snapshot change in one statement, so no reader sees the new account beside
// the old snapshot.
constexpr std::string_view kRebindDraft =
    "UPDATE communications_email_drafts SET account_id=?2, account_revision=?3, local_revision=local_revision+1,\n"
    "                    snapshot_json=?4, updated_at=?5 WHERE id=?1";
constexpr std::string_view kSetPending =
    R"sql(UPDATE communications_email_drafts SET pending_json=?2, local_revision=local_revision+1, updated_at=?3 WHERE id=?1)sql";
constexpr std::string_view kDeleteDraft = R"sql(DELETE FROM communications_email_drafts WHERE id=?1)sql";
constexpr std::string_view kDeleteDraftsByOwner = R"sql(DELETE FROM communications_email_drafts WHERE owner_id=?1)sql";
// Rows without a pending send must be filtered out here, since the reader fails on any value that
// is not text.
constexpr std::string_view kPendingStates =
    "SELECT pending_json FROM communications_email_drafts\n"
    "         WHERE owner_id=?1 AND backend_origin=?2 AND account_id=?3 AND pending_json IS NOT NULL";

std::unexpected<std::string> storage_failed() { return fail(std::string(kMailDraftStorageFailed)); }
constexpr db::fixed kStorageFailedText{kMailDraftStorageFailed};

// One row of the seven draft columns; the first column that does not read
// fails the row (and with it the whole read).
Result<CommunicationsEmailDraftRecord> map_draft_row(const db::Statement& stmt) {
  CommunicationsEmailDraftRecord out;
  // Types are checked before the values are read because SQLite converts silently: an integer 7
  // read as text would come back as "7" instead of an error.
  if (stmt.column_type(0) != db::ColumnType::Text || stmt.column_type(1) != db::ColumnType::Text) {
    return storage_failed();
  }
  for (int i = 2; i <= 4; ++i) {
    if (stmt.column_type(i) != db::ColumnType::Integer) return storage_failed();
  }
  out.id = stmt.column_text(0);
  out.account_id = stmt.column_text(1);
  out.account_revision = stmt.column_i64(2);
  out.local_revision = stmt.column_i64(3);
  out.updated_at = stmt.column_i64(4);
  if (stmt.column_type(5) != db::ColumnType::Text) return storage_failed();
  out.snapshot = TRY(snapshot_from_column(stmt.column_text(5)));
  // NULL means that no send is pending and leaves the field at its default; any other non-text
  // value fails the row.
  if (stmt.column_type(6) != db::ColumnType::Null) {
    if (stmt.column_type(6) != db::ColumnType::Text) return storage_failed();
    out.pending = TRY(frozen_from_pending_column(stmt.column_text(6)));
  }
  return out;
}

}  // namespace

Status insert_draft(db::Connection& conn, const DraftScope& scope, std::string_view draft_id,
                    const Snapshot& snapshot, std::int64_t now_ms) {
  // Serialized before the statement runs, so a snapshot that cannot be written returns its error
  // with no row inserted.
  const std::string text = TRY(serialize_snapshot(snapshot));
  return db::execute(conn, kInsertDraft, kStorageFailedText, draft_id, scope.owner_id, scope.backend_origin,
                     scope.workspace_id, scope.account_id, scope.account_revision, text, now_ms);
}

Result<std::optional<CommunicationsEmailDraftRecord>> read_scope_draft(db::Connection& conn, const DraftScope& scope,
                                                                       std::string_view draft_id) {
  const std::string sql = "SELECT " + std::string(kDraftColumns) + " FROM communications_email_drafts WHERE " +
                          std::string(kScopeCondition) + " AND id=?4";
  return db::query_optional(conn, sql, kStorageFailedText, map_draft_row, scope.owner_id, scope.backend_origin,
                            scope.account_id, draft_id);
}

Result<std::vector<CommunicationsEmailDraftRecord>> list_scope_drafts(db::Connection& conn, const DraftScope& scope,
                                                                      DraftRevisions which) {
  // Both choices bind the same ?4. With revision 5 in the scope, Current lists the rows at 5, and
  // the other choice lists those at 4 and at 6 alike. The id breaks ties between equal updated_at
  // values, which keeps the order stable.
  const std::string sql = "SELECT " + std::string(kDraftColumns) + " FROM communications_email_drafts WHERE " +
                          std::string(kScopeCondition) + " AND " +
                          (which == DraftRevisions::Current ? "account_revision=?4" : "account_revision<>?4") +
                          " ORDER BY updated_at DESC, id";
  return db::query_rows(conn, sql, kStorageFailedText, map_draft_row, scope.owner_id, scope.backend_origin,
                        scope.account_id, scope.account_revision);
}

Result<json::Value> list_scope_drafts_value(db::Connection& conn, const DraftScope& scope, DraftRevisions which) {
  auto drafts = TRY(list_scope_drafts(conn, scope, which));
  nlohmann::json out = nlohmann::json::array();
  // One draft that fails to convert fails the whole list, so the caller never gets a shortened
  // one.
  for (auto& draft : drafts) out.push_back(TRY(draft_record_into_value(std::move(draft))).get());
  return json::Value(std::move(out));
}

Status update_draft_snapshot(db::Connection& conn, std::string_view draft_id, std::string_view snapshot_text,
                             std::int64_t now_ms) {
  return db::execute(conn, kUpdateSnapshot, kStorageFailedText, draft_id, snapshot_text, now_ms);
}

Status rebind_draft(db::Connection& conn, std::string_view draft_id, std::string_view account_id,
                    std::int64_t account_revision, std::string_view snapshot_text, std::int64_t now_ms) {
  return db::execute(conn, kRebindDraft, kStorageFailedText, draft_id, account_id, account_revision, snapshot_text,
                     now_ms);
}

Status set_draft_pending(db::Connection& conn, std::string_view draft_id, const std::optional<std::string>& frozen_text,
                         std::int64_t now_ms) {
  return db::execute(conn, kSetPending, kStorageFailedText, draft_id, frozen_text, now_ms);
}

Status delete_draft(db::Connection& conn, std::string_view draft_id) {
  return db::execute(conn, kDeleteDraft, kStorageFailedText, draft_id);
}

Status delete_drafts_by_owner(db::Connection& conn, std::string_view owner_id) {
  return db::execute(conn, kDeleteDraftsByOwner, kStorageFailedText, owner_id);
}

Result<std::set<std::string>> read_draft_pending_states(db::Connection& conn, std::string_view owner_id,
                                                        std::string_view backend_origin, std::string_view account_id) {
  // Two drafts with the same client request id yield one entry. Drafts of every account revision
  // count, as the query does not test it.
  std::set<std::string> out;
  TRY_VOID(db::for_each_row(
      conn, kPendingStates, kStorageFailedText,
      [&](const db::Statement& row) -> Status {
        if (row.column_type(0) != db::ColumnType::Text) return storage_failed();
        // An unreadable pending send ends the read with an error; skipping it would make its
        // request look as if it were not pending.
        const Frozen frozen = TRY(frozen_from_pending_column(row.column_text(0)));
        out.insert(frozen.request.client_request_id);
        return {};
      },
      owner_id, backend_origin, account_id));
  return out;
}

// Goes through text so that the value has exactly the shape the record's own writer gives it. A
// failure in either direction becomes the storage error.
Result<json::Value> draft_record_into_value(CommunicationsEmailDraftRecord record) {
  auto text = json::to_text(record);
  if (!text) return storage_failed();
  auto parsed = json::parse(*text);
  if (!parsed) return storage_failed();
  return std::move(*parsed);
}

}  // namespace tovemar::communications
