// The full-text tables over notes and tasks: contentless FTS5 indexes kept
// current by triggers and rebuilt from the tables when a database is prepared.
#pragma once

#include <string_view>

#include "db/sqlite.h"

namespace tovemar::notes {

// The layout of the indexes; the refill records it in the setting
// "fts_index_version". Change it whenever the tables, their tokenizer or
// the triggers change, so that every file is refilled once.
inline constexpr std::string_view kFtsIndexVersion = "1";

// Creates notes_fts, tasks_fts and their triggers. Refills both indexes
// when a table or trigger was missing before the call or the recorded
// layout differs; otherwise the triggers have kept them current. Never
// fails: without FTS5 (or when the refill fails) a line goes to standard
// error and the searches use substring matching.
void fts_tables_ensure(db::Connection& conn);

}  // namespace tovemar::notes
