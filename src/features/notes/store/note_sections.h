// Note sections: named folders of one workspace that notes are filed into.
// Names are unique per workspace among live sections, ASCII case ignored
// (the unique index on LOWER(name) is the last guard); deleting leaves a
// tombstone for synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::notes {

struct NoteSectionRecord {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t version = 0;
  std::optional<std::int64_t> deleted_at;
  friend bool operator==(const NoteSectionRecord&, const NoteSectionRecord&) = default;
};
TOVEMAR_RECORD(NoteSectionRecord, field("id", &NoteSectionRecord::id),
               field("workspaceId", &NoteSectionRecord::workspace_id), field("name", &NoteSectionRecord::name),
               field("createdAt", &NoteSectionRecord::created_at), field("updatedAt", &NoteSectionRecord::updated_at),
               field("version", &NoteSectionRecord::version), field("deletedAt", &NoteSectionRecord::deleted_at))
TOVEMAR_RECORD_DECLARE(NoteSectionRecord)

inline constexpr std::string_view kSectionNotFound = "Section not found.";
inline constexpr std::string_view kSelectedSectionNotFound = "Selected section was not found.";
inline constexpr std::string_view kSectionNameRequired = "Section name is required.";
inline constexpr std::string_view kSectionNameTaken = "A section with that name already exists.";

// Reads by column name; `version` is server_version (0 when unreadable),
// deleted_at lenient, the rest required.
db::DbResult<NoteSectionRecord> note_section_record_from_row(const db::Statement& row);

// The section of that id (as given) in the active workspace, tombstoned ones
// included. "Section not found." or "DB note section lookup ... failed: ...".
Result<NoteSectionRecord> note_section_get_by_id(db::Connection& conn, std::string_view id);

// The live sections of a workspace by name (ASCII case ignored), then age.
Result<std::vector<NoteSectionRecord>> list_note_sections(db::Connection& conn, std::string_view workspace_id);

// The id of a live section of the workspace whose name equals `name` with
// ASCII case folded, other than `exclude_id`.
Result<std::optional<std::string>> find_live_section_name_conflict(db::Connection& conn,
                                                                   std::string_view workspace_id,
                                                                   std::string_view name,
                                                                   std::optional<std::string_view> exclude_id);

// The section check of notes: absent or blank gives no section without
// reading; otherwise the trimmed id of a live section of the workspace, or
// "Selected section was not found.".
Result<std::optional<std::string>> resolve_note_section_id(db::Connection& conn, std::string_view workspace_id,
                                                           const std::optional<std::string>& section_id);

// The writes behind the section commands, on the guard's connection and in
// the active workspace (`workspace_id`). Create and rename are one
// statement each; delete tombstones the section and takes its notes out of
// it in one transaction. The access checks are the caller's.
Result<NoteSectionRecord> note_section_create_on(db::Connection& conn, std::string_view workspace_id,
                                                 const std::string& name);
Result<NoteSectionRecord> note_section_rename_on(db::Connection& conn, const NoteSectionRecord& section,
                                                 const std::string& name);

}  // namespace tovemar::notes
