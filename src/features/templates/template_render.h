// Turning templates into the title, body and tags of a new note: a stored
// template by substituting its placeholders, or a built-in note template
// chosen by key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/templates/template_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::templates {

inline constexpr std::string_view kProvideTemplate = "Provide templateId or templateKey.";

enum class NoteTemplateKey : std::uint8_t { Blank, Daily, Meeting };
TOVEMAR_ENUM(NoteTemplateKey, {NoteTemplateKey::Blank, "blank"}, {NoteTemplateKey::Daily, "daily"},
             {NoteTemplateKey::Meeting, "meeting"})

struct RenderedTemplate {
  std::string title;
  std::string body_md;
  std::vector<std::string> tag_ids;
  friend bool operator==(const RenderedTemplate&, const RenderedTemplate&) = default;
};
TOVEMAR_RECORD(RenderedTemplate, field("title", &RenderedTemplate::title),
               field("bodyMd", &RenderedTemplate::body_md), field("tagIds", &RenderedTemplate::tag_ids))
TOVEMAR_RECORD_DECLARE(RenderedTemplate)

// Three passes, each replacing every occurrence exactly: "{{date}}" by
// `today`, then "{{title}}" by `title`, then the literal "YYYY-MM-DD" by
// `today`. So a title holding "{{date}}" stays literal while one holding
// "YYYY-MM-DD" gets the date.
std::string substitute_template_placeholders(std::string_view text, std::string_view today, std::string_view title);

// The title value is the given title trimmed, or the template's name when
// it is absent or blank; tags are the template's auto tags unchanged.
RenderedTemplate render_stored_template(const TemplateRecord& tmpl, const std::optional<std::string>& title);

// The built-in templates for today's local date. `title` is read only by
// the meeting key, for the heading of its body ("Meeting" when absent or
// blank), and never searched for placeholders.
RenderedTemplate note_template_get(NoteTemplateKey key, const std::optional<std::string>& title);

// Checks `expected_workspace_id` byte for byte against the guard's workspace
// before anything else ("workspace_access_denied"); a non-blank template id
// (trimmed) wins over the key; neither: "Provide templateId or templateKey.".
Result<RenderedTemplate> template_render(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                         const std::optional<std::string>& template_id,
                                         const std::optional<NoteTemplateKey>& template_key,
                                         const std::optional<std::string>& title,
                                         const std::string& expected_workspace_id);

}  // namespace tovemar::templates
