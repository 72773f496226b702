// The user's templates: lookup by id, the list, and creating, editing,
// archiving ("delete") and restoring custom templates. System templates
// are shared by every workspace and refuse those changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "features/templates/template_record.h"
#include "util/result.h"

namespace tovemar::templates {

inline constexpr std::string_view kTemplateNotFound = "Template not found";
inline constexpr std::string_view kTemplateNameRequired = "Template name is required";
inline constexpr std::string_view kTitleFormatRequired = "titleFormat is required";
inline constexpr std::string_view kSystemCannotBeEdited = "System templates cannot be edited.";
inline constexpr std::string_view kSystemCannotBeDeleted = "System templates cannot be deleted.";
inline constexpr std::string_view kSystemCannotBeRestored = "System templates cannot be restored.";

// "A template named "<name>" already exists. Rename before restoring.", the
// answer to any constraint violation of a create, edit or restore.
std::string template_name_conflict(std::string_view name);

// One visible template by id (used as given): not tombstoned, and either a
// system template stored without a workspace, in the active one or in
// "default", or any template of the active workspace. Archived ones are
// found. "Template not found", "DB template lookup prepare failed: ",
// "DB template lookup failed: ".
Result<TemplateRecord> template_get_by_id(db::Connection& conn, std::string_view id);

// Trimmed, blanks dropped, ASCII letters lower-cased, repeats dropped,
// first-seen order kept; absent gives [].
std::vector<std::string> normalize_template_auto_tags(const std::optional<std::vector<std::string>>& tags);

Result<std::vector<TemplateRecord>> template_list(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                                  const std::optional<bool>& include_archived);
Result<TemplateRecord> template_create(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                       const TemplateCreateInput& input);
Result<TemplateRecord> template_update(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                       const std::string& template_id, const TemplateUpdateInput& patch);
Result<TemplateRecord> template_delete(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                       const std::string& template_id);
Result<TemplateRecord> template_restore(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                        const std::string& template_id);

}  // namespace tovemar::templates
