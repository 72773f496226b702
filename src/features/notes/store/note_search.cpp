// Note search and lists.
#include "features/notes/store/note_search.h"

#include <algorithm>
#include <iostream>

#include "db/schema_columns.h"
#include "db/statements.h"
#include "features/notes/store/note_sql.h"
#include "util/text.h"

namespace tovemar::notes {

namespace {

using detail::kLocalUser;

// Answers the note list query along two paths that share the full column list and the row reader.
// A query with text goes first to notes_fts, where SQL handles pinning and archiving and C++ then
// applies the tag filter. Hits that survive are returned in rank order. Otherwise one LIKE
// statement over notes supplies the rows, which are filtered the same way and sorted here.
std::string select_full(std::string_view prefix) {
  std::string columns;
  // The split is on white space, so each piece keeps its comma: "id, title" with prefix "n."
  // becomes "n.id, n.title". The column list therefore needs a space after each comma and none
  // inside an entry.
  for (auto c : text::split_white_space(kNoteColumnsFull)) {
    if (!columns.empty()) columns += " ";
    columns += std::string(prefix) + std::string(c);
  }
  return "SELECT " + columns;
}

Result<std::vector<NoteRecord>> fts_search(db::Connection& conn, std::string_view workspace_id,
                                           const std::string& match, const NoteListFilters& f) {
  // bm25 gives better matches smaller numbers, so plain ascending order puts the best hit first.
  // The tag filter is not part of this statement; the caller applies it to the rows.
  const std::string sql = select_full("n.") +
                          " FROM notes_fts JOIN notes AS n ON n.rowid = notes_fts.rowid"
                          " WHERE n.user_id = ?1 AND n.workspace_id = ?2 AND notes_fts MATCH ?3"
                          " AND (?4 = 0 OR n.is_pinned = 1) AND (?5 = 1 OR n.archived_at IS NULL)"
                          " ORDER BY bm25(notes_fts), n.updated_at DESC";
  return db::query_rows(
      conn, sql,
      detail::QueryTexts{"DB notes FTS query prepare failed: ", "DB notes FTS query failed: ",
                         "DB notes FTS row iteration failed: ", "DB note FTS parsing failed: "},
      note_row_reader(), kLocalUser, workspace_id, match, f.pinned_only.value_or(false) ? 1 : 0,
      f.include_archived.value_or(false) ? 1 : 0);
}

}  // namespace

TOVEMAR_RECORD_DEFINE(NoteListFilters)

bool note_matches_filters(const NoteRecord& note, const NoteListFilters& filters) {
  if (filters.pinned_only.value_or(false) && !note.is_pinned) return false;
  // A blank tag id counts as no tag filter, so the note passes on the pin test alone.
  const auto tag = text::normalize_optional_text(filters.tag_id);
  if (!tag) return true;
  return std::ranges::find(note.tag_ids, *tag) != note.tag_ids.end();
}

Result<std::vector<NoteRecord>> notes_search(db::Connection& conn, std::string_view workspace_id,
                                             const NoteListFilters& filters) {
  const auto query = text::normalize_optional_text(filters.query);
  // Left empty when there is no query, which makes `?3 = ''` true and switches the text condition
  // off.
  std::string pattern;
  if (query) {
    if (db::table_exists(conn, "notes_fts")) {
      if (const auto match = text::build_fts_match_query(*query)) {
        auto hits = fts_search(conn, workspace_id, *match, filters);
        if (hits) {
          // Filtering comes before the emptiness test, so hits that all lack the wanted tag also
          // lead to the LIKE search.
          std::erase_if(*hits, [&](const NoteRecord& n) { return !note_matches_filters(n, filters); });
          if (!hits->empty()) return hits;
          std::cerr << "Notes FTS returned no rows; falling back to LIKE search.\n";
        } else {
          std::cerr << "Notes FTS unavailable; falling back to LIKE search. " << hits.error() << "\n";
        }
      }
    }
    // The user's own wildcards are escaped before the outer ones are added, so only the two added
    // here match arbitrary text.
    pattern = "%" + text::escape_like_pattern(*query) + "%";
  }
  const std::string sql = select_full("") +
                          " FROM notes WHERE user_id = ?1 AND workspace_id = ?2"
                          " AND (?3 = '' OR LOWER(title) LIKE LOWER(?3) ESCAPE '\\' OR LOWER(body_md) LIKE LOWER(?3) "
                          "ESCAPE '\\')"
                          " AND (?4 = 0 OR is_pinned = 1) AND (?5 = 1 OR archived_at IS NULL)";
  auto notes = TRY(db::query_rows(
      conn, sql,
      detail::QueryTexts{"DB notes list query prepare failed: ", "DB notes list query failed: ",
                         "DB notes list row iteration failed: ", "DB note parsing failed: "},
      note_row_reader(), kLocalUser, workspace_id, pattern, filters.pinned_only.value_or(false) ? 1 : 0,
      filters.include_archived.value_or(false) ? 1 : 0));
  std::erase_if(notes, [&](const NoteRecord& n) { return !note_matches_filters(n, filters); });
  // Pinned notes updated at 100 and 200 and an unpinned one at 300 come out as 200, 100, 300.
  // Equal notes keep the order the query gave them.
  std::ranges::stable_sort(notes, [](const NoteRecord& a, const NoteRecord& b) {
    if (a.is_pinned != b.is_pinned) return a.is_pinned;
    return a.updated_at > b.updated_at;
  });
  return notes;
}

}  // namespace tovemar::notes
