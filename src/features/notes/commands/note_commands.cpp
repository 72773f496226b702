// The note commands: guard, entity checks, then the store operation.
#include "features/notes/commands/note_commands.h"

#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/statements.h"
#include "features/notes/store/daily_notes.h"
#include "features/notes/store/note_sql.h"
#include "features/tasks/task_queries.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::notes {

namespace {

namespace wa = workspace_access;
using detail::kLocalUser;

// Passes no value for the optional second argument; callers afterwards take the workspace from
// guard.workspace_id() and run their SQL through guard.connection(), so the guard has to stay in
// scope until the last statement of a command is done.
Result<wa::NativeWorkspaceGuard> open_guard(DbState& db) { return wa::open_workspace_connection(db, std::nullopt); }

// Borrows the guard and uses its connection, lifecycle and workspace id, so the check runs on the
// same connection as the caller's later statements. It yields only a status; a command that needs
// the row still has to load it.
Status require_note(wa::NativeWorkspaceGuard& guard, std::string_view note_id) {
  return wa::require_entity_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                         wa::kNoteWorkspaceQuery, note_id);
}

Status require_task(wa::NativeWorkspaceGuard& guard, std::string_view task_id) {
  return wa::require_entity_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                         wa::kTaskWorkspaceQuery, task_id);
}

// Hands back a guard only once the note check has passed; on failure the local guard is destroyed
// and the caller gets the error. The check runs outside any transaction opened here, so a command
// that needs check and write as one unit calls require_note inside in_transaction instead, as
// note_delete_permanent does.
Result<wa::NativeWorkspaceGuard> open_for_note(DbState& db, std::string_view note_id) {
  auto guard = TRY(open_guard(db));
  TRY_VOID(require_note(guard, note_id));
  return guard;
}

// The task counterpart of open_for_note. It checks the task alone; a command that also takes a
// note id must call require_note itself, as task_link_note does.
Result<wa::NativeWorkspaceGuard> open_for_task(DbState& db, std::string_view task_id) {
  auto guard = TRY(open_guard(db));
  TRY_VOID(require_task(guard, task_id));
  return guard;
}

// Runs `body` between BEGIN IMMEDIATE and COMMIT; a failure inside rolls
// back while the connection is still in the transaction. A failed COMMIT is
// returned as it is: closing the connection ends the transaction.
template <class T, class Body>
Result<T> in_transaction(db::Connection& conn, std::string_view begin_context, std::string_view commit_context,
                         Body body) {
  // IMMEDIATE takes SQLite's write lock at the start, so what `body` checks cannot be changed by
  // another writer before COMMIT. If the lock can't be had, `body` never runs.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return detail::db_fail(begin_context, begun.error());
  auto result = body();
  if (!result) {
    // Some SQLite errors end the transaction by themselves, so a rollback must not be assumed to
    // be still possible here. The error from `body` is what the caller receives.
    db::rollback_if_open(conn);
    return result;
  }
  if (auto committed = conn.exec("COMMIT"); !committed) return detail::db_fail(commit_context, committed.error());
  return result;
}

// Marks a task as just changed: both timestamps get the same `now`, since ?1 is bound once and
// used twice, and stuck_at is cleared. Callers pass the `now` of their own write where they have
// one, so the link row and the task carry equal times. What run_write yields is dropped; only a
// failure is passed on.
Status touch_task(db::Connection& conn, std::string_view task_id, std::int64_t now, std::string_view context) {
  TRY(db::run_write(conn, "UPDATE tasks SET updated_at = ?1, last_touched_at = ?1, stuck_at = NULL "
                          "WHERE user_id = ?2 AND id = ?3",
                    db::prefixed{context}, now, kLocalUser, task_id));
  return {};
}

