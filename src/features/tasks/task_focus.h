// The personal top three: which store holds the ranks (the task column, or
// the per-user table that is synchronised), laying personal ranks over task
// records, the two reads of the ranks, and setting or clearing one rank.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/tasks/task_record.h"
#include "util/result.h"

namespace tovemar::tasks {

inline constexpr std::string_view kFocusRankInvalid = "Focus rank must be 1, 2, 3, or null.";
inline constexpr std::string_view kTop3InactiveItem = "tasks.top3.inactiveItem";
inline constexpr std::string_view kTop3Full = "tasks.top3.full";
inline constexpr std::string_view kTop3RankConflict = "tasks.top3.rankConflict";

// True when synchronisation is on and the active workspace is set and not
// exactly "default"; runs the one-time legacy back-fill on the way. Decided
// by the settings alone, never by the workspace a caller works on.
Result<bool> personal_focus_enabled(db::Connection& conn);

// In personal mode, every record's rank becomes the user's rank from the
// table (none for done, archived or deleted tasks); otherwise untouched.
Status overlay_personal_focus_ranks(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                    std::vector<TaskRecord>& records);

// Ranked open tasks of the workspace.
Result<std::int64_t> personal_top3_count(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view user_id);
Result<std::vector<TaskRecord>> focus_tasks_list(db::Connection& conn, std::string_view workspace_id,
                                                 std::string_view user_id);

// The focus command after its access and rank checks, on its own
// connection: sets rank 1..3 or clears (none) in the store the settings
// choose, and answers the task as the lists would show it.
Result<TaskRecord> task_set_focus_on(db::Connection& conn, std::string_view task_id,
                                     std::optional<std::int64_t> rank, std::string_view user_id);

// Deletes the user's rank row of a task that is being completed or archived,
// and queues its removal when a row went. Runs inside the caller's
// transaction; `cleanup_context` names the failed delete.
Status remove_personal_focus_row(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                 std::string_view task_id, std::string_view device_id, std::int64_t now_ms,
                                 std::string_view cleanup_context);

}  // namespace tovemar::tasks
