// The note list query: ranked full-text search first, substring search when
// the index is missing, fails, or has nothing that passes the filters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/notes/store/note_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::notes {

struct NoteListFilters {
  std::optional<std::string> query;
  std::optional<std::string> tag_id;
  std::optional<bool> pinned_only;
  std::optional<bool> include_archived;
  friend bool operator==(const NoteListFilters&, const NoteListFilters&) = default;
};
TOVEMAR_RECORD(NoteListFilters, field("query", &NoteListFilters::query), field("tagId", &NoteListFilters::tag_id),
               field("pinnedOnly", &NoteListFilters::pinned_only),
               field("includeArchived", &NoteListFilters::include_archived))
TOVEMAR_RECORD_DECLARE(NoteListFilters)

// The pinned-only and tag filters (the tag id trimmed, entries compared byte
// for byte as stored).
bool note_matches_filters(const NoteRecord& note, const NoteListFilters& filters);

// The notes of the workspace that match. Full-text hits come best bm25
// match first (ties newest first) and are not re-sorted; the substring path
// sorts pinned first, then newest, stably. Failures of the full-text path
// go to standard error and the substring path answers instead.
Result<std::vector<NoteRecord>> notes_search(db::Connection& conn, std::string_view workspace_id,
                                             const NoteListFilters& filters);

}  // namespace tovemar::notes
