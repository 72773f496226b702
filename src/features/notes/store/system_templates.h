// The three system templates (Blank, Daily, Meeting) that every database
// holds, shared by all workspaces.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::notes {

inline constexpr std::string_view kSystemTemplateBlankId = "template-system-blank";
inline constexpr std::string_view kSystemTemplateDailyId = "template-system-daily";
inline constexpr std::string_view kSystemTemplateMeetingId = "template-system-meeting";

// Inserts the system templates that are missing; an existing row (or one that
// a live template of the same name blocks) is left as it is. Failure: "DB
// system template seed failed: " and the database's text.
Status system_templates_seed(db::Connection& conn);

// Puts the system templates back into their canonical state (no workspace,
// not archived, not deleted, nothing queued for the backend), then seeds.
// Their texts are not touched. Idempotent.
Status system_templates_normalize(db::Connection& conn);

}  // namespace tovemar::notes
