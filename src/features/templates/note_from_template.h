// A new note made from a stored template (by id) or a built-in note
// template (by key), optionally filed in a section of the active workspace.
#pragma once

#include <optional>
#include <string>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/notes/store/note_record.h"
#include "features/templates/template_render.h"
#include "util/result.h"

namespace tovemar::templates {

inline constexpr std::string_view kTemplateArchived = "Template is archived and cannot create notes.";

// A non-blank template id (trimmed) wins over the key and must name a
// template of the guard's workspace (system templates, stored without one,
// fail: "workspace_access_denied"); an archived template is refused. The
// note is an ordinary one (no kind, no date), written with one statement;
// its links are extracted from the body. Nothing is queued for sync.
Result<notes::NoteRecord> note_create_from_template(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                                    const std::optional<std::string>& template_id,
                                                    const std::optional<NoteTemplateKey>& template_key,
                                                    const std::optional<std::string>& title,
                                                    const std::optional<std::string>& section_id);

}  // namespace tovemar::templates
