// Placeholder substitution, the built-in note templates and template_render.
#include "features/templates/template_render.h"

#include "features/templates/templates.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::templates {

// Produces the title, body and tags of a note without writing anything. A stored template gets its
// texts run through the placeholder passes, while a built-in one is assembled directly in code and
// never goes through them. template_render is the command on top: it checks the workspace, then
// picks one of the two paths. Both paths read the local date when called, so the result depends on
// the day.
TOVEMAR_RECORD_DEFINE(RenderedTemplate)

namespace {

namespace wa = workspace_access;

// Copies the text between hits and the replacement into a new string, so inserted text is not
// searched again in the same pass. In "{{date}} {{date}}" the hits are at 0 and 9, and the single
// space between them is copied over. `from` must not be empty: an empty one would match without
// moving `at` forward.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  // Every hit moves `at` past a non-empty `from`, so 0 here means there was no match and the text
  // can stay as it is.
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

// Matching is by exact bytes, so "{{ date }}" or "{{Date}}" stays in the text.
std::string substitute_template_placeholders(std::string_view text, std::string_view today, std::string_view title) {
  std::string out(text);
  replace_all(out, "{{date}}", today);
  replace_all(out, "{{title}}", title);
  replace_all(out, "YYYY-MM-DD", today);
  return out;
}

RenderedTemplate render_stored_template(const TemplateRecord& tmpl, const std::optional<std::string>& title) {
  // Read once, so that title and body carry the same date even when midnight passes in between.
  const std::string today = time::local_today();
  const std::string value = text::normalize_optional_text(title).value_or(tmpl.name);
  return RenderedTemplate{substitute_template_placeholders(tmpl.title_format, today, value),
                          substitute_template_placeholders(tmpl.body_md, today, value), tmpl.auto_tags};
}

RenderedTemplate note_template_get(NoteTemplateKey key, const std::optional<std::string>& title) {
  const std::string today = time::local_today();
  switch (key) {
    // Leaves the switch for the shared return at the end, which also answers a value outside the
    // enumerators.
    case NoteTemplateKey::Blank: break;
    case NoteTemplateKey::Daily:
      return RenderedTemplate{"Daily - " + today,
                              "# Daily - " + today + "\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n", {"daily"}};
    case NoteTemplateKey::Meeting: {
      const std::string meeting = text::normalize_optional_text(title).value_or("Meeting");
      // With the title "Budget" the body heading ends in " - Budget", but the note's own title
      // stays "Meeting - " and the date.
      return RenderedTemplate{"Meeting - " + today,
                              "# Meeting - " + today + " - " + meeting +
                                  "\n\n## Agenda\n-\n\n## Notes\n-\n\n## Action items\n- [ ]\n",
                              {"meeting"}};
    }
  }
  return RenderedTemplate{"New note", "", {}};
}

Result<RenderedTemplate> template_render(state::AppRuntimeState&, db::DatabaseState& db,
                                         const std::optional<std::string>& template_id,
                                         const std::optional<NoteTemplateKey>& template_key,
                                         const std::optional<std::string>& title,
                                         const std::string& expected_workspace_id) {
  auto guard = TRY(wa::open_workspace_connection(db, std::nullopt));
  // An empty expected id gets no exception: it fails unless the guard's id is empty too.
  if (guard.workspace_id() != expected_workspace_id) return fail(std::string(wa::kWorkspaceAccessDenied));
  if (const auto id = text::normalize_optional_text(template_id)) {
    // A system template (stored without a workspace) fails this check:
    // system templates are rendered by key.
    TRY_VOID(wa::require_entity_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                             wa::kTemplateWorkspaceQuery, *id));
    // An archived template still renders here; the refusal is made in note_create_from_template.
    return render_stored_template(TRY(template_get_by_id(guard.connection(), *id)), title);
  }
  if (template_key) return note_template_get(*template_key, title);
  return fail(std::string(kProvideTemplate));
}

}  // namespace tovemar::templates
