// Entries of the note commands: notes, their links and linked tasks, daily
// notes, sections and the task-note links. Each binds the runtime and
// database states, then its payload keys in order, and calls the operation
// of the same name.
#include "features/notes/commands/note_commands.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

// Fills the dispatcher with the note commands by pairing a command name with a function and a list
// of binders. The binders are positional: the two state binders come first and the payload binders
// follow in the parameter order of the function. Nothing but registration happens here; the
// operations do their work when a command is dispatched later.
void register_note_entries(Dispatcher& d) {
  using namespace tovemar::notes;
  using Rt = State<state::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  using OptText = Arg<std::optional<std::string>>;
  using OptList = Arg<std::optional<std::vector<std::string>>>;
  using OptBool = Arg<std::optional<bool>>;
  const Rt rt("runtime");
  const Db db("dbState");

  d.sync("note_get", note_get, rt, db, Arg<std::string>("noteId"));
  d.sync("note_list", note_list, rt, db, OptText("query"), OptBool("includeArchived"));
  d.sync("notes_list", notes_list, rt, db, Arg<std::optional<NoteListFilters>>("filters"));
  // Title, bodyMd and sectionId share one binder type, as do tagIds and sharedWithUserIds.
  // Swapping two of the same type would still compile but hand the values to the wrong parameters,
  // so this order must stay in step with the signature.
  d.sync("note_create", note_create, rt, db, OptText("title"), OptText("bodyMd"), OptList("tagIds"),
         OptList("sharedWithUserIds"), OptBool("isPrivate"), OptText("sectionId"),
         Arg<std::optional<NoteCreateExpectedScope>>("expectedScope"));
  d.sync("note_update", note_update, rt, db, Arg<std::string>("noteId"), OptText("title"), OptText("bodyMd"),
         OptList("tagIds"), OptList("sharedWithUserIds"), OptBool("isPrivate"), OptText("sectionId"));
  // The note's id travels under `id` here and in note_get_with_backlinks, but under `noteId` in
  // the other commands that take one, so callers cannot use the two spellings interchangeably.
  d.sync("note_set_pinned", note_set_pinned, rt, db, Arg<std::string>("id"), Arg<bool>("pinned"));

  d.sync("note_get_with_backlinks", note_get_with_backlinks, rt, db, Arg<std::string>("id"));
  d.sync("note_get_linked_task", note_get_linked_task, rt, db, Arg<std::string>("noteId"));

  d.sync("note_archive", note_archive, rt, db, Arg<std::string>("noteId"));
  d.sync("note_restore", note_restore, rt, db, Arg<std::string>("noteId"));
  d.sync("note_delete_permanent", note_delete_permanent, rt, db, Arg<std::string>("noteId"));

  d.sync("daily_note_get_or_create", daily_note_get_or_create, rt, db, OptText("date"));
  d.sync("daily_note_append", daily_note_append, rt, db, Arg<std::string>("text"));

  d.sync("note_sections_list", note_sections_list, rt, db);
  d.sync("note_section_create", note_section_create, rt, db, Arg<std::string>("name"));
  d.sync("note_section_update", note_section_update, rt, db, Arg<std::string>("sectionId"), Arg<std::string>("name"));
  d.sync("note_section_delete", note_section_delete, rt, db, Arg<std::string>("sectionId"));

  // Both ids are plain strings, so only the binder order tells them apart: the task comes first.
  // Unlinking binds the task alone.
  d.sync("task_link_note", task_link_note, rt, db, Arg<std::string>("taskId"), Arg<std::string>("noteId"));
  d.sync("task_unlink_note", task_unlink_note, rt, db, Arg<std::string>("taskId"));
  d.sync("task_get_linked_note", task_get_linked_note, rt, db, Arg<std::string>("taskId"));
}

}  // namespace tovemar::ipc
