// The tables of the transcription store: sessions, their recording, segments
// and speakers, and the directory removals still owed.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::transcription {

// The assignments that move a session's live summary and action points into
// the archive columns (each reads the row's values from before the update).
// Shared by the schema step and the per-session archiving.
extern const std::string_view kArchiveSuggestionAssignments;

// Creates the tables and indexes, adds the later columns, and archives the
// suggestions that were never confirmed for the session's current revision.
// Repeatable. Failures: "DB transcription migration failed: ", "DB
// transcription segment migration failed: ", "DB transcription cleanup
// migration failed: ", "DB transcription archive legacy suggestions failed: "
// (each followed by the database's text) or a column addition's text.
Status transcription_schema_migrate(db::Connection& conn);

}  // namespace tovemar::transcription
