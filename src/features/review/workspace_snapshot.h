// The review screen of one workspace: the snapshot command, and the list
// of its done tasks and epics. Both run under the workspace guard of the
// named workspace (a blank id is "default"), whatever workspace is active.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/review/snapshot_records.h"
#include "util/result.h"

namespace tovemar::review {

// Only reads, apart from the default reminder rows the settings loader
// inserts. Planning failures are printed to standard error and leave their
// parts empty; every other failure ends the command.
Result<ReviewWorkspaceSnapshot> review_get_workspace_snapshot(
    db::DatabaseState& state, state::AppRuntimeState& runtime, const std::optional<std::string>& workspace_id,
    const std::optional<ReviewWorkspaceSnapshotOptions>& options);

// The done tasks and epics the user may see, in the task query's order.
Result<std::vector<ReviewDoneItemRef>> review_get_workspace_done_item_refs(db::DatabaseState& state,
                                                                          state::AppRuntimeState& runtime,
                                                                          const std::string& workspace_id);

}  // namespace tovemar::review
