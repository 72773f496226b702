// The daily start prompt: whether the greeting of the day is due and the
// figures it shows, and the record that it was shown today. Both commands
// open the active database directly and check no workspace access.
#pragma once

#include <cstdint>
#include <string>

#include "db/database_state.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::review {

struct DailyStartStatus {
  std::string day;
  std::int64_t due_overdue = 0;
  std::int64_t inbox_count = 0;
  std::int64_t top3_count = 0;
  bool prompt_enabled = true;
  bool shown_today = false;
  bool should_show = false;
  friend bool operator==(const DailyStartStatus&, const DailyStartStatus&) = default;
};
TOVEMAR_RECORD(DailyStartStatus, field("day", &DailyStartStatus::day),
               field("dueOverdue", &DailyStartStatus::due_overdue),
               field("inboxCount", &DailyStartStatus::inbox_count), field("top3Count", &DailyStartStatus::top3_count),
               field("promptEnabled", &DailyStartStatus::prompt_enabled),
               field("shownToday", &DailyStartStatus::shown_today),
               field("shouldShow", &DailyStartStatus::should_show))
TOVEMAR_RECORD_DECLARE(DailyStartStatus)

Result<DailyStartStatus> app_daily_start_status(db::DatabaseState& state);
Result<OkResult> app_daily_start_mark_shown(db::DatabaseState& state);

}  // namespace tovemar::review
