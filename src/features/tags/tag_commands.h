// The tag command of the interface: tag references to display names.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::tags {

struct LocalTagNamesInput {
  std::vector<std::string> tag_ids;
};
TOVEMAR_RECORD(LocalTagNamesInput, field("tagIds", &LocalTagNamesInput::tag_ids))
TOVEMAR_RECORD_DECLARE(LocalTagNamesInput)

// Each trimmed, non-blank reference once: a UUID-shaped one maps to the name
// of the live tag of the active workspace with exactly that id (or to itself
// when there is none), any other text to itself without a query.
// "DB tag lookup by id failed: <message>"; the guard's errors unchanged.
Result<std::map<std::string, std::string>> local_tag_names_resolve(state::AppRuntimeState& runtime,
                                                                   db::DatabaseState& db,
                                                                   const LocalTagNamesInput& input);

}  // namespace tovemar::tags
