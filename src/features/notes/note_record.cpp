// The note row reader.
#include "features/notes/note_record.h"

#include "db/active_workspace.h"
#include "db/row.h"
#include "json/coerce.h"
#include "util/text.h"

namespace tovemar::notes {

namespace {

// Code 0 keeps this error from looking like an SQLite constraint failure; the index is that of the
// column in the row.
db::DbError invalid_text(int index) {
  return db::DbError{0, "Invalid UTF-8 text at index " + std::to_string(index)};
}

// SQLite does not check the encoding of stored text, so it is checked here before it reaches a
// record.
db::DbResult<std::string> required_text(const db::Statement& row, std::string_view column) {
  const int i = row.column_index(column);
  auto v = row.get_text(i);
  if (!v) return std::unexpected(v.error());
  if (!text::is_valid_utf8(*v)) return std::unexpected(invalid_text(i));
  return v;
}

// NULL passes through as an empty optional; only text that is present has to be valid UTF-8.
db::DbResult<std::optional<std::string>> nullable_text(const db::Statement& row, std::string_view column) {
  const int i = row.column_index(column);
  auto v = row.get_optional_text(i);
  if (!v) return std::unexpected(v.error());
  if (*v && !text::is_valid_utf8(**v)) return std::unexpected(invalid_text(i));
  return v;
}

}  // namespace

// Columns read with TRY fail the whole row, while those read through the row_get_optional helpers
// fall back to a default when they yield no value. Queries with kNoteColumnsShort and
// kNoteColumnsFull both end up here, so a column that one of the lists lacks must be read in the
// second way.
db::DbResult<NoteRecord> note_record_from_row(const db::Statement& row) {
  NoteRecord note;
  // The order of the reads decides which error a broken row reports.
  note.is_pinned = TRY(row.get_i64(row.column_index("is_pinned"))) == 1;
  const std::string tag_ids = TRY(required_text(row, "tag_ids"));
  // The fallback is JSON text rather than an empty string because it goes through the same list
  // parser as a stored value.
  const std::string shared = db::row_get_optional_text(row, "shared_with_user_ids").value_or("[]");
  note.author_user_id = db::row_get_optional_text(row, "author_user_id").value_or("");
  // An empty optional never equals 1, so a note without a value here counts as not private.
  note.is_private = db::row_get_optional_i64(row, "is_private") == 1;
  note.version = db::row_version_or_column(db::row_get_optional_i64(row, "server_version"), row).value_or(0);
  note.id = TRY(required_text(row, "id"));
  note.workspace_id = db::row_get_optional_text(row, "workspace_id").value_or("");
  note.title = TRY(required_text(row, "title"));
  note.body_md = TRY(required_text(row, "body_md"));
  note.section_id = db::row_get_optional_text(row, "section_id");
  note.note_kind = TRY(nullable_text(row, "note_kind"));
  note.note_date = TRY(nullable_text(row, "note_date"));
  note.archived_at = TRY(row.get_optional_i64(row.column_index("archived_at")));
  note.tag_ids = json::parse_json_string_list(tag_ids);
  note.shared_with_user_ids = json::parse_json_string_list(shared);
  note.created_at = TRY(row.get_i64(row.column_index("created_at")));
  note.updated_at = TRY(row.get_i64(row.column_index("updated_at")));
  note.deleted_at = db::row_get_optional_i64(row, "deleted_at");
  return note;
}

// Compiled here once for every file that reads or writes it.
TOVEMAR_RECORD_DEFINE(NoteRecord)

}  // namespace tovemar::notes

namespace tovemar::notes {

// The active workspace is looked up on the same connection first, and a failure there is returned
// before the notes table is touched.
Result<NoteRecord> note_get_by_id(db::Connection& conn, std::string_view id) {
  const std::string workspace = TRY(db::active_workspace_id(conn));
  static constexpr std::string_view kLookup = "DB note lookup failed: ";
  // When the active workspace id is empty, the ?3 = '' branch holds for every row and the id and
  // user alone decide. Otherwise the note must be in that workspace.
  const std::string sql = "SELECT " + std::string(kNoteColumnsFull) +
                          " FROM notes WHERE user_id = ?1 AND id = ?2 AND (?3 = '' OR workspace_id = ?3)";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::string(kLookup) + stmt.error().message);
  if (auto b = stmt->bind_all("local", id, workspace); !b) return fail(std::string(kLookup) + b.error().message);
  const auto has_row = stmt->step();
  if (!has_row) return fail(std::string(kLookup) + has_row.error().message);
  // A note of another workspace gets the same answer as an id that does not exist. Archived notes
  // are still found, since the query does not test archived_at.
  if (!*has_row) return fail("Note not found");
  auto rec = note_record_from_row(*stmt);
  if (!rec) return fail(std::string(kLookup) + rec.error().message);
  return std::move(*rec);
}

}  // namespace tovemar::notes
