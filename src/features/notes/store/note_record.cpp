// The note row reader.
#include "features/notes/store/note_record.h"

#include "db/active_workspace.h"
#include "db/row.h"
#include "json/coerce.h"
#include "util/text.h"

namespace tovemar::notes {

namespace {

// The index is the position in the statement's result, so one column can report different numbers:
// note_kind is 6 with the full column list and 5 with the short one.
db::DbError invalid_text(int index) {
  return db::DbError{0, "Invalid UTF-8 text at index " + std::to_string(index)};
}

}  // namespace

namespace {

// The order must match kColumnNames entry for entry, since the positions are stored in that order
// and read back by these values. kColumnCount stays last because it sizes the array; a name left
// out there still compiles and leaves an empty name at the end.
enum Column : std::size_t {
  kIsPinned, kTagIds, kShared, kAuthor, kIsPrivate, kServerVersion, kVersion, kId, kWorkspace, kTitle, kBody,
  kSection, kKind, kDate, kArchived, kCreated, kUpdated, kDeleted, kColumnCount
};

constexpr std::string_view kColumnNames[kColumnCount] = {
    "is_pinned", "tag_ids", "shared_with_user_ids", "author_user_id", "is_private", "server_version", "version",
    "id", "workspace_id", "title", "body_md", "section_id", "note_kind", "note_date", "archived_at",
    "created_at", "updated_at", "deleted_at"};

// An unselected column (-1), NULL, another storage class and invalid UTF-8 all give none, so the
// caller's default applies and the row still reads. The sign is tested first so that -1 never
// reaches the statement.
std::optional<std::string> lenient_text(const db::Statement& row, int i) {
  if (i < 0 || row.column_type(i) != db::ColumnType::Text) return std::nullopt;
  std::string v = row.column_text(i);
  if (!text::is_valid_utf8(v)) return std::nullopt;
  return v;
}

// Only integer storage counts: a number stored as text is not converted and gives none.
std::optional<std::int64_t> lenient_i64(const db::Statement& row, int i) {
  if (i < 0 || row.column_type(i) != db::ColumnType::Integer) return std::nullopt;
  return row.column_i64(i);
}

db::DbResult<std::string> required_text_at(const db::Statement& row, int i) {
  auto v = row.get_text(i);
  if (!v) return std::unexpected(v.error());
  if (!text::is_valid_utf8(*v)) return std::unexpected(invalid_text(i));
  return v;
}

// NULL is a valid value here and comes back as an empty optional inside a success; invalid UTF-8
// still fails the row, unlike in lenient_text.
db::DbResult<std::optional<std::string>> nullable_text_at(const db::Statement& row, int i) {
  auto v = row.get_optional_text(i);
  if (!v) return std::unexpected(v.error());
  if (*v && !text::is_valid_utf8(**v)) return std::unexpected(invalid_text(i));
  return v;
}

}  // namespace

NoteColumns::NoteColumns(const db::Statement& stmt) {
  positions_.reserve(kColumnCount);
  for (const auto name : kColumnNames) positions_.push_back(stmt.column_index(name));
}

db::DbResult<NoteRecord> note_record_from_columns(const db::Statement& row, const NoteColumns& c) {
  NoteRecord note;
  // The order of the reads decides which error a broken row reports.
  note.is_pinned = TRY(row.get_i64(c[kIsPinned])) == 1;
  const std::string tag_ids = TRY(required_text_at(row, c[kTagIds]));
  const std::string shared = lenient_text(row, c[kShared]).value_or("[]");
  note.author_user_id = lenient_text(row, c[kAuthor]).value_or("");
  // An empty optional never equals 1, so a missing or NULL flag reads as not private.
  note.is_private = lenient_i64(row, c[kIsPrivate]) == 1;
  auto version = lenient_i64(row, c[kServerVersion]);
  // The fallback depends on presence, not on value: server_version NULL with version 7 gives 7,
  // but server_version 0 with version 7 gives 0.
  if (!version) version = lenient_i64(row, c[kVersion]);
  note.version = version.value_or(0);
  note.id = TRY(required_text_at(row, c[kId]));
  note.workspace_id = lenient_text(row, c[kWorkspace]).value_or("");
  note.title = TRY(required_text_at(row, c[kTitle]));
  note.body_md = TRY(required_text_at(row, c[kBody]));
  note.section_id = lenient_text(row, c[kSection]);
  note.note_kind = TRY(nullable_text_at(row, c[kKind]));
  note.note_date = TRY(nullable_text_at(row, c[kDate]));
  note.archived_at = TRY(row.get_optional_i64(c[kArchived]));
  note.tag_ids = json::parse_json_string_list(tag_ids);
  note.shared_with_user_ids = json::parse_json_string_list(shared);
  note.created_at = TRY(row.get_i64(c[kCreated]));
  note.updated_at = TRY(row.get_i64(c[kUpdated]));
  note.deleted_at = lenient_i64(row, c[kDeleted]);
  return note;
}

// Looks up every column position again on each call, which suits a single row; note_row_reader
// keeps the positions for longer results.
db::DbResult<NoteRecord> note_record_from_row(const db::Statement& row) {
  return note_record_from_columns(row, NoteColumns(row));
}

// Compiled here once for every file that reads or writes it.
TOVEMAR_RECORD_DEFINE(NoteRecord)

}  // namespace tovemar::notes

namespace tovemar::notes {

Result<NoteRecord> note_get_by_id(db::Connection& conn, std::string_view id) {
  const std::string workspace = TRY(db::active_workspace_id(conn));
  static constexpr std::string_view kLookup = "DB note lookup failed: ";
  // An empty ?3 switches the workspace condition off, so the id alone decides among the rows of
  // "local".
  const std::string sql = "SELECT " + std::string(kNoteColumnsFull) +
                          " FROM notes WHERE user_id = ?1 AND id = ?2 AND (?3 = '' OR workspace_id = ?3)";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::string(kLookup) + stmt.error().message);
  if (auto b = stmt->bind_all("local", id, workspace); !b) return fail(std::string(kLookup) + b.error().message);
  const auto has_row = stmt->step();
  if (!has_row) return fail(std::string(kLookup) + has_row.error().message);
  if (!*has_row) return fail("Note not found");
  auto rec = note_record_from_row(*stmt);
  if (!rec) return fail(std::string(kLookup) + rec.error().message);
  // The record is moved out because the function's Result carries a text error, not the DbError
  // that rec holds.
  return std::move(*rec);
}

}  // namespace tovemar::notes
