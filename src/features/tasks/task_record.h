// The task as every task command answers it, its enumerations, and the
// reader that turns a result row of `tasks` into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json/traits.h"

namespace tovemar::tasks {

// Every task row carries this owner value; accounts are told apart by file.
inline constexpr std::string_view kLocalOwner = "local";

enum class WorkItemType : std::uint8_t { Todo, Task, Epic };
TOVEMAR_ENUM(WorkItemType, {WorkItemType::Todo, "todo"}, {WorkItemType::Task, "task"},
             {WorkItemType::Epic, "epic"})

enum class WorkItemVisibility : std::uint8_t { Private, Shared };
TOVEMAR_ENUM(WorkItemVisibility, {WorkItemVisibility::Private, "private"},
             {WorkItemVisibility::Shared, "shared"})

enum class TaskPriority : std::uint8_t { Low, Medium, High };
TOVEMAR_ENUM(TaskPriority, {TaskPriority::Low, "low"}, {TaskPriority::Medium, "medium"},
             {TaskPriority::High, "high"})

// "onhold" is read as on_hold; writing always gives "on_hold" (the first
// text of a value wins), and a refused word lists all seven texts.
enum class TaskStatus : std::uint8_t { New, Ongoing, Waiting, Blocked, Done, OnHold };
TOVEMAR_ENUM(TaskStatus, {TaskStatus::New, "new"}, {TaskStatus::Ongoing, "ongoing"},
             {TaskStatus::Waiting, "waiting"}, {TaskStatus::Blocked, "blocked"}, {TaskStatus::Done, "done"},
             {TaskStatus::OnHold, "on_hold"}, {TaskStatus::OnHold, "onhold"})

enum class RecurrenceRule : std::uint8_t { Daily, Weekly, Monthly, Weekdays };
TOVEMAR_ENUM(RecurrenceRule, {RecurrenceRule::Daily, "daily"}, {RecurrenceRule::Weekly, "weekly"},
             {RecurrenceRule::Monthly, "monthly"}, {RecurrenceRule::Weekdays, "weekdays"})

enum class TaskSnoozeMode : std::uint8_t { Tomorrow, NextWeek };
TOVEMAR_ENUM(TaskSnoozeMode, {TaskSnoozeMode::Tomorrow, "tomorrow"}, {TaskSnoozeMode::NextWeek, "next_week"})

enum class MissedResolutionAction : std::uint8_t { DoNow, SkipOccurrence, SnoozeNextOccurrence };
TOVEMAR_ENUM(MissedResolutionAction, {MissedResolutionAction::DoNow, "do_now"},
             {MissedResolutionAction::SkipOccurrence, "skip_occurrence"},
             {MissedResolutionAction::SnoozeNextOccurrence, "snooze_next_occurrence"})

enum class ExtractDueMode : std::uint8_t { None, Today, Tomorrow };
TOVEMAR_ENUM(ExtractDueMode, {ExtractDueMode::None, "none"}, {ExtractDueMode::Today, "today"},
             {ExtractDueMode::Tomorrow, "tomorrow"})

struct TaskRecord {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> work_item_key;
  WorkItemType item_type = WorkItemType::Task;
  WorkItemVisibility visibility = WorkItemVisibility::Shared;
  std::string author_user_id;
  std::string body_md;
  std::optional<std::string> start_date;
  std::optional<std::string> epic_id;
  std::string title;
  std::optional<std::string> due_date;
  bool is_done = false;
  bool in_inbox = false;
  std::optional<std::int64_t> focus_rank;
  TaskPriority priority = TaskPriority::Medium;
  TaskStatus status = TaskStatus::New;
  bool is_recurring = false;
  std::optional<std::string> recur_rule;
  std::int64_t recur_interval = 1;
  std::optional<std::string> recur_weekdays;
  std::optional<std::string> recur_anchor_date;
  std::optional<std::string> recur_parent_id;
  std::optional<std::string> recur_instance_key;
  std::vector<std::string> tag_ids;
  std::optional<std::string> assignee_user_id;
  std::int64_t last_touched_at = 0;
  std::optional<std::int64_t> stuck_at;
  std::optional<std::int64_t> archived_at;
  std::optional<std::int64_t> stuck_days;
  std::optional<std::int64_t> stale_days;
  bool is_missed = false;
  std::optional<std::string> missed_marked_on;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  std::vector<std::string> mention_user_ids;
  std::int64_t version = 0;
  std::optional<std::int64_t> deleted_at;
  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};
TOVEMAR_RECORD(TaskRecord, field("id", &TaskRecord::id), field("workspaceId", &TaskRecord::workspace_id),
               field("workItemKey", &TaskRecord::work_item_key), field("itemType", &TaskRecord::item_type),
               field("visibility", &TaskRecord::visibility), field("authorUserId", &TaskRecord::author_user_id),
               field("bodyMd", &TaskRecord::body_md), field("startDate", &TaskRecord::start_date),
               field("epicId", &TaskRecord::epic_id), field("title", &TaskRecord::title),
               field("dueDate", &TaskRecord::due_date), field("isDone", &TaskRecord::is_done),
               field("inInbox", &TaskRecord::in_inbox), field("focusRank", &TaskRecord::focus_rank),
               field("priority", &TaskRecord::priority), field("status", &TaskRecord::status),
               field("isRecurring", &TaskRecord::is_recurring), field("recurRule", &TaskRecord::recur_rule),
               field("recurInterval", &TaskRecord::recur_interval),
               field("recurWeekdays", &TaskRecord::recur_weekdays),
               field("recurAnchorDate", &TaskRecord::recur_anchor_date),
               field("recurParentId", &TaskRecord::recur_parent_id),
               field("recurInstanceKey", &TaskRecord::recur_instance_key), field("tagIds", &TaskRecord::tag_ids),
               field("assigneeUserId", &TaskRecord::assignee_user_id),
               field("lastTouchedAt", &TaskRecord::last_touched_at), field("stuckAt", &TaskRecord::stuck_at),
               field("archivedAt", &TaskRecord::archived_at), field("stuckDays", &TaskRecord::stuck_days),
               field("staleDays", &TaskRecord::stale_days), field("isMissed", &TaskRecord::is_missed),
               field("missedMarkedOn", &TaskRecord::missed_marked_on), field("createdAt", &TaskRecord::created_at),
               field("updatedAt", &TaskRecord::updated_at), field("completedAt", &TaskRecord::completed_at),
               field("mentionUserIds", &TaskRecord::mention_user_ids), field("version", &TaskRecord::version),
               field("deletedAt", &TaskRecord::deleted_at))

// Where each column of `tasks` sits in one statement's result, looked up by
// name once per statement so that a list of thousands of rows does not
// search the column names for every value. Statements select `*` (or `t.*`);
// a column the statement lacks has position -1 and reads as a failure.
class TaskColumns {
 public:
  explicit TaskColumns(const db::Statement& stmt);
  int operator[](std::size_t column) const { return positions_[column]; }

 private:
  std::vector<int> positions_;
};

// Reads the current row. Texts with a fallback (type, visibility, body,
// author, the assignee and mention lists) and lenient optionals (workspace,
// key, start date, Epic link, versions, deletion) never fail; any other
// column that is missing, NULL where required or of another storage class
// fails the row with the wrapper's error.
db::DbResult<TaskRecord> task_record_from_row(const db::Statement& row, const TaskColumns& columns);
// The same with the positions looked up for this one row.
db::DbResult<TaskRecord> task_record_from_row(const db::Statement& row);

// Fills stuckDays and staleDays of every record (overwriting them). The
// threshold is clamped to 1..365 days; `today` is a local "%Y-%m-%d" text and
// `now_ms` the wall clock.
void annotate_stuck_and_stale_days(std::vector<TaskRecord>& records, std::int64_t threshold_days,
                                   std::string_view today, std::int64_t now_ms);

}  // namespace tovemar::tasks
