// The daily review of the active workspace: what is due today, the Top 3,
// the inbox, pinned notes and today's daily note, and whether the "not yet
// reviewed today" banner shows; and the record of opening the review. Also
// the open-task rules the weekly review and the daily start prompt share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "features/notes/store/note_record.h"
#include "features/tasks/task_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::review {

struct ReviewContextOptions {
  std::optional<bool> mark_opened;
};
TOVEMAR_RECORD(ReviewContextOptions, field("markOpened", &ReviewContextOptions::mark_opened))
TOVEMAR_RECORD_DECLARE(ReviewContextOptions)

struct ReviewContext {
  std::string today;
  std::int64_t due_overdue_count = 0;
  std::vector<tasks::TaskRecord> due_overdue_tasks;
  std::vector<tasks::TaskRecord> focus_tasks;
  std::int64_t inbox_count = 0;
  std::vector<notes::NoteRecord> pinned_notes;
  std::optional<notes::NoteRecord> daily_note;
  bool show_banner = false;
};
TOVEMAR_RECORD(ReviewContext, field("today", &ReviewContext::today),
               field("dueOverdueCount", &ReviewContext::due_overdue_count),
               field("dueOverdueTasks", &ReviewContext::due_overdue_tasks),
               field("focusTasks", &ReviewContext::focus_tasks), field("inboxCount", &ReviewContext::inbox_count),
               field("pinnedNotes", &ReviewContext::pinned_notes), field("dailyNote", &ReviewContext::daily_note),
               field("showBanner", &ReviewContext::show_banner))
TOVEMAR_RECORD_DECLARE(ReviewContext)

// Under the workspace guard of the active workspace; with markOpened true
// the opening is recorded before anything is read.
Result<ReviewContext> review_get_context(db::DatabaseState& state, state::AppRuntimeState& runtime,
                                         const std::optional<ReviewContextOptions>& options);
// Records today's opening under the same guard.
Status review_mark_opened(state::AppRuntimeState& runtime, db::DatabaseState& state);

// Open, unarchived inbox tasks of the workspace. "DB inbox count query failed: ..."
Result<std::int64_t> count_inbox_tasks(db::Connection& conn, std::string_view workspace_id);

// Stuck days for open tasks due today or earlier that were untouched for
// at least the threshold (held to 1..365); null otherwise.
void apply_stuck_days(std::vector<tasks::TaskRecord>& records, std::int64_t threshold_days, std::string_view today,
                      std::int64_t now_ms);
// Stale days for open, unarchived tasks untouched for at least the
// threshold, whatever their due date; null otherwise.
void apply_stale_days(std::vector<tasks::TaskRecord>& records, std::int64_t threshold_days, std::int64_t now_ms);

// Outside the inbox, due on or before today, and not blocked unless blocked
// tasks count; in input order.
std::vector<tasks::TaskRecord> select_due_overdue_tasks(const std::vector<tasks::TaskRecord>& records,
                                                        std::string_view today, bool include_blocked);
// Stable sorts: the open-task order (no date first, then due date, priority,
// creation), and the Top 3 rank (none counting as 99).
void sort_open_tasks(std::vector<tasks::TaskRecord>& records);
void sort_focus_tasks(std::vector<tasks::TaskRecord>& records);

// The three most recently updated pinned, unarchived notes.
Result<std::vector<notes::NoteRecord>> load_pinned_notes(db::Connection& conn, std::string_view workspace_id);

}  // namespace tovemar::review
