// The note commands of the interface. Each opens the workspace-scoped
// connection of the active workspace (holding the database-file lifecycle
// lock until it returns), proves that a named note, task or section belongs
// to that workspace, and runs the store operation on the guard's
// connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/notes/store/note_record.h"
#include "features/notes/store/note_search.h"
#include "features/notes/store/note_sections.h"
#include "features/notes/store/note_writes.h"
#include "features/tasks/task_record.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::notes {

inline constexpr std::string_view kNoteScopeChanged = "note_scope_changed";
inline constexpr std::string_view kNoteLinkedElsewhere = "This note is already linked to another task";

// The scope a creation must still hold: captured by the interface before,
// with the workspace it was shown.
struct NoteCreateExpectedScope {
  state::NativeWorkspaceScopeToken scope;
  std::string workspace_id;
};
TOVEMAR_RECORD(NoteCreateExpectedScope, field("scope", &NoteCreateExpectedScope::scope),
               field("workspaceId", &NoteCreateExpectedScope::workspace_id))

struct TaskNoteLink {
  std::string task_id;
  std::string note_id;
};
TOVEMAR_RECORD(TaskNoteLink, field("taskId", &TaskNoteLink::task_id), field("noteId", &TaskNoteLink::note_id))

using Runtime = state::AppRuntimeState;
using DbState = db::DatabaseState;
using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;

Result<NoteRecord> note_get(Runtime& runtime, DbState& db, const std::string& note_id);
Result<std::vector<NoteRecord>> note_list(Runtime& runtime, DbState& db, const OptText& query,
                                          const std::optional<bool>& include_archived);
Result<std::vector<NoteRecord>> notes_list(Runtime& runtime, DbState& db,
                                           const std::optional<NoteListFilters>& filters);

// Without a scope: a plain insert into the active workspace. With one: the
// scope, the auth session generation and the active workspace are checked
// inside one BEGIN IMMEDIATE transaction under the auth commit guard, and a
// mismatch answers "note_scope_changed" with nothing written.
Result<NoteRecord> note_create(Runtime& runtime, DbState& db, const OptText& title, const OptText& body_md,
                               const OptList& tag_ids, const OptList& shared_with_user_ids,
                               const std::optional<bool>& is_private, const OptText& section_id,
                               const std::optional<NoteCreateExpectedScope>& expected_scope);
Result<NoteRecord> note_update(Runtime& runtime, DbState& db, const std::string& note_id, const OptText& title,
                               const OptText& body_md, const OptList& tag_ids, const OptList& shared_with_user_ids,
                               const std::optional<bool>& is_private, const OptText& section_id);

Result<NoteRecord> note_set_pinned(Runtime& runtime, DbState& db, const std::string& id, bool pinned);
Result<OkResult> note_archive(Runtime& runtime, DbState& db, const std::string& note_id);
Result<OkResult> note_restore(Runtime& runtime, DbState& db, const std::string& note_id);
// The note, its task link, its extracted-task mappings and every note link
// from or to it, in one transaction.
Result<OkResult> note_delete_permanent(Runtime& runtime, DbState& db, const std::string& note_id);

Result<NoteDetail> note_get_with_backlinks(Runtime& runtime, DbState& db, const std::string& id);

Result<NoteRecord> daily_note_get_or_create(Runtime& runtime, DbState& db, const OptText& date);
Result<NoteRecord> daily_note_append(Runtime& runtime, DbState& db, const std::string& text);

Result<std::vector<NoteSectionRecord>> note_sections_list(Runtime& runtime, DbState& db);
Result<NoteSectionRecord> note_section_create(Runtime& runtime, DbState& db, const std::string& name);
Result<NoteSectionRecord> note_section_update(Runtime& runtime, DbState& db, const std::string& section_id,
                                              const std::string& name);
// Tombstones the section and takes its notes out of it, in one transaction.
Result<OkResult> note_section_delete(Runtime& runtime, DbState& db, const std::string& section_id);

// One note per task and one task per note. Linking replaces the task's note;
// a note linked to another task is never taken over. Both touch the task.
Result<TaskNoteLink> task_link_note(Runtime& runtime, DbState& db, const std::string& task_id,
                                    const std::string& note_id);
Status task_unlink_note(Runtime& runtime, DbState& db, const std::string& task_id);
Result<std::optional<tasks::TaskRecord>> note_get_linked_task(Runtime& runtime, DbState& db,
                                                              const std::string& note_id);
Result<std::optional<NoteRecord>> task_get_linked_note(Runtime& runtime, DbState& db, const std::string& task_id);

// The checks the synchronisation application runs before storing a pulled
// link: a live Task (not a todo or epic) and a live note of the workspace.
Result<bool> task_note_link_task_visible(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view task_id);
Result<bool> task_note_link_note_visible(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view note_id);

}  // namespace tovemar::notes
