// Note creation, edits, archive and pin, permanent deletion's rows, and the
// link lists of one note.
#include "features/notes/store/note_writes.h"

#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/statements.h"
#include "features/notes/store/note_links.h"
#include "features/notes/store/note_sections.h"
#include "features/notes/store/note_sql.h"
#include "json/writer.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::notes {

namespace detail {

// Creates, edits, archives, pins and deletes notes on the caller's connection, and lists the notes
// linked to one note. Insert and update prepare their values, store lists as JSON text, read the
// row back, and pass that record to the link extraction so it works from what was stored. No
// method opens a transaction, so those with several steps are atomic only inside one the caller
// holds. Rows in notes are addressed by the fixed local user together with an id.
std::string string_list_json(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  if (!w.ok()) return "[]";
  return w.take();
}

}  // namespace detail

namespace {

using detail::kLocalUser;

// An absent list becomes an empty one, stored as "[]". For example, {" a ", "", "b", "b"} gives
// {"a", "b", "b"}. Only the insert uses this; the update stores lists as they come.
std::vector<std::string> trimmed_nonempty(const std::optional<std::vector<std::string>>& items) {
  std::vector<std::string> out;
  if (!items) return out;
  for (const auto& s : *items) {
    auto t = text::trimmed(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<NoteRecord>> linked_notes(db::Connection& conn, std::string_view workspace_id,
                                             std::string_view note_id, bool backlinks) {
  // A note's backlinks are the notes whose links point to it; its out-links
  // the notes its own links point to.
  const std::string_view join = backlinks ? "from_note_id" : "to_note_id";
  // `match` is the side of the link held fixed, and `join` the side whose notes are returned. With
  // links A to B and C to A, asking for A gives C as a backlink and B as an out-link.
  const std::string_view match = backlinks ? "to_note_id" : "from_note_id";
  std::string columns;
  // Each column gets the "n." prefix because the statement joins two tables, and a bare name found
  // in both would be ambiguous.
  for (auto c : text::split_white_space(kNoteColumnsShort)) {
    if (!columns.empty()) columns += " ";
    columns += "n." + std::string(c);
  }
  // DISTINCT lists a note once even when several link rows join the same pair. A link whose other
  // note has no row drops out through the inner join. Archived notes are included, since
  // archived_at is not tested. Only fixed column names are joined into the text; the ids are
  // bound.
  const std::string sql = "SELECT DISTINCT " + columns + " FROM note_links l JOIN notes n ON n.id = l." +
                          std::string(join) + " WHERE n.user_id = ?1 AND n.workspace_id = ?2 AND l." +
                          std::string(match) + " = ?3 ORDER BY n.updated_at DESC";
  const detail::QueryTexts texts =
      backlinks ? detail::QueryTexts{"DB backlinks query prepare failed: ", "DB backlinks query failed: ",
                                     "DB backlinks row iteration failed: ", "DB backlink parse failed: "}
                : detail::QueryTexts{"DB out-links query prepare failed: ", "DB out-links query failed: ",
                                     "DB out-links row iteration failed: ", "DB out-link parse failed: "};
  return db::query_rows(conn, sql, texts, note_row_reader(), kLocalUser, workspace_id, note_id);
}

}  // namespace

Result<NoteRecord> note_insert(db::Connection& conn, const NoteInsertInput& input) {
  const std::int64_t now = time::now_millis();
  std::string title = text::trimmed(input.title.value_or(""));
  // A blank title falls back to the default here, whereas an edit refuses one.
  if (title.empty()) title = std::string(kDefaultNoteTitle);
  const std::string tags = detail::string_list_json(trimmed_nonempty(input.tag_ids));
  const std::string shared = detail::string_list_json(trimmed_nonempty(input.shared_with_user_ids));
  // Resolved before the statement runs, so an unknown section stops the creation with nothing
  // written.
  const auto section = TRY(resolve_note_section_id(conn, input.workspace_id, input.section_id));
  static constexpr std::string_view kCreateFailed = "DB note create failed";
  // Prepared, bound and run by hand so that a failure at any of the three stages goes through
  // db_error_code_with_context, which the plain prefix helpers used elsewhere here do not call.
  auto stmt = conn.prepare(R"sql(
INSERT INTO notes (id, user_id, workspace_id, title, body_md, is_pinned, section_id, tag_ids, shared_with_user_ids,
                   author_user_id, is_private, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?10, ?11, ?11)
)sql");
  if (!stmt) return fail(db::db_error_code_with_context(stmt.error(), kCreateFailed));
  if (auto b = stmt->bind_all(input.id, kLocalUser, input.workspace_id, title, input.body_md.value_or(""), section,
                              tags, shared, input.author_user_id, input.is_private ? 1 : 0, now);
      !b) {
    return fail(db::db_error_code_with_context(b.error(), kCreateFailed));
  }
  if (auto r = stmt->run(); !r) return fail(db::db_error_code_with_context(r.error(), kCreateFailed));
  NoteRecord note = TRY(note_get_by_id(conn, input.id));
  // The row is already in when this runs. If extraction fails the error is returned, and the
  // caller's transaction decides whether the row stays.
  TRY_VOID(extract_note_links(conn, note));
  return note;
}

Result<NoteRecord> note_update_on(db::Connection& conn, const NoteUpdateInput& input, std::string_view caller_id) {
  // Supplies the value for each member the input leaves out, as well as the old body for the
  // comparison below.
  const NoteRecord stored = TRY(note_get_by_id(conn, input.note_id));
  std::string author = text::trimmed(stored.author_user_id);
  // A note without an author takes the caller as its author. The value is written by the update
  // below even when the edit has nothing to do with privacy.
  if (author.empty()) author = std::string(caller_id);
  // The test is whether is_private was sent, not whether it differs. With author "u1" and caller
  // "u2", sending the value already stored is refused too.
  if (input.is_private && author != caller_id) return fail(std::string(kNotePrivacyAuthorOnly));
  std::string title = stored.title;
  if (input.title) {
    title = text::trimmed(*input.title);
    if (title.empty()) return fail(std::string(kNoteTitleEmpty));
  }
  // A reference to one of two strings that both outlive the statement, so a long body is not
  // copied.
  const std::string& body = input.body_md ? *input.body_md : stored.body_md;
  // A list that is sent replaces the stored one whole, so an empty list clears it. Nothing is
  // merged.
  const std::string tags = detail::string_list_json(input.tag_ids.value_or(stored.tag_ids));
  const std::string shared = detail::string_list_json(input.shared_with_user_ids.value_or(stored.shared_with_user_ids));
  // The stored record was read with the full column list, so its section is
  // the row's own.
  std::optional<std::string> section = stored.section_id;
  // An absent section_id keeps the stored section; a blank one resolves to none and takes the note
  // out of its section. The check uses the note's own workspace, not the active one.
  if (input.section_id) section = TRY(resolve_note_section_id(conn, stored.workspace_id, input.section_id));
  const bool body_changed = body != stored.body_md;
  TRY(db::run_write(conn, R"sql(
UPDATE notes SET title = ?1, body_md = ?2, tag_ids = ?3, shared_with_user_ids = ?4, author_user_id = ?5,
                 is_private = ?6, section_id = ?7, updated_at = ?8
WHERE user_id = ?9 AND id = ?10
)sql",
                    db::prefixed{"DB note update failed: "}, title, body, tags, shared, author,
                    input.is_private.value_or(stored.is_private) ? 1 : 0, section, time::now_millis(), kLocalUser,
                    input.note_id));
  NoteRecord note = TRY(note_get_by_id(conn, input.note_id));
  // Extraction gets the re-read note, which holds the new body. Edits to the title, tags or
  // privacy leave the stored links alone.
  if (body_changed) TRY_VOID(extract_note_links(conn, note));
  return note;
}

Status note_set_archived_on(db::Connection& conn, std::string_view note_id, bool archived) {
  const std::int64_t now = time::now_millis();
  // The new time goes into updated_at in both cases. Archiving uses the same value for
  // archived_at, so the two are equal right after it.
  const auto changed =
      archived ? TRY(db::run_write(conn,
                                   "UPDATE notes SET archived_at = ?1, updated_at = ?1 WHERE user_id = ?2 AND id = ?3",
                                   db::prefixed{"DB note archive failed: "}, now, kLocalUser, note_id))
               : TRY(db::run_write(conn,
                                   "UPDATE notes SET archived_at = NULL, updated_at = ?1 WHERE user_id = ?2 AND id = ?3",
                                   db::prefixed{"DB note restore failed: "}, now, kLocalUser, note_id));
  // SQLite counts rows matched, even when the values stay the same. Archiving an archived note
  // therefore succeeds and renews its time, and zero means there is no such row.
  if (changed == 0) return fail(std::string(kNoteNotFound));
  return {};
}

Result<NoteRecord> note_set_pinned_on(db::Connection& conn, std::string_view note_id, bool pinned) {
  const std::string workspace = TRY(db::active_workspace_id(conn));
  // Unlike archiving, this is limited to the active workspace. The count is not tested, so a note
  // elsewhere is left unchanged and the read below settles the result.
  TRY(db::run_write(conn,
                    "UPDATE notes SET is_pinned = ?1, updated_at = ?2 WHERE user_id = ?3 AND workspace_id = ?4 AND id = ?5",
                    db::prefixed{"DB note pin update failed: "}, pinned ? 1 : 0, time::now_millis(), kLocalUser,
                    workspace, note_id));
  return note_get_by_id(conn, note_id);
}

Status note_delete_rows(db::Connection& conn, std::string_view note_id) {
  // Rows that refer to the note go first and the note itself last, so no step leaves a reference
  // to a note already deleted.
  TRY(db::run_write(conn, "DELETE FROM task_note_links WHERE user_id = ?1 AND note_id = ?2",
                    db::prefixed{"DB note delete task link cleanup failed: "}, kLocalUser, note_id));
  TRY(db::run_write(conn, "DELETE FROM extracted_tasks WHERE user_id = ?1 AND note_id = ?2",
                    db::prefixed{"DB note delete extracted cleanup failed: "}, kLocalUser, note_id));
  // Both directions are cleared, so other notes no longer list this one as a backlink or an
  // out-link.
  TRY(db::run_write(conn, "DELETE FROM note_links WHERE from_note_id = ?1 OR to_note_id = ?1",
                    db::prefixed{"DB note delete wiki link cleanup failed: "}, note_id));
  const auto removed = TRY(db::run_write(conn, "DELETE FROM notes WHERE user_id = ?1 AND id = ?2",
                                         db::prefixed{"DB note delete failed: "}, kLocalUser, note_id));
  // By this point the three cleanups have already run, so the caller has to roll back if they
  // should not outlast this failure.
  if (removed == 0) return fail(std::string(kNoteNotFound));
  return {};
}

Result<std::vector<NoteRecord>> note_backlinks(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view note_id) {
  return linked_notes(conn, workspace_id, note_id, true);
}

Result<std::vector<NoteRecord>> note_out_links(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view note_id) {
  return linked_notes(conn, workspace_id, note_id, false);
}

}  // namespace tovemar::notes
