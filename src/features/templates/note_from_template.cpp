// Note creation from a template.
#include "features/templates/note_from_template.h"

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/statements.h"
#include "features/notes/store/note_links.h"
#include "features/notes/store/note_sections.h"
#include "features/templates/templates.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::templates {

namespace wa = workspace_access;

// Makes a note in three stages: a template is chosen and rendered, the resulting title, body and
// tags go into one INSERT, and the stored note is read back so that its links can be extracted.
// The workspace check runs on the guard's connection, while the template read, section lookup,
// write and read-back share a second one. The checks for a foreign template, an archived one, no
// template at all or a section that fails to resolve come before the INSERT, so none of these
// failures leaves a note behind.
Result<notes::NoteRecord> note_create_from_template(state::AppRuntimeState&, db::DatabaseState& db,
                                                    const std::optional<std::string>& template_id,
                                                    const std::optional<NoteTemplateKey>& template_key,
                                                    const std::optional<std::string>& title,
                                                    const std::optional<std::string>& section_id) {
  // The guard's lifecycle lock covers the work on the second connection too.
  auto guard = TRY(wa::open_workspace_connection(db, std::nullopt));
  const auto id = text::normalize_optional_text(template_id);
  if (id) {
    TRY_VOID(wa::require_entity_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                             wa::kTemplateWorkspaceQuery, *id));
  }
  auto conn = TRY(db::open_active_database(db));
  const std::string author = session::current_user_id(db);
  const std::string workspace = TRY(db::active_workspace_id(conn));
  const std::int64_t now = time::now_millis();
  const std::string note_id = ids::generate_entity_id("note");
  RenderedTemplate rendered;
  if (id) {
    const TemplateRecord tmpl = TRY(template_get_by_id(conn, *id));
    // template_get_by_id leaves out deleted rows but returns archived ones, so the archive test
    // has to be made here.
    if (tmpl.archived_at) return fail(std::string(kTemplateArchived));
    rendered = render_stored_template(tmpl, title);
  } else if (template_key) {
    rendered = note_template_get(*template_key, title);
  } else {
    return fail(std::string(kProvideTemplate));
  }
  const auto section = TRY(notes::resolve_note_section_id(conn, workspace, section_id));
  // Both times bind to ?9, so a new note starts with equal creation and update times. A tag list
  // that cannot be turned into JSON is stored as "[]" and does not stop the creation.
  TRY(db::run_write(conn, R"sql(
INSERT INTO notes (id, user_id, workspace_id, title, body_md, is_pinned, section_id, tag_ids, author_user_id,
                   is_private, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, 0, ?9, ?9))sql",
                    "DB template note create failed", note_id, std::string_view("local"), workspace, rendered.title,
                    rendered.body_md, section, json::to_text(rendered.tag_ids).value_or("[]"), author, now));
  // A note written above stays when the read-back or the links fail.
  auto note = TRY(notes::note_get_by_id(conn, note_id));
  // Works on the record as stored, which is why the read-back has to come first.
  TRY_VOID(notes::extract_note_links(conn, note));
  return note;
}

}  // namespace tovemar::templates
