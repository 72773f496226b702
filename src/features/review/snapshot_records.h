// The workspace review snapshot: its options, the record it answers with
// and the nested records inside, written in their declared order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "features/notifications/local_notifications.h"
#include "features/tasks/task_record.h"
#include "json/traits.h"

namespace tovemar::review {

// Taken as sent: no trimming, no date or token check.
struct ReviewWorkspaceMilestoneSeed {
  // snapshot_milestones fills a stored seed by position and all four members are strings, so
  // swapping two of them would still compile and put, say, the name under "id".
  std::string id;
  std::string name;
  std::string milestone_date;
  std::string color_token;
  friend bool operator==(const ReviewWorkspaceMilestoneSeed&, const ReviewWorkspaceMilestoneSeed&) = default;
};
// The quoted names are the outside spelling. Renaming a member leaves them alone, while changing a
// quoted name changes what callers have to send.
TOVEMAR_RECORD(ReviewWorkspaceMilestoneSeed, field("id", &ReviewWorkspaceMilestoneSeed::id),
               field("name", &ReviewWorkspaceMilestoneSeed::name),
               field("milestoneDate", &ReviewWorkspaceMilestoneSeed::milestone_date),
               field("colorToken", &ReviewWorkspaceMilestoneSeed::color_token))
TOVEMAR_RECORD_DECLARE(ReviewWorkspaceMilestoneSeed)

struct ReviewWorkspaceSnapshotOptions {
  // Absent: 30 days; a given value is held to 7..90 when the window is made.
  std::optional<std::int64_t> time_range_days;
  // Present, also empty: these stand in for the stored milestones.
  std::optional<std::vector<ReviewWorkspaceMilestoneSeed>> milestone_overrides;
};
// Each option may be missing on its own. An override list sent empty gives a milestone count of 0,
// whereas a missing one makes the snapshot read the stored milestones.
TOVEMAR_RECORD(ReviewWorkspaceSnapshotOptions,
               field("timeRangeDays", &ReviewWorkspaceSnapshotOptions::time_range_days),
               field("milestoneOverrides", &ReviewWorkspaceSnapshotOptions::milestone_overrides))
TOVEMAR_RECORD_DECLARE(ReviewWorkspaceSnapshotOptions)

struct ReviewTimelineItem {
  // A whole record held by value, so the item stays usable after the task list it was built from
  // is gone.
  tasks::TaskRecord task;
  std::string start_date;
  std::string end_date;
  friend bool operator==(const ReviewTimelineItem&, const ReviewTimelineItem&) = default;
};
TOVEMAR_RECORD(ReviewTimelineItem, field("task", &ReviewTimelineItem::task),
               field("startDate", &ReviewTimelineItem::start_date), field("endDate", &ReviewTimelineItem::end_date))

struct ReviewBreakdownEntry {
  // Carries the id alone, with no display name. One entry type serves the assignee, created-by and
  // done-by breakdowns.
  std::string user_id;
  std::int64_t count = 0;
  friend bool operator==(const ReviewBreakdownEntry&, const ReviewBreakdownEntry&) = default;
};
TOVEMAR_RECORD(ReviewBreakdownEntry, field("userId", &ReviewBreakdownEntry::user_id),
               field("count", &ReviewBreakdownEntry::count))

struct ReviewCompletionBucket {
  std::string key;
  std::string label;
  // Created and completed are kept apart instead of as a difference: 5 created and 5 completed
  // would otherwise look like a bucket in which nothing happened.
  std::int64_t created_count = 0;
  std::int64_t completed_count = 0;
  friend bool operator==(const ReviewCompletionBucket&, const ReviewCompletionBucket&) = default;
};
TOVEMAR_RECORD(ReviewCompletionBucket, field("key", &ReviewCompletionBucket::key),
               field("label", &ReviewCompletionBucket::label),
               field("createdCount", &ReviewCompletionBucket::created_count),
               field("completedCount", &ReviewCompletionBucket::completed_count))

struct ReviewMilestoneReadiness {
  // The first four members repeat those of the seed, so a reader can match an entry to its
  // milestone by id.
  std::string id;
  std::string name;
  std::string milestone_date;
  std::string color_token;
  std::string state;  // "past", "today" or "upcoming"
  // Both counts travel with the rate, since a rate alone cannot tell 1 of 2 from 50 of 100.
  std::int64_t total_expected_count = 0;
  std::int64_t done_by_milestone_count = 0;
  double readiness_rate = 0;
  // The defaulted comparison tests readiness_rate exactly, so two entries whose rates differ only
  // by rounding are unequal.
  friend bool operator==(const ReviewMilestoneReadiness&, const ReviewMilestoneReadiness&) = default;
};
TOVEMAR_RECORD(ReviewMilestoneReadiness, field("id", &ReviewMilestoneReadiness::id),
               field("name", &ReviewMilestoneReadiness::name),
               field("milestoneDate", &ReviewMilestoneReadiness::milestone_date),
               field("colorToken", &ReviewMilestoneReadiness::color_token),
               field("state", &ReviewMilestoneReadiness::state),
               field("totalExpectedCount", &ReviewMilestoneReadiness::total_expected_count),
               field("doneByMilestoneCount", &ReviewMilestoneReadiness::done_by_milestone_count),
               field("readinessRate", &ReviewMilestoneReadiness::readiness_rate))

struct ReviewResourceSummary {
  // The snapshot command fills this record by position, so the order people, machines, places,
  // departments, over-allocated rows has to stay. All five share one type, so a swap would compile
  // and show only as wrong numbers.
  std::int64_t people_count = 0;
  std::int64_t machines_count = 0;
  std::int64_t places_count = 0;
  std::int64_t departments_count = 0;
  std::int64_t over_allocated_row_count = 0;
  friend bool operator==(const ReviewResourceSummary&, const ReviewResourceSummary&) = default;
};
TOVEMAR_RECORD(ReviewResourceSummary, field("peopleCount", &ReviewResourceSummary::people_count),
               field("machinesCount", &ReviewResourceSummary::machines_count),
               field("placesCount", &ReviewResourceSummary::places_count),
               field("departmentsCount", &ReviewResourceSummary::departments_count),
               field("overAllocatedRowCount", &ReviewResourceSummary::over_allocated_row_count))

struct ReviewWorkspaceSnapshot {
  // The id after resolving, so a request with a blank or absent id is answered with "default"
  // here.
  std::string workspace_id;
  // Comes from its own query, count_due_overdue_tasks, and not from adding the next two counts, so
  // do not rely on it being their sum.
  std::int64_t due_overdue_count = 0;
  // The integer counts that the command does not assign itself are left to count_work, which
  // receives this record by reference. The zero defaults give it a defined start.
  std::int64_t overdue_count = 0;
  std::int64_t due_soon_count = 0;
  // A preview: take the total from active_epic_count, not from the length of this list.
  std::vector<tasks::TaskRecord> active_epics_preview;
  std::int64_t active_epic_count = 0;
  // Member order is not part of the contract.
  std::map<std::string, std::int64_t> active_epic_child_counts;
  // Built together with the epic members by one call that is given open tasks only, so done tasks
  // do not reach it.
  std::vector<ReviewTimelineItem> timeline_preview_items;
  std::int64_t assigned_to_me_count = 0;
  std::int64_t assigned_by_me_count = 0;
  std::int64_t assigned_to_others_count = 0;
  std::int64_t unassigned_task_count = 0;
  // The assignee split is built from open tasks and takes no day window. The created-by split
  // takes open and done tasks, the done-by split done tasks alone, and both are given the window.
  std::vector<ReviewBreakdownEntry> assignee_breakdown;
  std::vector<ReviewBreakdownEntry> created_by_breakdown;
  std::vector<ReviewBreakdownEntry> done_by_breakdown;
  std::int64_t personal_overdue_count = 0;
  std::int64_t personal_due_soon_count = 0;
  std::int64_t shared_task_count = 0;
  std::vector<notifications::NotificationLocalRecord> uploaded_files_preview;
  std::int64_t open_work_count = 0;
  std::int64_t scheduled_count = 0;
  std::int64_t done_count = 0;
  std::int64_t blocked_count = 0;
  std::int64_t waiting_count = 0;
  // Both range counts refer to the review window and together form the divisor of completion_rate.
  std::int64_t created_in_range_count = 0;
  std::int64_t completed_in_range_count = 0;
  // A fraction, not a percentage: 6 created and 2 completed in the range give 2 / (6 + 2) = 0.25.
  // When both counts are 0 the rate is set to 0 instead of dividing by zero.
  double completion_rate = 0;
  std::vector<ReviewCompletionBucket> completion_series;
  // Length of the milestone list in use, overrides included. It is 0 when there are none and also
  // when reading the stored ones failed.
  std::int64_t milestone_count = 0;
  std::vector<ReviewMilestoneReadiness> milestone_readiness;
  // Absent when the planning matrix failed or came back empty-handed, which a reader should keep
  // apart from a summary full of zeros.
  std::optional<ReviewResourceSummary> resource_summary;
};
// The list is kept by hand, so a member added to the struct needs its own entry here too.
TOVEMAR_RECORD(ReviewWorkspaceSnapshot, field("workspaceId", &ReviewWorkspaceSnapshot::workspace_id),
               field("dueOverdueCount", &ReviewWorkspaceSnapshot::due_overdue_count),
               field("overdueCount", &ReviewWorkspaceSnapshot::overdue_count),
               field("dueSoonCount", &ReviewWorkspaceSnapshot::due_soon_count),
               field("activeEpicsPreview", &ReviewWorkspaceSnapshot::active_epics_preview),
               field("activeEpicCount", &ReviewWorkspaceSnapshot::active_epic_count),
               field("activeEpicChildCounts", &ReviewWorkspaceSnapshot::active_epic_child_counts),
               field("timelinePreviewItems", &ReviewWorkspaceSnapshot::timeline_preview_items),
               field("assignedToMeCount", &ReviewWorkspaceSnapshot::assigned_to_me_count),
               field("assignedByMeCount", &ReviewWorkspaceSnapshot::assigned_by_me_count),
               field("assignedToOthersCount", &ReviewWorkspaceSnapshot::assigned_to_others_count),
               field("unassignedTaskCount", &ReviewWorkspaceSnapshot::unassigned_task_count),
               field("assigneeBreakdown", &ReviewWorkspaceSnapshot::assignee_breakdown),
               field("createdByBreakdown", &ReviewWorkspaceSnapshot::created_by_breakdown),
               field("doneByBreakdown", &ReviewWorkspaceSnapshot::done_by_breakdown),
               field("personalOverdueCount", &ReviewWorkspaceSnapshot::personal_overdue_count),
               field("personalDueSoonCount", &ReviewWorkspaceSnapshot::personal_due_soon_count),
               field("sharedTaskCount", &ReviewWorkspaceSnapshot::shared_task_count),
               field("uploadedFilesPreview", &ReviewWorkspaceSnapshot::uploaded_files_preview),
               field("openWorkCount", &ReviewWorkspaceSnapshot::open_work_count),
               field("scheduledCount", &ReviewWorkspaceSnapshot::scheduled_count),
               field("doneCount", &ReviewWorkspaceSnapshot::done_count),
               field("blockedCount", &ReviewWorkspaceSnapshot::blocked_count),
               field("waitingCount", &ReviewWorkspaceSnapshot::waiting_count),
               field("createdInRangeCount", &ReviewWorkspaceSnapshot::created_in_range_count),
               field("completedInRangeCount", &ReviewWorkspaceSnapshot::completed_in_range_count),
               field("completionRate", &ReviewWorkspaceSnapshot::completion_rate),
               field("completionSeries", &ReviewWorkspaceSnapshot::completion_series),
               field("milestoneCount", &ReviewWorkspaceSnapshot::milestone_count),
               field("milestoneReadiness", &ReviewWorkspaceSnapshot::milestone_readiness),
               field("resourceSummary", &ReviewWorkspaceSnapshot::resource_summary))
TOVEMAR_RECORD_DECLARE(ReviewWorkspaceSnapshot)

struct ReviewDoneItemRef {
  std::string id;
  std::string item_type;  // "task" or "epic"
  friend bool operator==(const ReviewDoneItemRef&, const ReviewDoneItemRef&) = default;
};
TOVEMAR_RECORD(ReviewDoneItemRef, field("id", &ReviewDoneItemRef::id),
               field("itemType", &ReviewDoneItemRef::item_type))
TOVEMAR_RECORD_DECLARE(ReviewDoneItemRef)

}  // namespace tovemar::review
