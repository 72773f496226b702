// Note section records, lookups and the section check of notes.
#include "features/notes/store/note_sections.h"

#include "db/active_workspace.h"
#include "db/row.h"
#include "db/statements.h"
#include "features/notes/store/note_sql.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::notes {

namespace {

using detail::db_fail;

// Reads, creates and renames note sections, and checks the section chosen for a note. Create and
// rename share one path: trim the name, refuse an empty one, look for a live section of the same
// name, write, then read the row back by id. That read is limited to the active workspace, so the
// section written must belong to it. Listing, the name check and the note check see live rows
// only, while the lookup by id also sees deleted ones.
constexpr std::string_view kSectionColumns = "id, workspace_id, name, created_at, updated_at, server_version, deleted_at";

}  // namespace

// Serves as the row reader for both the lookup and the list. Columns are found by name, so
// kSectionColumns may be reordered, but it has to keep the names read here.
db::DbResult<NoteSectionRecord> note_section_record_from_row(const db::Statement& row) {
  NoteSectionRecord s;
  s.version = db::row_get_optional_i64(row, "server_version").value_or(0);
  s.id = TRY(row.get_text(row.column_index("id")));
  s.workspace_id = TRY(row.get_text(row.column_index("workspace_id")));
  s.name = TRY(row.get_text(row.column_index("name")));
  s.created_at = TRY(row.get_i64(row.column_index("created_at")));
  s.updated_at = TRY(row.get_i64(row.column_index("updated_at")));
  s.deleted_at = db::row_get_optional_i64(row, "deleted_at");
  return s;
}

TOVEMAR_RECORD_DEFINE(NoteSectionRecord)

Result<NoteSectionRecord> note_section_get_by_id(db::Connection& conn, std::string_view id) {
  const std::string workspace = TRY(db::active_workspace_id(conn));
  static constexpr std::string_view kFailed = "DB note section lookup failed: ";
  // An empty active workspace turns the workspace test off, and the id alone then decides.
  const std::string sql = "SELECT " + std::string(kSectionColumns) +
                          " FROM note_sections WHERE id = ?1 AND (?2 = '' OR workspace_id = ?2) LIMIT 1";
  auto found = TRY(db::query_optional(
      conn, sql, detail::QueryTexts{"DB note section lookup prepare failed: ", kFailed, kFailed, kFailed},
      note_section_record_from_row,
      id, workspace));
  // Finding no row is not a database error, so it gets its own message here, apart from the
  // failure texts above.
  if (!found) return fail(std::string(kSectionNotFound));
  return std::move(*found);
}

Result<std::vector<NoteSectionRecord>> list_note_sections(db::Connection& conn, std::string_view workspace_id) {
  // NOCASE sorts "alpha" before "Beta"; a plain byte comparison would put the capital first.
  const std::string sql = "SELECT " + std::string(kSectionColumns) +
                          " FROM note_sections WHERE workspace_id = ?1 AND deleted_at IS NULL"
                          " ORDER BY name COLLATE NOCASE ASC, created_at ASC";
  return db::query_rows(
      conn, sql,
      detail::QueryTexts{"DB note sections list prepare failed: ", "DB note sections list query failed: ",
                         "DB note sections row iteration failed: ", "DB note section parse failed: "},
      note_section_record_from_row, workspace_id);
}

// The name is compared as given, without trimming, so callers pass it already trimmed. An empty
// result means the name is free.
Result<std::optional<std::string>> find_live_section_name_conflict(db::Connection& conn,
                                                                   std::string_view workspace_id,
                                                                   std::string_view name,
                                                                   std::optional<std::string_view> exclude_id) {
  static constexpr std::string_view kFailed = "DB note section uniqueness lookup failed: ";
  // No excluded id is bound as '', which makes `?3 = ''` true and lets every live section of the
  // workspace count as a clash.
  return db::query_optional(
      conn,
      "SELECT id FROM note_sections WHERE workspace_id = ?1 AND deleted_at IS NULL AND LOWER(name) = LOWER(?2)"
      " AND (?3 = '' OR id <> ?3) LIMIT 1",
      db::prefixed{kFailed}, db::first_text, workspace_id, name,
      exclude_id.value_or(""));
}

Result<std::optional<std::string>> resolve_note_section_id(db::Connection& conn, std::string_view workspace_id,
                                                           const std::optional<std::string>& section_id) {
  auto trimmed = text::normalize_optional_text(section_id);
  // An empty result is a success meaning "no section", which lets a note edit take a note out of
  // its section by sending a blank id.
  if (!trimmed) return std::optional<std::string>();
  static constexpr std::string_view kFailed = "DB note section lookup failed: ";
  // Only the presence of a row matters, hence SELECT 1. The workspace test keeps a note from being
  // filed under another workspace's section, and a deleted section is refused like an unknown one.
  const auto hit = TRY(db::query_optional(
      conn, "SELECT 1 FROM note_sections WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL LIMIT 1",
      db::prefixed{kFailed}, db::first_i64, *trimmed,
      workspace_id));
  if (!hit) return fail(std::string(kSelectedSectionNotFound));
  // The trimmed id is returned, so callers must store this value and not their raw input.
  return trimmed;
}

Result<NoteSectionRecord> note_section_create_on(db::Connection& conn, std::string_view workspace_id,
                                                 const std::string& name) {
  const auto trimmed = text::normalize_optional_text(name);
  if (!trimmed) return fail(std::string(kSectionNameRequired));
  // There is no row of its own to leave out yet, so any live section with this name refuses the
  // creation.
  if (TRY(find_live_section_name_conflict(conn, workspace_id, *trimmed, std::nullopt))) {
    return fail(std::string(kSectionNameTaken));
  }
  // Bound once and used for both created_at and updated_at, so a new section starts with the two
  // equal.
  const std::int64_t now = time::now_millis();
  const std::string id = ids::generate_entity_id("note");  // a plain UUID v4
  // A clash that appears after the check is refused by the unique index and
  // reported with the insert's own text.
  TRY(db::run_write(conn,
                    "INSERT INTO note_sections (id, workspace_id, name, server_version, deleted_at, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, 0, NULL, ?4, ?4)",
                    db::prefixed{"DB note section create failed: "}, id, workspace_id, *trimmed, now));
  return note_section_get_by_id(conn, id);
}

// The workspace, id and old name come from the record passed in, which the caller has already
// loaded. Only the name and updated_at are written.
Result<NoteSectionRecord> note_section_rename_on(db::Connection& conn, const NoteSectionRecord& section,
                                                 const std::string& name) {
  const auto trimmed = text::normalize_optional_text(name);
  if (!trimmed) return fail(std::string(kSectionNameRequired));
  // A change of ASCII letter case alone is not stored.
  if (text::ascii_iequals(*trimmed, section.name)) return section;
  // Passing the section's own id keeps its row from counting as a clash, which matters if its
  // stored name has changed since `section` was read.
  if (TRY(find_live_section_name_conflict(conn, section.workspace_id, *trimmed, section.id))) {
    return fail(std::string(kSectionNameTaken));
  }
  // The number of changed rows is not tested. If the row has gone, the read below reports "Section
  // not found.".
  TRY(db::run_write(conn, "UPDATE note_sections SET name = ?1, updated_at = ?2 WHERE id = ?3",
                    db::prefixed{"DB note section update failed: "}, *trimmed, time::now_millis(), section.id));
  return note_section_get_by_id(conn, section.id);
}

}  // namespace tovemar::notes
