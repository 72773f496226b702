// The records the planning commands take under the payload key `input`. The
// reader checks shape and kinds only; texts arrive untrimmed and the commands
// judge names, dates, ids and ranges themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/planning/planning_records.h"
#include "json/traits.h"

namespace tovemar::planning {

// A member with three states: absent (outer empty), null (given as none) or
// a text. Only the resource update's department is read this way.
using ClearableText = std::optional<std::optional<std::string>>;

// Null means "given as none" rather than "not given".
inline Result<ClearableText> read_clearable_text(json::Source& src) {
  // Peeking leaves the value in the source, so the string reader below can still take it whole.
  const auto kind = TRY(src.peek());
  if (kind == json::Kind::Null) {
    // The null has to be consumed here, because peeking did not move past it and the reader of the
    // surrounding record goes on from this point.
    TRY_VOID(src.take_null());
    // The outer optional is filled and the inner one is empty. Returning an empty ClearableText
    // instead would look the same as a key that was never sent.
    return ClearableText(std::optional<std::string>());
  }
  // Whatever is not null goes to the string reader, whose failure is passed on. An empty text
  // stays a text here and is not turned into null.
  return ClearableText(TRY(json::read<std::string>(src)));
}

// The two date texts serve twice in the matrix command: parsed, they give the columns, and exactly
// as received, they bound the cells that are loaded.
struct PlanningMatrixInput {
  PlanningBucketType bucket_type = PlanningBucketType::Month;
  std::string start_date;
  std::string end_date;
};
// Ties each payload key to its member. The quoted key is what callers send, so changing it changes
// the payload, while renaming a member does not.
TOVEMAR_RECORD(PlanningMatrixInput, field("bucketType", &PlanningMatrixInput::bucket_type),
               field("startDate", &PlanningMatrixInput::start_date),
               field("endDate", &PlanningMatrixInput::end_date))
TOVEMAR_RECORD_DECLARE(PlanningMatrixInput)

struct PlanningDepartmentCreateInput {
  std::string name;
};
TOVEMAR_RECORD(PlanningDepartmentCreateInput, field("name", &PlanningDepartmentCreateInput::name))
TOVEMAR_RECORD_DECLARE(PlanningDepartmentCreateInput)

struct PlanningDepartmentUpdateInput {
  std::string department_id;
  std::string name;
};
TOVEMAR_RECORD(PlanningDepartmentUpdateInput,
               field("departmentId", &PlanningDepartmentUpdateInput::department_id),
               field("name", &PlanningDepartmentUpdateInput::name))
TOVEMAR_RECORD_DECLARE(PlanningDepartmentUpdateInput)

struct PlanningResourceCreateInput {
  std::string name;
  PlanningResourceType resource_type = PlanningResourceType::Person;
  // A plain optional is enough on create: nothing is stored yet, so there is no old department
  // that would have to be either kept or cleared.
  std::optional<std::string> department_id;
  // A signed 64-bit number can hold values outside the 0 to 100 that a capacity may have, such as
  // -5 or 150, so the type itself does not enforce the range.
  std::int64_t capacity_pct = 0;
};
TOVEMAR_RECORD(PlanningResourceCreateInput, field("name", &PlanningResourceCreateInput::name),
               field("resourceType", &PlanningResourceCreateInput::resource_type),
               field("departmentId", &PlanningResourceCreateInput::department_id),
               field("capacityPct", &PlanningResourceCreateInput::capacity_pct))
TOVEMAR_RECORD_DECLARE(PlanningResourceCreateInput)

struct PlanningResourceUpdateInput {
  std::string resource_id;
  // Optional because the update merges: a name that is not given leaves the stored one in place.
  // The same goes for the type and the capacity below.
  std::optional<std::string> name;
  std::optional<PlanningResourceType> resource_type;
  // Needs three states, since a resource may have no department: an empty outer optional keeps the
  // stored department, an empty inner one removes it, and a text replaces it.
  ClearableText department_id;
  std::optional<std::int64_t> capacity_pct;
};
// The department goes through read_clearable_text so that an explicit null arrives as a filled
// outer optional, distinct from a missing key. The other optional members have no "clear" state
// and use the default reader.
TOVEMAR_RECORD(PlanningResourceUpdateInput, field("resourceId", &PlanningResourceUpdateInput::resource_id),
               field("name", &PlanningResourceUpdateInput::name),
               field("resourceType", &PlanningResourceUpdateInput::resource_type),
               field("departmentId", &PlanningResourceUpdateInput::department_id).read_with(read_clearable_text),
               field("capacityPct", &PlanningResourceUpdateInput::capacity_pct))
TOVEMAR_RECORD_DECLARE(PlanningResourceUpdateInput)

struct PlanningResourceDeleteInput {
  std::string resource_id;
};
TOVEMAR_RECORD(PlanningResourceDeleteInput, field("resourceId", &PlanningResourceDeleteInput::resource_id))
TOVEMAR_RECORD_DECLARE(PlanningResourceDeleteInput)

struct PlanningRowCreateInput {
  // Decides which of the two ids below counts. When warnings are built, a resource row takes its
  // capacity through resource_id, and the other kind through department_id.
  PlanningRowKind kind = PlanningRowKind::Resource;
  std::optional<std::string> department_id;
  std::optional<std::string> resource_id;
  std::optional<std::int64_t> display_order;
};
TOVEMAR_RECORD(PlanningRowCreateInput, field("kind", &PlanningRowCreateInput::kind),
               field("departmentId", &PlanningRowCreateInput::department_id),
               field("resourceId", &PlanningRowCreateInput::resource_id),
               field("displayOrder", &PlanningRowCreateInput::display_order))
TOVEMAR_RECORD_DECLARE(PlanningRowCreateInput)

struct PlanningRowUpdateInput {
  std::string row_id;
  std::int64_t display_order = 0;
};
TOVEMAR_RECORD(PlanningRowUpdateInput, field("rowId", &PlanningRowUpdateInput::row_id),
               field("displayOrder", &PlanningRowUpdateInput::display_order))
TOVEMAR_RECORD_DECLARE(PlanningRowUpdateInput)

struct PlanningRowDeleteInput {
  std::string row_id;
};
TOVEMAR_RECORD(PlanningRowDeleteInput, field("rowId", &PlanningRowDeleteInput::row_id))
TOVEMAR_RECORD_DECLARE(PlanningRowDeleteInput)

struct PlanningMilestoneCreateInput {
  std::string name;
  // Checked in trimmed form but stored as sent, so spaces around a valid date reach the table.
  std::string milestone_date;
  std::string color_token;
  // When absent, the create command derives the order from the largest one stored for the user and
  // workspace.
  std::optional<std::int64_t> display_order;
};
TOVEMAR_RECORD(PlanningMilestoneCreateInput, field("name", &PlanningMilestoneCreateInput::name),
               field("milestoneDate", &PlanningMilestoneCreateInput::milestone_date),
               field("colorToken", &PlanningMilestoneCreateInput::color_token),
               field("displayOrder", &PlanningMilestoneCreateInput::display_order))
TOVEMAR_RECORD_DECLARE(PlanningMilestoneCreateInput)

struct PlanningMilestoneUpdateInput {
  // Matched as received; an id with extra spaces finds no milestone.
  std::string milestone_id;
  std::string name;
  std::string milestone_date;
  std::string color_token;
  // Not optional, unlike on create: an update writes the order every time, so a caller who only
  // renames a milestone has to send its current order along.
  std::int64_t display_order = 0;
};
TOVEMAR_RECORD(PlanningMilestoneUpdateInput, field("milestoneId", &PlanningMilestoneUpdateInput::milestone_id),
               field("name", &PlanningMilestoneUpdateInput::name),
               field("milestoneDate", &PlanningMilestoneUpdateInput::milestone_date),
               field("colorToken", &PlanningMilestoneUpdateInput::color_token),
               field("displayOrder", &PlanningMilestoneUpdateInput::display_order))
TOVEMAR_RECORD_DECLARE(PlanningMilestoneUpdateInput)

struct PlanningMilestoneDeleteInput {
  std::string milestone_id;
};
TOVEMAR_RECORD(PlanningMilestoneDeleteInput, field("milestoneId", &PlanningMilestoneDeleteInput::milestone_id))
TOVEMAR_RECORD_DECLARE(PlanningMilestoneDeleteInput)

struct PlanningCellUpsertInput {
  std::string planning_row_id;
  PlanningBucketType bucket_type = PlanningBucketType::Month;
  // Warnings pair a stored cell with a column by comparing start texts exactly. A month cell that
  // starts on the 15th matches no month column, since those start on day 1.
  std::string bucket_start_date;
  std::string bucket_end_date;
  // The planned share. A warning arises when it differs from the actual share below, in either
  // direction: 50 planned against 80 actual is "over", and 50 against 30 is "under".
  std::int64_t estimation_pct = 0;
  std::int64_t actual_allocation_pct = 0;
};
TOVEMAR_RECORD(PlanningCellUpsertInput, field("planningRowId", &PlanningCellUpsertInput::planning_row_id),
               field("bucketType", &PlanningCellUpsertInput::bucket_type),
               field("bucketStartDate", &PlanningCellUpsertInput::bucket_start_date),
               field("bucketEndDate", &PlanningCellUpsertInput::bucket_end_date),
               field("estimationPct", &PlanningCellUpsertInput::estimation_pct),
               field("actualAllocationPct", &PlanningCellUpsertInput::actual_allocation_pct))
TOVEMAR_RECORD_DECLARE(PlanningCellUpsertInput)

struct PlanningCellsBulkUpsertInput {
  // Each entry is a full cell input with its own row, bucket type and dates, so the shape allows
  // one call to mix rows and bucket types.
  std::vector<PlanningCellUpsertInput> updates;
};
TOVEMAR_RECORD(PlanningCellsBulkUpsertInput, field("updates", &PlanningCellsBulkUpsertInput::updates))
TOVEMAR_RECORD_DECLARE(PlanningCellsBulkUpsertInput)

}  // namespace tovemar::planning