// Creates a note only if the session and workspace are still those the caller expected. `input` is
// taken by value because its workspace, author and id are filled in here, overwriting whatever was
// there. The scope is checked before the transaction and the active workspace again inside it;
// either mismatch gives kNoteScopeChanged.
Result<NoteRecord> create_scoped(Runtime& runtime, DbState& db, wa::NativeWorkspaceGuard& guard,
                                 const NoteCreateExpectedScope& expected, NoteInsertInput input) {
  auto& conn = guard.connection();
  // Lock order: the lifecycle lock (held by the guard), then the auth commit
  // guard, held from the scope check until after COMMIT or ROLLBACK so that
  // no sign-in or sign-out falls in between.
  auto auth = runtime.auth_commit_guard.lock();
  // Failing to get the lock is reported just like a changed scope, because without it the scope
  // check below could not be relied on up to the commit.
  if (!auth) return fail(std::string(kNoteScopeChanged));
  if (!wa::scope_holds(runtime, db, guard.lifecycle(), expected.scope)) return fail(std::string(kNoteScopeChanged));
  // Read after the scope check and under the auth lock, so the author is the user of the session
  // that was just checked. Moving it above the lock would let a sign-in slip between the two.
  input.author_user_id = session::current_user_id(db);
  // The same sequence as in_transaction, except that begin and commit failures are built with
  // db_error_code_with_context rather than detail::db_fail.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
    return fail(db::db_error_code_with_context(begun.error(), "DB note create transaction failed"));
  }
  // A lambda, so that each TRY or fail inside leaves only the lambda and still reaches the
  // rollback below. Returning straight from the function would skip it.
  auto run = [&]() -> Result<NoteRecord> {
    const std::string workspace = TRY(db::active_workspace_id(conn));
    // For example, if the caller expected workspace "a" but "b" is active by now, this fails, the
    // transaction is rolled back and no note is inserted.
    if (workspace != expected.workspace_id) return fail(std::string(kNoteScopeChanged));
    TRY(wa::require_workspace_access(conn, guard.lifecycle(), workspace));
    input.workspace_id = workspace;
    input.id = ids::generate_entity_id("note");
    return note_insert(conn, input);
  };
  auto created = run();
  if (!created) {
    db::rollback_if_open(conn);
    return created;
  }
  if (auto committed = conn.exec("COMMIT"); !committed) {
    return fail(db::db_error_code_with_context(committed.error(), "DB note create commit failed"));
  }
  return created;
}

}  // namespace

Result<NoteRecord> note_get(Runtime&, DbState& db, const std::string& note_id) {
  auto guard = TRY(open_for_note(db, note_id));
  return note_get_by_id(guard.connection(), note_id);
}

// Sets just the query and archive filters and leaves the rest of NoteListFilters at its defaults;
// notes_list takes the whole filter set and runs the same search.
Result<std::vector<NoteRecord>> note_list(Runtime&, DbState& db, const OptText& query,
                                          const std::optional<bool>& include_archived) {
  auto guard = TRY(open_guard(db));
  NoteListFilters filters;
  filters.query = query;
  filters.include_archived = include_archived;
  return notes_search(guard.connection(), guard.workspace_id(), filters);
}

// Absent filters mean a default-constructed NoteListFilters, not an error.
Result<std::vector<NoteRecord>> notes_list(Runtime&, DbState& db, const std::optional<NoteListFilters>& filters) {
  auto guard = TRY(open_guard(db));
  return notes_search(guard.connection(), guard.workspace_id(), filters.value_or(NoteListFilters{}));
}

Result<NoteRecord> note_create(Runtime& runtime, DbState& db, const OptText& title, const OptText& body_md,
                               const OptList& tag_ids, const OptList& shared_with_user_ids,
                               const std::optional<bool>& is_private, const OptText& section_id,
                               const std::optional<NoteCreateExpectedScope>& expected_scope) {
  auto guard = TRY(open_guard(db));
  NoteInsertInput input;
  input.title = title;
  input.body_md = body_md;
  input.tag_ids = tag_ids;
  input.shared_with_user_ids = shared_with_user_ids;
  // A caller that doesn't say gets a note that is not private.
  input.is_private = is_private.value_or(false);
  input.section_id = section_id;
  // With an expected scope, create_scoped fills in workspace, author and id under its lock and
  // transaction. Without one, the lines below fill in the same three fields, with no scope
  // comparison and no auth lock.
  if (expected_scope) return create_scoped(runtime, db, guard, *expected_scope, std::move(input));
  auto& conn = guard.connection();
  input.workspace_id = TRY(db::active_workspace_id(conn));
  input.author_user_id = session::current_user_id(db);
  input.id = ids::generate_entity_id("note");
  return note_insert(conn, input);
}

