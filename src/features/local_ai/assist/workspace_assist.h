// The two assistance commands that read the workspace: the assistant run and
// question answering. Both read the user's tasks and notes under the
// workspace guard, let go of it while the model answers, and hand the answer
// back only when the workspace is still accessible afterwards.
#pragma once

#include <string>

#include "features/local_ai/assist/assist_records.h"
#include "util/result.h"

namespace tovemar::state {
struct AppRuntimeState;
}
namespace tovemar::db {
struct DatabaseState;
}
namespace tovemar::notes {
struct NoteRecord;
}
namespace tovemar::tasks {
struct TaskRecord;
}

namespace tovemar::local_ai {

class LocalAiRuntimeState;

Result<LocalAiAnswer> local_ai_workspace_run(db::DatabaseState& db, state::AppRuntimeState& runtime,
                                             const LocalAiRuntimeState& state, const LocalAiWorkspaceRunInput& input);
Result<LocalAiQueryAnswer> local_ai_workspace_query(db::DatabaseState& db, state::AppRuntimeState& runtime,
                                                    const LocalAiRuntimeState& state,
                                                    const LocalAiWorkspaceQueryInput& input);

LocalAiSourceRef note_source_ref(const notes::NoteRecord& note);
LocalAiSourceRef work_item_source_ref(const tasks::TaskRecord& task);
LocalAiSearchHit note_search_hit(const notes::NoteRecord& note);
LocalAiSearchHit task_search_hit(const tasks::TaskRecord& task, const std::string& workspace_id);
// A stored instant as whole-second UTC time text; before the epoch is the
// epoch, past the last four-digit year is now.
std::string hit_time_text(std::int64_t millis);

}  // namespace tovemar::local_ai
