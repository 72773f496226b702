// Links between notes, written as [[Title]] in a note's Markdown body, and the
// table `note_links` that mirrors them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/notes/note_record.h"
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
// "local", oldest first.
Status note_links_rebuild(db::Connection& conn);

}  // namespace tovemar::notes
