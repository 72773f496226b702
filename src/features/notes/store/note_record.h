// The note as every note command returns it, and the reader that turns a
// result row of `notes` into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::notes {

struct NoteRecord {
  std::string id;
  std::string workspace_id;
  std::string title;
  std::string body_md;
  bool is_pinned = false;
  std::optional<std::string> section_id;
  std::optional<std::string> note_kind;
  std::optional<std::string> note_date;
  std::optional<std::int64_t> archived_at;
  std::vector<std::string> tag_ids;
  std::vector<std::string> shared_with_user_ids;
  std::string author_user_id;
  bool is_private = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t version = 0;
  std::optional<std::int64_t> deleted_at;
  friend bool operator==(const NoteRecord&, const NoteRecord&) = default;
};
TOVEMAR_RECORD(NoteRecord, field("id", &NoteRecord::id), field("workspaceId", &NoteRecord::workspace_id),
               field("title", &NoteRecord::title), field("bodyMd", &NoteRecord::body_md),
               field("isPinned", &NoteRecord::is_pinned), field("sectionId", &NoteRecord::section_id),
               field("noteKind", &NoteRecord::note_kind), field("noteDate", &NoteRecord::note_date),
               field("archivedAt", &NoteRecord::archived_at), field("tagIds", &NoteRecord::tag_ids),
               field("sharedWithUserIds", &NoteRecord::shared_with_user_ids),
               field("authorUserId", &NoteRecord::author_user_id), field("isPrivate", &NoteRecord::is_private),
               field("createdAt", &NoteRecord::created_at), field("updatedAt", &NoteRecord::updated_at),
               field("version", &NoteRecord::version), field("deletedAt", &NoteRecord::deleted_at))
TOVEMAR_RECORD_DECLARE(NoteRecord)

// The two column lists statements select for the reader.
inline constexpr std::string_view kNoteColumnsFull =
    "id, workspace_id, title, body_md, is_pinned, section_id, note_kind, note_date, archived_at, tag_ids, "
    "shared_with_user_ids, author_user_id, is_private, created_at, updated_at, server_version, deleted_at";
// Rows read with this list carry no section, sharing, author or privacy.
inline constexpr std::string_view kNoteColumnsShort =
    "id, workspace_id, title, body_md, is_pinned, note_kind, note_date, archived_at, tag_ids, created_at, "
    "updated_at, server_version, deleted_at";

// The position of each column the reader knows in one statement's result,
// looked up once so that a long list does not search the column names for
// every value (-1: the statement does not select it).
class NoteColumns {
 public:
  explicit NoteColumns(const db::Statement& stmt);
  int operator[](std::size_t column) const { return positions_[column]; }

 private:
  std::vector<int> positions_;
};

// Reads columns by name. Required columns that are absent or of another
// storage class fail the row with the wrapper's error; lenient ones
// (workspace, sharing, author, privacy, section, version, deletion) fall back
// to their defaults; list texts that are not arrays of strings read as empty.
db::DbResult<NoteRecord> note_record_from_columns(const db::Statement& row, const NoteColumns& columns);
db::DbResult<NoteRecord> note_record_from_row(const db::Statement& row);

// A row reader for a whole result: the positions are looked up at its first
// row and kept for the rest.
inline auto note_row_reader() {
  return [columns = std::optional<NoteColumns>()](const db::Statement& row) mutable {
    if (!columns) columns.emplace(row);
    return note_record_from_columns(row, *columns);
  };
}

}  // namespace tovemar::notes

namespace tovemar::notes {

// The note of that id (used exactly as given) in the active workspace, any
// workspace when none reads; archived and deleted notes included. "Note not
// found" or "DB note lookup failed: <message>".
Result<NoteRecord> note_get_by_id(db::Connection& conn, std::string_view id);

}  // namespace tovemar::notes
