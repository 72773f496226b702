// Links between notes, written as [[Title]] in a note's Markdown body, and the
// table `note_links` that mirrors them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/notes/store/note_record.h"
#include "util/result.h"

namespace tovemar::notes {

// The link texts of a body, trimmed, in order of first occurrence, without
// repeats that differ only in ASCII letter case (the first spelling wins).
std::vector<std::string> parse_note_link_texts(std::string_view body_md);

// Replaces the note's outgoing links. A title that no note of the note's
// workspace has gets an empty stub note. Runs in the caller's transaction, if
// any; the first failure stops it and what was written before stays.
Status extract_note_links(db::Connection& conn, const NoteRecord& note);

// Empties `note_links` and rebuilds it from the bodies of every note of
// "local", oldest first; then records the table as current (no note waits).
Status note_links_rebuild(db::Connection& conn);

// Creates the record of whether `note_links` matches the bodies (a table of
// notes whose links wait and the triggers that fill it and drop the marker).
Status note_links_tracking_ensure(db::Connection& conn);

// The schema step's link step: the rebuild, unless the record says the table
// has matched the bodies since the last one. Runs in the caller's
// transaction, if any.
Status note_links_refresh(db::Connection& conn);

}  // namespace tovemar::notes
