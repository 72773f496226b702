// The weekly review of the active workspace: stale tasks, tasks without a
// date, tasks due in the coming week, the week's notes and the time of the
// last completed weekly review. Both commands open the active database
// directly and check no workspace access.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/database_state.h"
#include "features/notes/store/note_record.h"
#include "features/tasks/task_record.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::review {

struct WeeklyReviewContext {
  std::vector<tasks::TaskRecord> stale_tasks;
  std::vector<tasks::TaskRecord> no_date_tasks;
  std::vector<tasks::TaskRecord> due_next7_tasks;
  std::vector<notes::NoteRecord> notes_this_week;
  std::optional<std::int64_t> last_weekly_review_at;
};
TOVEMAR_RECORD(WeeklyReviewContext, field("staleTasks", &WeeklyReviewContext::stale_tasks),
               field("noDateTasks", &WeeklyReviewContext::no_date_tasks),
               field("dueNext7Tasks", &WeeklyReviewContext::due_next7_tasks),
               field("notesThisWeek", &WeeklyReviewContext::notes_this_week),
               field("lastWeeklyReviewAt", &WeeklyReviewContext::last_weekly_review_at))
TOVEMAR_RECORD_DECLARE(WeeklyReviewContext)

inline constexpr std::string_view kLastWeeklyReviewKey = "last_weekly_review_at";

// An optional sign and digits only, fitting 64 bits; anything else none.
std::optional<std::int64_t> parse_last_weekly_review_at(std::string_view text);

Result<WeeklyReviewContext> weekly_review_get_context(db::DatabaseState& state);
Result<OkResult> weekly_review_mark_done(db::DatabaseState& state);

}  // namespace tovemar::review
