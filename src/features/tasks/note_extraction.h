// Tasks made from the checklist lines of a note: the extraction that creates
// a task once per unchecked line, and the action point run that also keeps
// earlier tasks in step with their lines. Both remember which task a line
// became in `extracted_tasks`, keyed by the line's checkbox key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/notes/store/note_record.h"
#include "features/tasks/task_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::tasks {

struct ActionPointMapping {
  std::string checkbox_key;
  std::string task_id;
  friend bool operator==(const ActionPointMapping&, const ActionPointMapping&) = default;
};
TOVEMAR_RECORD(ActionPointMapping, field("checkboxKey", &ActionPointMapping::checkbox_key),
               field("taskId", &ActionPointMapping::task_id))

struct ExtractTasksResult {
  std::vector<TaskRecord> created;
  std::vector<ActionPointMapping> linked;
};
TOVEMAR_RECORD(ExtractTasksResult, field("created", &ExtractTasksResult::created),
               field("linked", &ExtractTasksResult::linked))

struct ActionPointsSyncResult {
  std::int64_t created_count = 0;
  std::int64_t updated_count = 0;
  std::vector<std::string> created_task_ids;
};
TOVEMAR_RECORD(ActionPointsSyncResult, field("createdCount", &ActionPointsSyncResult::created_count),
               field("updatedCount", &ActionPointsSyncResult::updated_count),
               field("createdTaskIds", &ActionPointsSyncResult::created_task_ids))

// For each unchecked line without a mapping: one transaction creating the
// task, its mapping and its outbox row (a mapping made meanwhile by another
// writer wins and is linked instead). Runs in
// `workspace_id`, the guard's workspace, on the guard's connection.
Result<ExtractTasksResult> note_extract_tasks_on(db::Connection& conn, std::string_view workspace_id,
                                                 const notes::NoteRecord& note, ExtractDueMode due_mode,
                                                 std::string_view user_id);

// One transaction over all eligible lines (the tag guard checked for every
// rewrite before any write), the created tasks queued inside it.
Result<ActionPointsSyncResult> note_action_points_sync_on(db::Connection& conn, const notes::NoteRecord& note,
                                                          bool include_checked, std::string_view user_id);

}  // namespace tovemar::tasks
