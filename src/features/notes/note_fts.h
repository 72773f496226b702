// The full-text tables over notes and tasks: contentless FTS5 indexes kept
// current by triggers and rebuilt from the tables when a database is prepared.
#pragma once

#include "db/sqlite.h"

namespace tovemar::notes {

// Creates notes_fts, tasks_fts and their triggers, then refills both indexes.
// Never fails: without FTS5 (or when the refill fails) a line goes to standard
// error and the searches use substring matching.
void fts_tables_ensure(db::Connection& conn);

}  // namespace tovemar::notes
