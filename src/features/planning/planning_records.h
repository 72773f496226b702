// The resource plan's stored records and enumerations: departments,
// resources, rows, allocation cells and milestones as the loaders return them
// and as every planning answer writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/traits.h"
#include "workspace_access/default_workspace.h"

namespace tovemar::planning {

// Planning data belongs to the device, whoever is signed in: every row is
// written for this user, and the commands always work on this workspace.
inline constexpr std::string_view kLocalUserId = "local";
using workspace_access::kDefaultWorkspaceId;

// The same texts are spelled out again in resource_type_from_stored. A value added here needs its
// own branch there as well; otherwise stored resources carrying the new text read back as Person
// without any failure.
enum class PlanningResourceType { Person, Machine, Place };
TOVEMAR_ENUM(PlanningResourceType, {PlanningResourceType::Person, "person"},
             {PlanningResourceType::Machine, "machine"}, {PlanningResourceType::Place, "place"})

enum class PlanningRowKind { Department, Resource };
// Row creation stores the kind through json::enum_text, and row_kind_from_stored compares with the
// literal "department". The two spellings must stay equal: if they drift apart, a newly created
// department row reads back as a resource row.
TOVEMAR_ENUM(PlanningRowKind, {PlanningRowKind::Department, "department"},
             {PlanningRowKind::Resource, "resource"})

enum class PlanningBucketType { Day, Week, Month, Quarter };
// Beyond the answers, this text is bound as the filter of planning_cells_load and is part of the
// key a cell is upserted on. With a changed spelling, cells stored earlier no longer match the
// filter, and writing the same bucket again inserts a second cell instead of updating the first.
TOVEMAR_ENUM(PlanningBucketType, {PlanningBucketType::Day, "day"}, {PlanningBucketType::Week, "week"},
             {PlanningBucketType::Month, "month"}, {PlanningBucketType::Quarter, "quarter"})

// Stored texts never fail to read: the comparison is byte-exact, and any
// other text reads as person, resource and month respectively.
PlanningResourceType resource_type_from_stored(std::string_view text);
PlanningRowKind row_kind_from_stored(std::string_view text);
PlanningBucketType bucket_type_from_stored(std::string_view text);

// Instants are held as the RFC 3339 text they are answered with (UTC, three
// fraction digits, "Z"), converted once when the row is read.
struct PlanningDepartmentRecord {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::string created_by_user_id;
};
// The camel-case keys are independent of the column names in the store's SQL, so a column can be
// renamed there without changing what the answers look like.
TOVEMAR_RECORD(PlanningDepartmentRecord, field("id", &PlanningDepartmentRecord::id),
               field("workspaceId", &PlanningDepartmentRecord::workspace_id),
               field("name", &PlanningDepartmentRecord::name),
               field("createdAt", &PlanningDepartmentRecord::created_at),
               field("updatedAt", &PlanningDepartmentRecord::updated_at),
               field("createdByUserId", &PlanningDepartmentRecord::created_by_user_id))
TOVEMAR_RECORD_DECLARE(PlanningDepartmentRecord)

struct PlanningResourceRecord {
  std::string id;
  std::string workspace_id;
  PlanningResourceType resource_type = PlanningResourceType::Person;
  std::string name;
  // The loader reads this with get_optional_text, unlike the required columns around it, so a
  // resource without a department loads normally.
  std::optional<std::string> department_id;
  // The loader copies the stored integer as it is and applies no range to it.
  std::int64_t capacity_pct = 0;
  std::string created_at;
  std::string updated_at;
  std::string created_by_user_id;
};
TOVEMAR_RECORD(PlanningResourceRecord, field("id", &PlanningResourceRecord::id),
               field("workspaceId", &PlanningResourceRecord::workspace_id),
               field("resourceType", &PlanningResourceRecord::resource_type),
               field("name", &PlanningResourceRecord::name),
               field("departmentId", &PlanningResourceRecord::department_id),
               field("capacityPct", &PlanningResourceRecord::capacity_pct),
               field("createdAt", &PlanningResourceRecord::created_at),
               field("updatedAt", &PlanningResourceRecord::updated_at),
               field("createdByUserId", &PlanningResourceRecord::created_by_user_id))
TOVEMAR_RECORD_DECLARE(PlanningResourceRecord)

struct PlanningRowRecord {
  std::string id;
  std::string workspace_id;
  // Decides which of the two ids below names the subject of the row. Creation refuses input that
  // fills in both or neither.
  PlanningRowKind kind = PlanningRowKind::Resource;
  // Non-blank for a Department row. For a Resource row creation accepts either no value or a blank
  // text and stores what it was given, so test for blank text as well as for an empty optional.
  std::optional<std::string> department_id;
  std::optional<std::string> resource_id;
  // Need not be unique or without gaps: a caller may choose any value on create or update, and
  // rows that share one are listed by creation time.
  std::int64_t display_order = 0;
  std::string created_at;
  std::string updated_at;
};
TOVEMAR_RECORD(PlanningRowRecord, field("id", &PlanningRowRecord::id),
               field("workspaceId", &PlanningRowRecord::workspace_id), field("kind", &PlanningRowRecord::kind),
               field("departmentId", &PlanningRowRecord::department_id),
               field("resourceId", &PlanningRowRecord::resource_id),
               field("displayOrder", &PlanningRowRecord::display_order),
               field("createdAt", &PlanningRowRecord::created_at),
               field("updatedAt", &PlanningRowRecord::updated_at))
TOVEMAR_RECORD_DECLARE(PlanningRowRecord)

struct PlanningCellRecord {
  std::string id;
  std::string workspace_id;
  // Together with bucket_type and bucket_start_date this identifies the cell for the local user;
  // the id plays no part in finding the cell to overwrite.
  std::string planning_row_id;
  PlanningBucketType bucket_type = PlanningBucketType::Month;
  // Kept as text and compared as text by the range query, so date order holds only while the
  // starts share one year-first, zero-padded form. A different spelling of the same day also
  // counts as a different cell.
  std::string bucket_start_date;
  // Not part of the cell's key: a later write for the same start replaces it.
  std::string bucket_end_date;
  // write_cell refuses a negative value but sets no upper limit, so 150 passes its check just as 0
  // does.
  std::int64_t estimation_pct = 0;
  std::int64_t actual_allocation_pct = 0;
  std::string created_at;
  std::string updated_at;
};
TOVEMAR_RECORD(PlanningCellRecord, field("id", &PlanningCellRecord::id),
               field("workspaceId", &PlanningCellRecord::workspace_id),
               field("planningRowId", &PlanningCellRecord::planning_row_id),
               field("bucketType", &PlanningCellRecord::bucket_type),
               field("bucketStartDate", &PlanningCellRecord::bucket_start_date),
               field("bucketEndDate", &PlanningCellRecord::bucket_end_date),
               field("estimationPct", &PlanningCellRecord::estimation_pct),
               field("actualAllocationPct", &PlanningCellRecord::actual_allocation_pct),
               field("createdAt", &PlanningCellRecord::created_at),
               field("updatedAt", &PlanningCellRecord::updated_at))
TOVEMAR_RECORD_DECLARE(PlanningCellRecord)

struct PlanningMilestoneRecord {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string milestone_date;
  std::string color_token;
  // Matters only between milestones on the same date: order 5 on an earlier day is still listed
  // before order 0 on a later one.
  std::int64_t display_order = 0;
  std::string created_at;
  std::string updated_at;
  std::string created_by_user_id;
};
TOVEMAR_RECORD(PlanningMilestoneRecord, field("id", &PlanningMilestoneRecord::id),
               field("workspaceId", &PlanningMilestoneRecord::workspace_id),
               field("name", &PlanningMilestoneRecord::name),
               field("milestoneDate", &PlanningMilestoneRecord::milestone_date),
               field("colorToken", &PlanningMilestoneRecord::color_token),
               field("displayOrder", &PlanningMilestoneRecord::display_order),
               field("createdAt", &PlanningMilestoneRecord::created_at),
               field("updatedAt", &PlanningMilestoneRecord::updated_at),
               field("createdByUserId", &PlanningMilestoneRecord::created_by_user_id))
TOVEMAR_RECORD_DECLARE(PlanningMilestoneRecord)

}  // namespace tovemar::planning
