// Daily notes: one note per calendar day and workspace, with a fixed
// heading, a "Top 3" checklist and a "Notes" section that quick jottings are
// appended to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "features/notes/store/note_record.h"
#include "util/result.h"

namespace tovemar::notes {

inline constexpr std::string_view kDailyDateFormat = "Date must be in YYYY-MM-DD format";
inline constexpr std::string_view kDailyTextRequired = "Text is required.";
inline constexpr std::string_view kDailyLookupAfterConflict = "Daily note lookup failed after insert conflict.";

// The body of a new daily note for the date text.
std::string daily_note_body(std::string_view date);

// The body after adding `line` ("- " and the text) to its Notes section:
// before the heading that follows the first "## Notes" line (line ends
// become LF there), or a new Notes section at the end of the body.
std::string daily_note_body_with_line(std::string_view body, std::string_view line);

// The daily note of the date text in the workspace, archived and tombstoned
// ones included, read with the short column list; none without one.
Result<std::optional<NoteRecord>> daily_note_find(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view date);

// The daily note of `date` (blank or absent: today) in the workspace,
// created when missing. Runs on the guard's connection, no transaction.
Result<NoteRecord> daily_note_get_or_create_on(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view author_id, const std::optional<std::string>& date);

// Adds "- <trimmed text>" to today's daily note (created when missing),
// rebuilds its links and answers the note read back.
Result<NoteRecord> daily_note_append_on(db::Connection& conn, std::string_view workspace_id,
                                        std::string_view author_id, const std::string& text);

}  // namespace tovemar::notes