Result<NoteRecord> note_update(Runtime&, DbState& db, const std::string& note_id, const OptText& title,
                               const OptText& body_md, const OptList& tag_ids, const OptList& shared_with_user_ids,
                               const std::optional<bool>& is_private, const OptText& section_id) {
  const NoteUpdateInput input{note_id, title, body_md, tag_ids, shared_with_user_ids, is_private, section_id};
  // Tested before the guard is opened, so an empty update gives kNoteUpdateNothing even when the
  // note id doesn't exist.
  if (input.empty()) return fail(std::string(kNoteUpdateNothing));
  auto guard = TRY(open_for_note(db, note_id));
  return note_update_on(guard.connection(), input, session::current_user_id(db));
}

Result<NoteRecord> note_set_pinned(Runtime&, DbState& db, const std::string& id, bool pinned) {
  auto guard = TRY(open_for_note(db, id));
  return note_set_pinned_on(guard.connection(), id, pinned);
}

Result<OkResult> note_archive(Runtime&, DbState& db, const std::string& note_id) {
  auto guard = TRY(open_for_note(db, note_id));
  TRY_VOID(note_set_archived_on(guard.connection(), note_id, true));
  return OkResult{};
}

Result<OkResult> note_restore(Runtime&, DbState& db, const std::string& note_id) {
  auto guard = TRY(open_for_note(db, note_id));
  TRY_VOID(note_set_archived_on(guard.connection(), note_id, false));
  return OkResult{};
}

// Opens the plain guard rather than open_for_note, because the note check belongs inside the
// transaction, where no other writer can remove or move the note between the check and the delete.
Result<OkResult> note_delete_permanent(Runtime&, DbState& db, const std::string& note_id) {
  auto guard = TRY(open_guard(db));
  auto& conn = guard.connection();
  return in_transaction<OkResult>(
      conn, "DB note delete transaction begin failed: ", "DB note delete transaction commit failed: ",
      [&]() -> Result<OkResult> {
        // Access is required again now that the write lock is held; the guard was opened before
        // the transaction began.
        TRY(wa::require_workspace_access(conn, guard.lifecycle(), guard.workspace_id()));
        TRY_VOID(require_note(guard, note_id));
        TRY_VOID(note_delete_rows(conn, note_id));
        return OkResult{};
      });
}

// Puts the note and both link lists together from separate queries. If one fails, its error is
// returned and no partly filled detail gets out.
Result<NoteDetail> note_get_with_backlinks(Runtime&, DbState& db, const std::string& id) {
  auto guard = TRY(open_for_note(db, id));
  auto& conn = guard.connection();
  NoteDetail detail;
  detail.note = TRY(note_get_by_id(conn, id));
  detail.backlinks = TRY(note_backlinks(conn, guard.workspace_id(), detail.note.id));
  detail.out_links = TRY(note_out_links(conn, guard.workspace_id(), detail.note.id));
  return detail;
}

// The store function receives a connection, not the guard or session, so workspace and author are
// resolved here first. If the active workspace can't be read, the call ends before the store
// function runs. An absent date is passed on unchanged.
Result<NoteRecord> daily_note_get_or_create(Runtime&, DbState& db, const OptText& date) {
  auto guard = TRY(open_guard(db));
  const std::string author = session::current_user_id(db);
  const std::string workspace = TRY(db::active_workspace_id(guard.connection()));
  return daily_note_get_or_create_on(guard.connection(), workspace, author, date);
}

// Takes no date, so the choice of day is left to daily_note_append_on.
Result<NoteRecord> daily_note_append(Runtime&, DbState& db, const std::string& text) {
  auto guard = TRY(open_guard(db));
  const std::string author = session::current_user_id(db);
  const std::string workspace = TRY(db::active_workspace_id(guard.connection()));
  return daily_note_append_on(guard.connection(), workspace, author, text);
}

Result<std::vector<NoteSectionRecord>> note_sections_list(Runtime&, DbState& db) {
  // The guard is released before the answer is sent, whatever the query gave.
  auto guard = TRY(open_guard(db));
  return list_note_sections(guard.connection(), guard.workspace_id());
}

Result<NoteSectionRecord> note_section_create(Runtime&, DbState& db, const std::string& name) {
  auto guard = TRY(open_guard(db));
  const std::string workspace = TRY(db::active_workspace_id(guard.connection()));
  return note_section_create_on(guard.connection(), workspace, name);
}

