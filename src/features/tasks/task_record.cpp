// Reading a `tasks` row into the task record, and the stuck and stale days.
#include "features/tasks/task_record.h"

#include <algorithm>
#include <array>
#include <limits>

#include "features/tasks/work_items.h"
#include "json/coerce.h"
#include "util/time.h"

namespace tovemar::tasks {

namespace {

// The one list of the columns the reader looks up, in the order it reads
// them (the first required column that fails decides the error).
enum Col : std::size_t {
  // Each enumerator is an index into both kColumnNames and the positions of TaskColumns, so a new
  // column goes before kColumnCount and its name goes at the same place in the array.
  kItemType, kVisibility, kBodyMd, kAuthorUserId, kPriority, kStatus, kTagIds, kAssigneeIds, kMentionUserIds,
  kIsDone, kInInbox, kIsRecurring, kIsMissed, kCompletedAt, kServerVersion, kVersion, kId, kWorkspaceId,
  kWorkItemKey, kStartDate, kEpicId, kTitle, kDueDate, kFocusRank, kRecurRule, kRecurInterval, kRecurWeekdays,
  kRecurAnchorDate, kRecurParentId, kRecurInstanceKey, kLastTouchedAt, kStuckAt, kArchivedAt, kMissedMarkedOn,
  kCreatedAt, kUpdatedAt, kDeletedAt, kColumnCount
};

// Paired with Col by position alone: kIsDone is 9 and "is_done" is element 9. A surplus name does
// not compile, but a forgotten one leaves an empty text at the end and shifts the names after the
// gap.
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "item_type", "visibility", "body_md", "author_user_id", "priority", "status", "tag_ids", "assignee_ids",
    "mention_user_ids", "is_done", "in_inbox", "is_recurring", "is_missed", "completed_at", "server_version",
    "version", "id", "workspace_id", "work_item_key", "start_date", "epic_id", "title", "due_date", "focus_rank",
    "recur_rule", "recur_interval", "recur_weekdays", "recur_anchor_date", "recur_parent_id",
    "recur_instance_key", "last_touched_at", "stuck_at", "archived_at", "missed_marked_on", "created_at",
    "updated_at", "deleted_at"};

// Built here because no statement call has failed; the wording is the one SQLite uses for an
// unknown column.
db::DbError no_such_column(std::string_view name) {
  return db::DbError{0, "no such column: " + std::string(name)};
}

// Required text: present, and of the text storage class.
db::DbResult<std::string> required_text(const db::Statement& row, const TaskColumns& cols, Col c) {
  const int i = cols[c];
  // Position -1 is no valid column index, so it has to be caught before the getter sees it.
  if (i < 0) return std::unexpected(no_such_column(kColumnNames[c]));
  return row.get_text(i);
}

db::DbResult<std::int64_t> required_i64(const db::Statement& row, const TaskColumns& cols, Col c) {
  const int i = cols[c];
  if (i < 0) return std::unexpected(no_such_column(kColumnNames[c]));
  return row.get_i64(i);
}

// NULL reads as none; another storage class fails.
db::DbResult<std::optional<std::string>> nullable_text(const db::Statement& row, const TaskColumns& cols, Col c) {
  const int i = cols[c];
  // Only a NULL value reads as none here; a column the statement did not select is still an error.
  if (i < 0) return std::unexpected(no_such_column(kColumnNames[c]));
  return row.get_optional_text(i);
}

db::DbResult<std::optional<std::int64_t>> nullable_i64(const db::Statement& row, const TaskColumns& cols, Col c) {
  const int i = cols[c];
  if (i < 0) return std::unexpected(no_such_column(kColumnNames[c]));
  return row.get_optional_i64(i);
}

// Any failure reads as none.
std::optional<std::string> lenient_text(const db::Statement& row, const TaskColumns& cols, Col c) {
  const int i = cols[c];
  if (i < 0) return std::nullopt;
  auto v = row.get_optional_text(i);
  // Two layers: this drops the error of a failed read, while the optional inside a good read is
  // itself none for NULL.
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::int64_t> lenient_i64(const db::Statement& row, const TaskColumns& cols, Col c) {
  const int i = cols[c];
  if (i < 0) return std::nullopt;
  auto v = row.get_optional_i64(i);
  if (!v) return std::nullopt;
  return *v;
}

// The fallback stands in for a missing column, a NULL and a failed read alike; an empty stored
// text is a value and is kept.
std::string text_or(const db::Statement& row, const TaskColumns& cols, Col c, std::string_view fallback) {
  auto v = lenient_text(row, cols, c);
  return v ? std::move(*v) : std::string(fallback);
}

// 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kDayMillis = 86'400'000;

// Stops at the ends of the 64-bit range, since signed overflow is undefined. The sign of b tells
// which end was passed: 0 minus the minimum would be too large and gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

// Walks the result columns once and notes where each known name sits. Names that stay at -1 were
// not in the statement, and columns the reader does not know are ignored.
TaskColumns::TaskColumns(const db::Statement& stmt) : positions_(kColumnCount, -1) {
  const int n = stmt.column_count();
  for (int i = 0; i < n; ++i) {
    const auto name = stmt.column_name(i);
    for (std::size_t c = 0; c < kColumnCount; ++c) {
      // The first column of a name wins, as a lookup by name would find it.
      if (positions_[c] < 0 && kColumnNames[c] == name) {
        positions_[c] = i;
        break;
      }
    }
  }
}

db::DbResult<TaskRecord> task_record_from_row(const db::Statement& row) {
  // The temporary positions live until the whole call has returned, so passing them by reference
  // holds.
  return task_record_from_row(row, TaskColumns(row));
}

// Each TRY leaves at the first column that fails, so the order of these lines decides which error
// a row with several bad columns reports. The lenient reads in between cannot end the row.
db::DbResult<TaskRecord> task_record_from_row(const db::Statement& row, const TaskColumns& cols) {
  TaskRecord r;
  r.item_type = parse_work_item_type(text_or(row, cols, kItemType, "task"));
  r.visibility = parse_work_item_visibility(text_or(row, cols, kVisibility, "shared"));
  r.body_md = text_or(row, cols, kBodyMd, "");
  r.author_user_id = text_or(row, cols, kAuthorUserId, "");
  // The column must be there and hold text, but an unknown word in it still reads as medium.
  r.priority = parse_task_priority(TRY(required_text(row, cols, kPriority)));
  // Kept as text for now: judging it needs the item type, the done flag and the completion time,
  // and the last two are read further down.
  std::string status_text = TRY(required_text(row, cols, kStatus));
  r.tag_ids = json::parse_json_string_list(TRY(required_text(row, cols, kTagIds)));
  // The column holds a JSON list, of which the record carries the first entry only.
  r.assignee_user_id = first_assignee_id(text_or(row, cols, kAssigneeIds, "[]"));
  r.mention_user_ids = json::parse_json_string_list(text_or(row, cols, kMentionUserIds, "[]"));
  // Exactly 1 is true for these flags; a stored 2 reads as false.
  r.is_done = TRY(required_i64(row, cols, kIsDone)) == 1;
  r.in_inbox = TRY(required_i64(row, cols, kInInbox)) == 1;
  r.is_recurring = TRY(required_i64(row, cols, kIsRecurring)) == 1;
  r.is_missed = TRY(required_i64(row, cols, kIsMissed)) == 1;
  r.completed_at = TRY(nullable_i64(row, cols, kCompletedAt));
  const auto server_version = lenient_i64(row, cols, kServerVersion);
  const auto version = lenient_i64(row, cols, kVersion);
  // The server version wins whenever it is present, even as 0: server 0 with version 7 gives 0,
  // server NULL with version 7 gives 7, and neither gives 0.
  r.version = server_version ? *server_version : version.value_or(0);
  r.id = TRY(required_text(row, cols, kId));
  r.workspace_id = lenient_text(row, cols, kWorkspaceId).value_or("");
  r.work_item_key = lenient_text(row, cols, kWorkItemKey);
  r.start_date = time::normalize_date_text(lenient_text(row, cols, kStartDate));
  r.epic_id = lenient_text(row, cols, kEpicId);
  r.title = TRY(required_text(row, cols, kTitle));
  // Unlike the start date above, a due date of the wrong storage class fails the row; both go
  // through the same date normalization.
  r.due_date = time::normalize_date_text(TRY(nullable_text(row, cols, kDueDate)));
  r.focus_rank = TRY(nullable_i64(row, cols, kFocusRank));
  r.recur_rule = TRY(nullable_text(row, cols, kRecurRule));
  r.recur_interval = TRY(required_i64(row, cols, kRecurInterval));
  r.recur_weekdays = TRY(nullable_text(row, cols, kRecurWeekdays));
  r.recur_anchor_date = TRY(nullable_text(row, cols, kRecurAnchorDate));
  r.recur_parent_id = TRY(nullable_text(row, cols, kRecurParentId));
  r.recur_instance_key = TRY(nullable_text(row, cols, kRecurInstanceKey));
  r.last_touched_at = TRY(required_i64(row, cols, kLastTouchedAt));
  r.stuck_at = TRY(nullable_i64(row, cols, kStuckAt));
  r.archived_at = TRY(nullable_i64(row, cols, kArchivedAt));
  r.missed_marked_on = TRY(nullable_text(row, cols, kMissedMarkedOn));
  r.created_at = TRY(required_i64(row, cols, kCreatedAt));
  r.updated_at = TRY(required_i64(row, cols, kUpdatedAt));
  r.deleted_at = lenient_i64(row, cols, kDeletedAt);
  // A refused status text still reads: the row is shown as new.
  r.status = parse_work_item_status(r.item_type, status_text, r.is_done, r.completed_at.has_value())
                 .value_or(TaskStatus::New);
  return r;
}

// Both values come from the same age since the last touch and differ only in their extra
// conditions, so one open task can receive both.
void annotate_stuck_and_stale_days(std::vector<TaskRecord>& records, std::int64_t threshold_days,
                                   std::string_view today, std::int64_t now_ms) {
  // Clamping to at least 1 keeps the threshold above zero, and at most 365 keeps the product below
  // far from overflow.
  const std::int64_t t = std::clamp<std::int64_t>(threshold_days, 1, 365);
  const std::int64_t threshold_ms = t * kDayMillis;
  for (auto& r : records) {
    // A negative touch time counts as 0, and a touch time in the future gives a negative age,
    // which never reaches the threshold.
    const std::int64_t age = saturating_sub(now_ms, std::max<std::int64_t>(r.last_touched_at, 0));
    const bool aged = age >= threshold_ms;
    // Whole days, rounded down: with a threshold of 7, a task touched 9.5 days ago gets 9, and one
    // touched 6.9 days ago is not aged and gets none.
    const std::int64_t days = std::max(t, age / kDayMillis);
    // Comparing texts gives date order because year, month and day are zero-padded and in that
    // sequence. A task due today already counts as passed.
    const bool due_passed = r.due_date && std::string_view(*r.due_date) <= today;
    // The archive time plays no part here, while the stale days below require that there is none.
    // Assigning none in the other case clears a value from an earlier run.
    r.stuck_days = (!r.is_done && due_passed && aged) ? std::optional<std::int64_t>(days) : std::nullopt;
    r.stale_days = (!r.is_done && !r.archived_at && aged) ? std::optional<std::int64_t>(days) : std::nullopt;
  }
}

}  // namespace tovemar::tasks
