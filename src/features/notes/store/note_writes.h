// Creating, editing, archiving, pinning and deleting notes on a connection
// the caller holds, and the link lists of one note. The commands (guard,
// entity checks, transactions) are in note_commands.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/notes/store/note_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::notes {

inline constexpr std::string_view kNoteNotFound = "Note not found";
inline constexpr std::string_view kDefaultNoteTitle = "New note";

// What a new note is made of. The title is trimmed ("New note" when absent
// or blank); list entries are trimmed and blank ones dropped (order and
// repeats kept); the section goes through resolve_note_section_id against
// `workspace_id`.
struct NoteInsertInput {
  std::string workspace_id;
  std::string author_user_id;
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> body_md;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::vector<std::string>> shared_with_user_ids;
  std::optional<std::string> section_id;
  bool is_private = false;
};

// The shared insert behind note creation: one row, read back in full, its
// links extracted. No transaction of its own (the caller decides). The
// insert's failure is "DB note create failed: <message>", or
// "database_busy_retryable" for a busy or locked database.
Result<NoteRecord> note_insert(db::Connection& conn, const NoteInsertInput& input);

// The arguments of an edit; absent (or null) members keep what is stored.
struct NoteUpdateInput {
  std::string note_id;
  std::optional<std::string> title;
  std::optional<std::string> body_md;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::vector<std::string>> shared_with_user_ids;
  std::optional<bool> is_private;
  std::optional<std::string> section_id;
  bool empty() const {
    return !title && !body_md && !tag_ids && !shared_with_user_ids && !is_private && !section_id;
  }
};

inline constexpr std::string_view kNoteUpdateNothing =
    "Provide title and/or bodyMd and/or tagIds and/or sharedWithUserIds and/or isPrivate and/or sectionId";
inline constexpr std::string_view kNotePrivacyAuthorOnly = "Only the note creator can change privacy.";
inline constexpr std::string_view kNoteTitleEmpty = "Note title cannot be empty";

// The edit after the entity check, without a transaction: lists are stored
// as given (not trimmed), privacy is the author's alone (a blank author
// becomes the caller), links are extracted again only when the body
// changed.
Result<NoteRecord> note_update_on(db::Connection& conn, const NoteUpdateInput& input, std::string_view caller_id);

// Archive time set (or cleared) with updated_at, on the row of "local" and
// that id whatever its state; "Note not found" when no row changed.
Status note_set_archived_on(db::Connection& conn, std::string_view note_id, bool archived);

// Pins or unpins the note of the active workspace and reads it back.
Result<NoteRecord> note_set_pinned_on(db::Connection& conn, std::string_view note_id, bool pinned);

// The four deletes of a permanent deletion (task links, extracted-task
// mappings, note links both ways, the note), in the caller's transaction.
// "Note not found" when the note row was already gone.
Status note_delete_rows(db::Connection& conn, std::string_view note_id);

// The notes linking to `note_id` and those it links to, newest first, read
// with the short column list.
Result<std::vector<NoteRecord>> note_backlinks(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view note_id);
Result<std::vector<NoteRecord>> note_out_links(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view note_id);

struct NoteDetail {
  NoteRecord note;
  std::vector<NoteRecord> backlinks;
  std::vector<NoteRecord> out_links;
};
TOVEMAR_RECORD(NoteDetail, field("note", &NoteDetail::note), field("backlinks", &NoteDetail::backlinks),
               field("outLinks", &NoteDetail::out_links))

}  // namespace tovemar::notes