Result<NoteSectionRecord> note_section_update(Runtime&, DbState& db, const std::string& section_id,
                                              const std::string& name) {
  auto guard = TRY(open_guard(db));
  auto& conn = guard.connection();
  // Membership is checked before the record is loaded, so the rename below gets a section that
  // passed the workspace check.
  TRY_VOID(wa::require_note_section_in_workspace(conn, guard.lifecycle(), guard.workspace_id(), section_id));
  const NoteSectionRecord section = TRY(note_section_get_by_id(conn, section_id));
  return note_section_rename_on(conn, section, name);
}

// Keeps the section row but marks it deleted, and detaches its notes instead of deleting them.
// Both writes share one transaction, so a failure in the second also undoes the first and no
// deleted section is left with its notes half detached.
Result<OkResult> note_section_delete(Runtime&, DbState& db, const std::string& section_id) {
  auto guard = TRY(open_guard(db));
  auto& conn = guard.connection();
  // The lookup is limited to the active workspace, so another workspace's
  // section reads as "Section not found." before any access check.
  const NoteSectionRecord section = TRY(note_section_get_by_id(conn, section_id));
  // One time for all rows: the section's deleted_at and updated_at and the updated_at of each
  // detached note come out equal.
  const std::int64_t now = time::now_millis();
  return in_transaction<OkResult>(
      conn, "DB note section delete transaction failed: ", "DB note section delete commit failed: ",
      [&]() -> Result<OkResult> {
        TRY(wa::require_workspace_access(conn, guard.lifecycle(), guard.workspace_id()));
        // Repeated under the write lock, since the section was looked up before the transaction
        // and may have changed since.
        TRY_VOID(wa::require_note_section_in_workspace(conn, guard.lifecycle(), guard.workspace_id(), section_id));
        TRY(db::run_write(conn, "UPDATE note_sections SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2",
                          db::prefixed{"DB note section tombstone failed: "}, now, section_id));
        // If three notes sit in the section, all three end with a NULL section_id and a new
        // updated_at; notes in other sections are not matched and keep their times.
        TRY(db::run_write(conn,
                          "UPDATE notes SET section_id = NULL, updated_at = ?1 "
                          "WHERE user_id = ?2 AND workspace_id = ?3 AND section_id = ?4",
                          db::prefixed{"DB note section detach failed: "}, now, kLocalUser, section.workspace_id,
                          section_id));
        return OkResult{};
      });
}

// Keeps links one to one: a task has at most one note and a note at most one task. With t1 linked
// to n1, linking t1 to n2 replaces n1, linking t2 to n1 fails with kNoteLinkedElsewhere, and
// linking t1 to n1 again succeeds and just refreshes the times.
Result<TaskNoteLink> task_link_note(Runtime&, DbState& db, const std::string& task_id, const std::string& note_id) {
  auto guard = TRY(open_for_task(db, task_id));
  TRY_VOID(require_note(guard, note_id));
  auto& conn = guard.connection();
  // Both records are loaded only so that a failing lookup stops the command; the values are
  // dropped.
  TRY(tasks::task_get_by_id(conn, task_id));
  TRY(note_get_by_id(conn, note_id));
  const auto current = TRY(db::query_optional(
      conn, "SELECT task_id FROM task_note_links WHERE user_id = ?1 AND note_id = ?2 LIMIT 1",
      detail::QueryTexts{"DB task-note check prepare failed: ", "DB task-note check failed: ",
                         "DB task-note check failed: ", "DB task-note check failed: "},
      db::first_text, kLocalUser, note_id));
  // No link at all, or a link to this same task, goes on to the upsert.
  if (current && *current != task_id) return fail(std::string(kNoteLinkedElsewhere));
  const std::int64_t now = time::now_millis();
  // ?4 fills both times of a new row; on conflict created_at is left alone, so it keeps the time
  // of the task's first link. The conflict clause covers only (user_id, task_id), so a violation
  // of any other constraint comes out of run() as an error and is handled there.
  auto stmt = conn.prepare(R"sql(
INSERT INTO task_note_links (user_id, task_id, note_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)
ON CONFLICT(user_id, task_id) DO UPDATE SET note_id = excluded.note_id, updated_at = excluded.updated_at
)sql");
  if (!stmt) return detail::db_fail("DB task-note link failed: ", stmt.error());
  if (auto b = stmt->bind_all(kLocalUser, task_id, note_id, now); !b) {
    return detail::db_fail("DB task-note link failed: ", b.error());
  }
  if (auto r = stmt->run(); !r) {
    // The note became linked to another task after the check.
    if (detail::is_constraint_error(r.error())) return fail(std::string(kNoteLinkedElsewhere));
    return detail::db_fail("DB task-note link failed: ", r.error());
  }
  TRY_VOID(touch_task(conn, task_id, now, "DB task touch on note link failed: "));
  return TaskNoteLink{task_id, note_id};
}

