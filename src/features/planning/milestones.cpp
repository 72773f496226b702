// Milestones of the resource plan.
#include "features/planning/milestones.h"

#include "db/active_database.h"
#include "features/planning/planning_dates.h"
#include "features/planning/planning_statements.h"
#include "features/planning/planning_store.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::planning {

namespace {

using detail::find_written;
using detail::run_write;

// Holds the texts of a milestone after trimming, so the insert and the update write the checked
// form instead of the raw input. The date has no place here: check_milestone reads it only to see
// whether it is valid.
struct CheckedMilestone {
  std::string name;
  std::string color_token;
};

// Name, then colour, then date: the first failure wins.
Result<CheckedMilestone> check_milestone(std::string_view name, std::string_view color_token,
                                         std::string_view milestone_date) {
  // Trimming comes before the empty checks, so a name of nothing but spaces counts as missing, and
  // "  Beta " is stored as "Beta".
  CheckedMilestone out{text::trimmed(name), text::trimmed(color_token)};
  if (out.name.empty()) return fail(std::string(kMilestoneNameRequired));
  if (out.color_token.empty()) return fail(std::string(kMilestoneColorRequired));
  // The parsed date is dropped; the line is there for its failure, which TRY hands on to the
  // caller before anything is written.
  TRY(parse_planning_date(milestone_date));
  return out;
}

// With no milestones yet, MAX gives NULL and COALESCE turns it into -1, so the query yields one
// number even for an empty plan.
constexpr std::string_view kMaxMilestoneOrderSql = R"(
SELECT COALESCE(MAX(display_order), -1) FROM planning_milestones WHERE user_id = ?1 AND workspace_id = ?2)";

// The placeholders are filled by position: the local user goes in twice, as owner (?2) and as
// creator (?8), and one clock reading fills both timestamps.
constexpr std::string_view kInsertMilestoneSql = R"(
INSERT INTO planning_milestones (id, user_id, workspace_id, name, milestone_date, color_token, display_order,
                                 created_by_user_id, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))";

// Leaves created_at and created_by_user_id untouched. The WHERE clause names user and workspace
// besides the id, so a milestone of another workspace is not matched.
constexpr std::string_view kUpdateMilestoneSql = R"(
UPDATE planning_milestones
SET name = ?1, milestone_date = ?2, color_token = ?3, display_order = ?4, updated_at = ?5
WHERE user_id = ?6 AND workspace_id = ?7 AND id = ?8)";

constexpr std::string_view kDeleteMilestoneSql = R"(
DELETE FROM planning_milestones WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3)";

}  // namespace

Result<PlanningMilestoneRecord> resource_planning_local_create_milestone(db::DatabaseState& db_state,
                                                                         const PlanningMilestoneCreateInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  const auto checked = TRY(check_milestone(input.name, input.color_token, input.milestone_date));
  // The query runs even when the input brings its own display order, so a failure here stops the
  // create in both cases.
  const std::int64_t largest = TRY(db::query_one(conn, kMaxMilestoneOrderSql, "DB planning milestone max order failed",
                                                 db::no_rows_error{}, db::first_i64, kLocalUserId,
                                                 kDefaultWorkspaceId));
  // An order given by the caller is taken as it is, with no range check here; the largest stored
  // order matters only when none is given.
  const std::int64_t display_order = input.display_order.value_or(detail::next_display_order(largest));
  const std::int64_t now = time::now_millis();
  const std::string id = ids::generate_entity_id("planning-milestone");
  // The date is stored as it arrives; only its trimmed form was checked.
  TRY(run_write(conn, kInsertMilestoneSql, "DB planning milestone create failed", id, kLocalUserId,
                kDefaultWorkspaceId, checked.name, input.milestone_date, checked.color_token, display_order,
                kLocalUserId, now, now));
  // Reads the list back through the loader and picks the new id, so the caller gets the record as
  // stored rather than an echo of the input.
  return find_written(TRY(resource_planning_local_list_milestones(conn, kDefaultWorkspaceId)), id,
                      "Milestone not found after create.");
}

Result<PlanningMilestoneRecord> resource_planning_local_update_milestone(db::DatabaseState& db_state,
                                                                         const PlanningMilestoneUpdateInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  const auto checked = TRY(check_milestone(input.name, input.color_token, input.milestone_date));
  // The values follow the order of ?1 to ?8, with the new values first and the row's keys last.
  // There is no lookup beforehand: the number of changed rows tells whether the id exists.
  const auto changed = TRY(run_write(conn, kUpdateMilestoneSql, "DB planning milestone update failed", checked.name,
                                     input.milestone_date, checked.color_token, input.display_order,
                                     time::now_millis(), kLocalUserId, kDefaultWorkspaceId, input.milestone_id));
  // SQLite counts a matched row as changed even when the new values equal the old ones, so 0 means
  // that no milestone has this id, not that nothing differed.
  if (changed == 0) return fail(std::string(kMilestoneNotFound));
  return find_written(TRY(resource_planning_local_list_milestones(conn, kDefaultWorkspaceId)), input.milestone_id,
                      "Planning milestone not found after update.");
}

Result<OkResult> resource_planning_local_delete_milestone(db::DatabaseState& db_state,
                                                          const PlanningMilestoneDeleteInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  // The id is compared exactly as received, without trimming. Deleting the same milestone twice
  // therefore succeeds once and then reports that it was not found.
  const auto deleted = TRY(run_write(conn, kDeleteMilestoneSql, "DB planning milestone delete failed", kLocalUserId,
                                     kDefaultWorkspaceId, input.milestone_id));
  if (deleted == 0) return fail(std::string(kMilestoneNotFound));
  return OkResult{};
}

}  // namespace tovemar::planning
