// Repeating tasks: the next date of a series, the weekday lists, the
// creation of the next occurrence, the repeat settings of one task, and the
// settling of a missed occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/tasks/task_inputs.h"
#include "features/tasks/task_record.h"
#include "util/result.h"
#include "util/time.h"

namespace tovemar::tasks {

inline constexpr std::string_view kRecurrenceTasksOnly = "Repeat settings are only available for Tasks.";
inline constexpr std::string_view kRecurrenceRuleRequired = "Recurrence rule is required when repeat is enabled";
inline constexpr std::string_view kRecurrenceIntervalTooSmall = "Recurrence interval must be at least 1";
inline constexpr std::string_view kRecurrenceWeekdayRequired = "Select at least one weekday for weekly recurrence";
inline constexpr std::string_view kRecurringInvalidRule = "Recurring task has an invalid rule";
// The interval has no upper bound, so a series can run off the calendar.
inline constexpr std::string_view kRecurringDateOutOfRange = "Recurring task next date is out of range";
inline constexpr std::string_view kTaskNotRecurring = "Task is not recurring.";

// Weekday numbers (Monday 0) of a stored list, in written order; pieces that
// are not three-letter codes are skipped.
std::vector<int> parse_weekday_list(std::string_view text);
// "MON,WED,FRI" form: codes sorted from Monday, without repeats; none when
// no entry is a code.
std::optional<std::string> normalize_weekday_list(const std::vector<std::string>& entries);

// The next due date of a series, or none when it would fall outside the
// years 1 to 9999. The interval is at least 1.
std::optional<time::CivilDate> next_occurrence_date(RecurrenceRule rule, std::int64_t interval,
                                                    const std::optional<std::string>& weekdays,
                                                    const time::CivilDate& base, const time::CivilDate& anchor);

// The next occurrence of a recurring task as worked out before anything is
// written; none for a task that does not repeat. Fails with the invalid rule
// or the out-of-range text.
struct NextOccurrence {
  RecurrenceRule rule = RecurrenceRule::Daily;
  std::int64_t interval = 1;
  std::string date;
  std::string anchor;
};
Result<std::optional<NextOccurrence>> plan_next_occurrence(const TaskRecord& task);

// Inserts a planned occurrence once per series and date and queues its
// creation, on the caller's connection and inside its transaction.
Status insert_next_occurrence(db::Connection& conn, const TaskRecord& task, const NextOccurrence& next,
                              std::string_view author_user_id);

// For a task just completed inside the caller's transaction: its next
// occurrence, inserted and queued in that transaction. A series that cannot
// go on (an unreadable rule, a next date off the calendar) does not undo the
// completion: the reason comes back, for the caller to answer after its
// commit.
Result<std::optional<std::string>> continue_series(db::Connection& conn, const TaskRecord& done,
                                                   std::string_view author_user_id);

// For a recurring task, inserts the next occurrence once per series and
// date and queues its creation; nothing for one that does not repeat.
Status spawn_next_occurrence(db::Connection& conn, const TaskRecord& task, std::string_view author_user_id);

// The repeat settings of one task (after the access check).
Result<TaskRecord> task_set_recurrence_on(db::Connection& conn, std::string_view task_id,
                                          const TaskRecurrencePatch& patch);

// Settles an occurrence of a repeating task (after the access check).
Result<TaskRecord> task_resolve_missed_on(db::Connection& conn, std::string_view task_id,
                                          MissedResolutionAction action, std::string_view user_id);

}  // namespace tovemar::tasks
