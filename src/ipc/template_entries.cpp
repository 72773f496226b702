// Entries of the template commands (the built-in note templates, rendering,
// notes made from templates, the user's templates) and of the workspace
// archive marker. Each binds the runtime and database states, then its
// payload keys in order; only note_template_get binds no state, so it
// answers without a database.
#include "features/templates/archive_marker.h"
#include "features/templates/note_from_template.h"
#include "features/templates/template_render.h"
#include "features/templates/templates.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_template_entries(Dispatcher& d) {
  using namespace tovemar::templates;
  using Rt = State<state::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  const Rt rt("runtime");
  const Db db("dbState");

  d.sync("note_template_get", note_template_get, Arg<NoteTemplateKey>("templateKey"),
         Arg<std::optional<std::string>>("title"));
  d.sync("template_render", template_render, rt, db, Arg<std::optional<std::string>>("templateId"),
         Arg<std::optional<NoteTemplateKey>>("templateKey"), Arg<std::optional<std::string>>("title"),
         Arg<std::string>("expectedWorkspaceId"));
  d.sync("note_create_from_template", note_create_from_template, rt, db,
         Arg<std::optional<std::string>>("templateId"), Arg<std::optional<NoteTemplateKey>>("templateKey"),
         Arg<std::optional<std::string>>("title"), Arg<std::optional<std::string>>("sectionId"));

  d.sync("template_list", template_list, rt, db, Arg<std::optional<bool>>("includeArchived"));
  d.sync("template_create", template_create, rt, db, Arg<TemplateCreateInput>("input"));
  d.sync("template_update", template_update, rt, db, Arg<std::string>("templateId"),
         Arg<TemplateUpdateInput>("patch"));
  d.sync("template_delete", template_delete, rt, db, Arg<std::string>("templateId"));
  d.sync("template_restore", template_restore, rt, db, Arg<std::string>("templateId"));

  d.sync("workspace_archive_state_get", workspace_archive_state_get, rt, db);
  d.sync("workspace_archive_state_set", workspace_archive_state_set, rt, db, Arg<std::string>("archivedAt"),
         Arg<std::optional<std::string>>("archivedByUserId"));
  d.sync("workspace_archive_state_clear", workspace_archive_state_clear, rt, db);
}

}  // namespace tovemar::ipc