// Deletes by task alone, so the caller needn't know which note was linked. A DELETE that matches
// no row is no error in SQLite, and no check for that is made here; the task is touched either
// way. The note's own row is not changed.
Status task_unlink_note(Runtime&, DbState& db, const std::string& task_id) {
  auto guard = TRY(open_for_task(db, task_id));
  auto& conn = guard.connection();
  const std::int64_t now = time::now_millis();
  TRY(db::run_write(conn, "DELETE FROM task_note_links WHERE user_id = ?1 AND task_id = ?2",
                    db::prefixed{"DB task-note unlink failed: "}, kLocalUser, task_id));
  return touch_task(conn, task_id, now, "DB task touch on unlink failed: ");
}

// An empty optional means there is no link, or that the linked task lies outside the guard's
// workspace, since the join filters on t.workspace_id. A failed query is an error instead.
Result<std::optional<tasks::TaskRecord>> note_get_linked_task(Runtime&, DbState& db, const std::string& note_id) {
  auto guard = TRY(open_for_note(db, note_id));
  static constexpr std::string_view kFailed = "DB note linked task lookup failed: ";
  return db::query_optional(
      guard.connection(),
      "SELECT t.* FROM task_note_links AS l JOIN tasks AS t ON t.id = l.task_id "
      "WHERE l.user_id = ?1 AND t.workspace_id = ?2 AND l.note_id = ?3 LIMIT 1",
      detail::QueryTexts{"DB note linked task lookup prepare failed: ", kFailed, kFailed, kFailed},
      [](const db::Statement& s) { return tasks::task_record_from_row(s); }, kLocalUser, guard.workspace_id(),
      note_id);
}

Result<std::optional<NoteRecord>> task_get_linked_note(Runtime&, DbState& db, const std::string& task_id) {
  auto guard = TRY(open_for_task(db, task_id));
  std::string columns;
  // Puts the alias before each column, as names such as user_id exist in both joined tables and
  // would be ambiguous bare. Commas stay attached to the word before them, so "id, title" becomes
  // "n.id, n.title". This needs whitespace after each comma and no expression with spaces in the
  // list. The column order is kept.
  for (auto c : text::split_white_space(kNoteColumnsShort)) {
    if (!columns.empty()) columns += " ";
    columns += "n." + std::string(c);
  }
  static constexpr std::string_view kFailed = "DB task linked note lookup failed: ";
  return db::query_optional(
      guard.connection(),
      "SELECT " + columns +
          " FROM task_note_links AS l JOIN notes AS n ON n.id = l.note_id"
          " WHERE l.user_id = ?1 AND n.workspace_id = ?2 AND l.task_id = ?3 LIMIT 1",
      detail::QueryTexts{"DB task linked note lookup prepare failed: ", kFailed, kFailed, kFailed}, note_row_reader(),
      kLocalUser,
      guard.workspace_id(), task_id);
}

// Opens no guard: the caller supplies the connection and workspace. A task that is missing,
// deleted, in another workspace or of another item_type gives false; only a failed query gives an
// error.
Result<bool> task_note_link_task_visible(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view task_id) {
  static constexpr std::string_view kFailed = "DB task-note link task visibility query failed: ";
  const auto hit = TRY(db::query_optional(
      conn,
      "SELECT 1 FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3 AND item_type = 'task' "
      "AND deleted_at IS NULL LIMIT 1",
      db::prefixed{kFailed}, db::first_i64, kLocalUser,
      workspace_id, task_id));
  // The selected 1 carries no meaning; what counts is whether a row came back.
  return hit.has_value();
}

// Works like the task check above, but without a type condition: a note row that is not deleted
// and belongs to the given workspace is enough.
Result<bool> task_note_link_note_visible(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view note_id) {
  static constexpr std::string_view kFailed = "DB task-note link note visibility query failed: ";
  const auto hit = TRY(db::query_optional(
      conn, "SELECT 1 FROM notes WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL LIMIT 1",
      db::prefixed{kFailed}, db::first_i64, kLocalUser,
      workspace_id, note_id));
  return hit.has_value();
}

}  // namespace tovemar::notes
