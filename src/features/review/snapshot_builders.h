// The computed parts of the workspace review snapshot, from the open and
// done lists and the look-back window: epics and the timeline, the counters,
// the breakdowns by person, the completion series, milestone readiness and
// the uploaded-files preview. Nothing here reads the database.
//
// Days are counted as days since 1970-01-01 in the process time zone; a
// "YYYY-MM-DD" text from a record is compared byte by byte as stored unless
// a rule trims it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/review/snapshot_records.h"

namespace tovemar::review {

// The window of local days, first day to today, both included.
struct ReviewWindow {
  std::int64_t first_day = 0;
  std::int64_t today = 0;
  bool contains(std::int64_t day) const { return day >= first_day && day <= today; }
};

// The length in days for the option: absent 30, otherwise held to 7..90.
std::int64_t review_window_length(std::optional<std::int64_t> time_range_days);

// The local day of an instant; none outside the representable dates.
std::optional<std::int64_t> local_day_of_millis(std::int64_t millis);
// completedAt; for a done record without it, updatedAt; otherwise none.
std::optional<std::int64_t> done_instant(const tasks::TaskRecord& record);

struct EpicsAndTimeline {
  std::map<std::string, std::int64_t> child_counts;
  std::vector<tasks::TaskRecord> active_epics_preview;  // at most 4
  std::int64_t active_epic_count = 0;
  std::vector<ReviewTimelineItem> timeline_preview;  // at most 4
};
EpicsAndTimeline build_epics_and_timeline(const std::vector<tasks::TaskRecord>& open);
// Strict comes-before of two timeline bars.
bool timeline_order(const ReviewTimelineItem& a, const ReviewTimelineItem& b);

// The counters of the snapshot from the two lists (every field of the
// record that is one pass over them); the rest is left untouched.
void count_work(ReviewWorkspaceSnapshot& out, const std::vector<tasks::TaskRecord>& open,
                const std::vector<tasks::TaskRecord>& done, std::string_view today, std::string_view soon_end,
                const std::string& user_id, bool include_blocked, const ReviewWindow& window);

// Count descending, then user id in byte order; every user listed.
std::vector<ReviewBreakdownEntry> breakdown_entries(const std::map<std::string, std::int64_t>& counts);
std::vector<ReviewBreakdownEntry> assignee_breakdown(const std::vector<tasks::TaskRecord>& open);
std::vector<ReviewBreakdownEntry> created_by_breakdown(const std::vector<tasks::TaskRecord>& open,
                                                       const std::vector<tasks::TaskRecord>& done,
                                                       const ReviewWindow& window);
std::vector<ReviewBreakdownEntry> done_by_breakdown(const std::vector<tasks::TaskRecord>& done,
                                                    const ReviewWindow& window);

// "Mar 5", "Mar 3-8" or "Mar 30-Apr 4", with English month names whatever
// the process locale.
std::string bucket_label(std::int64_t first_day, std::int64_t last_day);
std::vector<ReviewCompletionBucket> build_completion_series(const std::vector<tasks::TaskRecord>& open,
                                                            const std::vector<tasks::TaskRecord>& done,
                                                            const ReviewWindow& window);

// The readiness of the latest six milestones that have expected tasks, by
// date ascending.
std::vector<ReviewMilestoneReadiness> build_milestone_readiness(
    const std::vector<ReviewWorkspaceMilestoneSeed>& milestones, const std::vector<tasks::TaskRecord>& open,
    const std::vector<tasks::TaskRecord>& done, std::int64_t today);

// Its entity type mentions a file, or its kind, title and body mention a
// file, an upload, an attachment, a document, a PDF or an image.
bool is_file_related(const notifications::NotificationLocalRecord& record);
// The dedupe key: the trimmed entity id, else the id.
std::string uploaded_file_key(const notifications::NotificationLocalRecord& record);

}  // namespace tovemar::review
