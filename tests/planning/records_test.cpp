// The planning records: reading every command input (object and array forms,
// which failure wins) and the fixed key order of every answer record.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "features/planning/planning_inputs.h"
#include "features/planning/planning_matrix.h"
#include "json/json.h"

namespace tovemar::planning {
namespace {

// The type argument must be named at each call, since it cannot be deduced from the text. Broken
// JSON makes nlohmann's parse throw instead of giving a Result, so the texts have to be well
// formed. The parsed object keeps its members sorted by key, not in the order written.
template <class T>
Result<T> read(const std::string& text) {
  return json::from_value<T>(nlohmann::json::parse(text));
}

// "" when the text reads, else the reader's error.
template <class T>
std::string read_error(const std::string& text) {
  const auto r = read<T>(text);
  return r ? "" : r.error();
}

struct Case {
  std::string what;
  // Each case may read a different type, so the read is wrapped in a function that returns just
  // the error text; this lets all cases share one array. Nothing is read until the loop at the end
  // calls it.
  std::function<std::string()> run;
  std::string expected;
};

// Members of an object are read in sorted key order, and the first value that fails ends the read;
// a missing field is reported only when no value failed.
// {"planningRowId":5,"actualAllocationPct":"x"} therefore complains about "x", because "a" sorts
// before "p". In an array surplus elements are noticed last, so ["a",5,null,1,"extra"] complains
// about the 5 and not about its length.
TEST(PlanningRecords, ReaderTexts) {
  // An enumeration may be sent as its name or as an object with that name as its single key and
  // null as the value; names match by case, so "Person" is unknown. An integer must be written
  // without fraction or exponent: 50.0 and 1e3 are refused although both are whole, and
  // 9223372036854775808 is one above the largest i64. A capacity of -5 reads fine, because the
  // reader checks the type and leaves the range to the command.
  const Case cases[] = {
      // Forms of one record.
      {"object", [] { return read_error<PlanningDepartmentCreateInput>(R"({"name":"Ops"})"); }, ""},
      {"array", [] { return read_error<PlanningDepartmentCreateInput>(R"(["Ops"])"); }, ""},
      {"empty array", [] { return read_error<PlanningDepartmentCreateInput>("[]"); },
       "invalid length 0, expected struct PlanningDepartmentCreateInput with 1 element"},
      {"long array", [] { return read_error<PlanningDepartmentCreateInput>(R"(["a","b"])"); },
       "invalid length 2, expected fewer elements in array"},
      {"unknown members skipped, wrong case is unknown",
       [] { return read_error<PlanningDepartmentCreateInput>(R"({"id":{"deep":[1]},"Name":"Ops"})"); },
       "missing field `name`"},
      {"required null", [] { return read_error<PlanningDepartmentCreateInput>(R"({"name":null})"); },
       "invalid type: null, expected a string"},
      {"null record", [] { return read_error<PlanningDepartmentCreateInput>("null"); },
       "invalid type: null, expected struct PlanningDepartmentCreateInput"},
      {"number record", [] { return read_error<PlanningMatrixInput>("7"); },
       "invalid type: integer `7`, expected struct PlanningMatrixInput"},
      {"text record", [] { return read_error<PlanningRowDeleteInput>(R"("r")"); },
       "invalid type: string \"r\", expected struct PlanningRowDeleteInput"},
      {"first missing in field order", [] { return read_error<PlanningMatrixInput>(R"({"endDate":"x"})"); },
       "missing field `bucketType`"},

      // Enumerations.
      {"wire name case", [] { return read_error<PlanningResourceCreateInput>(R"(["a","Person",null,1])"); },
       "unknown variant `Person`, expected one of `person`, `machine`, `place`"},
      {"two names", [] { return read_error<PlanningRowCreateInput>(R"({"kind":"team"})"); },
       "unknown variant `team`, expected `department` or `resource`"},
      {"unit object", [] { return read_error<PlanningResourceCreateInput>(R"(["a",{"machine":null},null,1])"); },
       ""},
      {"unit object with content",
       [] { return read_error<PlanningResourceCreateInput>(R"(["a",{"machine":true},null,1])"); },
       "invalid type: boolean `true`, expected unit"},
      {"two-member object",
       [] { return read_error<PlanningResourceCreateInput>(R"(["a",{"machine":null,"place":null},null,1])"); },
       "invalid value: map, expected map with a single key"},
      {"empty object", [] { return read_error<PlanningMatrixInput>(R"({"bucketType":{},"startDate":"","endDate":""})"); },
       "invalid value: map, expected map with a single key"},
      {"enum null", [] { return read_error<PlanningMatrixInput>(R"({"bucketType":null})"); },
       "invalid type: null, expected string or map"},

      // Integers.
      {"whole float", [] { return read_error<PlanningResourceCreateInput>(R"(["a","place",null,50.0])"); },
       "invalid type: floating point `50.0`, expected i64"},
      {"exponent", [] { return read_error<PlanningRowUpdateInput>(R"({"rowId":"r","displayOrder":1e3})"); },
       "invalid type: floating point `1000.0`, expected i64"},
      {"above i64", [] { return read_error<PlanningResourceCreateInput>(R"(["a","place",null,9223372036854775808])"); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"out of range is the command's call",
       [] { return read_error<PlanningResourceCreateInput>(R"(["a","place",null,-5])"); }, ""},
      {"digits text", [] { return read_error<PlanningRowUpdateInput>(R"({"rowId":"r","displayOrder":"3"})"); },
       "invalid type: string \"3\", expected i64"},
      {"required order null", [] { return read_error<PlanningRowUpdateInput>(R"({"rowId":"r","displayOrder":null})"); },
       "invalid type: null, expected i64"},
      {"optional order null", [] { return read_error<PlanningRowCreateInput>(R"({"kind":"resource","displayOrder":null})"); },
       ""},

      // Optional members in the array form still need their element.
      {"milestone array of three", [] { return read_error<PlanningMilestoneCreateInput>(R"(["a","2025-01-01","red"])"); },
       "invalid length 3, expected struct PlanningMilestoneCreateInput with 4 elements"},
      {"department id number", [] { return read_error<PlanningResourceCreateInput>(R"({"departmentId":5})"); },
       "invalid type: integer `5`, expected a string"},
      {"update department id number", [] { return read_error<PlanningResourceUpdateInput>(R"({"resourceId":"r","departmentId":5})"); },
       "invalid type: integer `5`, expected a string"},

      // Which failure wins.
      {"member error before missing field",
       [] { return read_error<PlanningCellUpsertInput>(R"({"estimationPct":"x"})"); },
       "invalid type: string \"x\", expected i64"},
      {"first failing member in byte order",
       [] { return read_error<PlanningCellUpsertInput>(R"({"planningRowId":5,"actualAllocationPct":"x"})"); },
       "invalid type: string \"x\", expected i64"},
      {"capital keys sort first",
       [] { return read_error<PlanningCellUpsertInput>(R"({"planningRowId":5,"Zz":1,"bucketType":"year"})"); },
       "unknown variant `year`, expected one of `day`, `week`, `month`, `quarter`"},
      {"element error before length error",
       [] { return read_error<PlanningResourceCreateInput>(R"(["a",5,null,1,"extra"])"); },
       "invalid type: integer `5`, expected string or map"},
      {"five elements", [] { return read_error<PlanningResourceCreateInput>(R"(["a","machine",null,50,null])"); },
       "invalid length 5, expected fewer elements in array"},

      // The cell list.
      {"empty list", [] { return read_error<PlanningCellsBulkUpsertInput>(R"({"updates":[]})"); }, ""},
      {"list as object", [] { return read_error<PlanningCellsBulkUpsertInput>(R"({"updates":{}})"); },
       "invalid type: map, expected a sequence"},
      {"third cell fails",
       [] {
         // The list may mix both forms: the first cell is an array, the others are objects. Only
         // the third is wrong, with its estimation sent as text, and its error comes through
         // without the cell's position or the member's name.
         return read_error<PlanningCellsBulkUpsertInput>(R"({"updates":[
           ["r","day","2025-01-01","2025-01-01",1,2],
           {"planningRowId":"r","bucketType":"week","bucketStartDate":"a","bucketEndDate":"b","estimationPct":1,"actualAllocationPct":2},
           {"planningRowId":"r","bucketType":"week","bucketStartDate":"a","bucketEndDate":"b","estimationPct":"5","actualAllocationPct":2}]})");
       },
       "invalid type: string \"5\", expected i64"},
      {"cell of another kind", [] { return read_error<PlanningCellsBulkUpsertInput>(R"({"updates":[true]})"); },
       "invalid type: boolean `true`, expected struct PlanningCellUpsertInput"},
  };
  // EXPECT keeps the loop going after a mismatch, and the printed name tells which case it was, as
  // several cases share the same expected text.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(PlanningRecords, OptionalAndClearableMembers) {
  // The array gives the members by position: name, type, department, capacity. The null in third
  // place leaves the department empty, and {"machine":null} means the same as "machine".
  const auto create = read<PlanningResourceCreateInput>(R"(["Drill",{"machine":null},null,50])");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->name, "Drill");
  EXPECT_EQ(create->resource_type, PlanningResourceType::Machine);
  EXPECT_EQ(create->department_id, std::nullopt);
  EXPECT_EQ(create->capacity_pct, 50);

  // Texts arrive as sent, blanks included.
  const auto with_department = read<PlanningResourceCreateInput>(
      R"({"name":"  a ","resourceType":"place","departmentId":" d","capacityPct":150,"x":[]})");
  ASSERT_TRUE(with_department);
  EXPECT_EQ(with_department->name, "  a ");
  EXPECT_EQ(with_department->department_id, " d");
  EXPECT_EQ(with_department->capacity_pct, 150);

  // The department of an update: absent, null or a text.
  const auto absent = read<PlanningResourceUpdateInput>(R"({"resourceId":"r"})");
  ASSERT_TRUE(absent);
  // Each of these members counts as present when its optional holds a value, so an object with
  // just the id must leave all four unset.
  EXPECT_FALSE(absent->name || absent->resource_type || absent->department_id || absent->capacity_pct);
  const auto cleared = read<PlanningResourceUpdateInput>(R"({"resourceId":"r","departmentId":null})");
  ASSERT_TRUE(cleared);
  // department_id is an optional inside an optional. The outer one tells whether the member was
  // sent, the inner one what was sent: absent gives an empty outer, null a filled outer with an
  // empty inner, and a text fills both. Collapsing the levels would make "clear the department"
  // look like "leave it alone".
  ASSERT_TRUE(cleared->department_id);
  EXPECT_EQ(*cleared->department_id, std::nullopt);
  const auto set = read<PlanningResourceUpdateInput>(R"(["r","n","person","d",40])");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->department_id, std::optional<std::optional<std::string>>("d"));
  EXPECT_EQ(set->name, "n");
  EXPECT_EQ(set->capacity_pct, 40);
  // Null in the name or capacity position reads like an absent member, while in the department
  // position it is an order to clear. As the array form needs all of its elements, it cannot leave
  // the department unmentioned, unlike the object {"resourceId":"r"} above.
  const auto cleared_by_position = read<PlanningResourceUpdateInput>(R"(["r",null,null,null,null])");
  ASSERT_TRUE(cleared_by_position);
  ASSERT_TRUE(cleared_by_position->department_id);
  EXPECT_EQ(*cleared_by_position->department_id, std::nullopt);
  EXPECT_FALSE(cleared_by_position->name || cleared_by_position->capacity_pct);

  // In the first cell position decides: 10 is the estimation and 20 the actual value. The second
  // lists its members in reverse and gives the bucket type as a single-key object; members are
  // matched by name, so their order has no effect.
  const auto cells = read<PlanningCellsBulkUpsertInput>(
      R"({"updates":[["r1","quarter","2025-01-01","2025-03-31",10,20],
                     {"actualAllocationPct":0,"estimationPct":5,"bucketEndDate":"e","bucketStartDate":"s",
                      "bucketType":{"day":null},"planningRowId":"r2"}]})");
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->updates.size(), 2u);
  EXPECT_EQ(cells->updates[0].bucket_type, PlanningBucketType::Quarter);
  EXPECT_EQ(cells->updates[0].actual_allocation_pct, 20);
  EXPECT_EQ(cells->updates[1].planning_row_id, "r2");
  EXPECT_EQ(cells->updates[1].bucket_type, PlanningBucketType::Day);
}

// Whole strings are compared, so a renamed, added, dropped or moved key fails. The order is not
// alphabetical: "id" stands before "capacityPct", so writing through a sorted nlohmann::json
// object would break it.
TEST(PlanningRecords, AnswersKeepTheirKeyOrder) {
  // The record is filled by position, so a new field in the middle would shift the values after
  // it. The two times differ by one millisecond to expose a swap. An empty department is written
  // as null and its key stays in the output.
  PlanningResourceRecord resource{"r", "default", PlanningResourceType::Place, "Room", std::nullopt, 80,
                                  "2025-03-04T08:15:00.000Z", "2025-03-04T08:15:00.001Z", "local"};
  EXPECT_EQ(*json::to_text(resource),
            R"({"id":"r","workspaceId":"default","resourceType":"place","name":"Room","departmentId":null,)"
            R"("capacityPct":80,"createdAt":"2025-03-04T08:15:00.000Z","updatedAt":"2025-03-04T08:15:00.001Z",)"
            R"("createdByUserId":"local"})");
  // The time members are plain text to the writer, which puts out "c" and "u" without checking
  // them as dates.
  PlanningDepartmentRecord department{"d", "default", "Ops", "c", "u", "local"};
  EXPECT_EQ(*json::to_text(department),
            R"({"id":"d","workspaceId":"default","name":"Ops","createdAt":"c","updatedAt":"u","createdByUserId":"local"})");
  // Both target keys are written, the unused one as null, so a reader of the answer finds the same
  // keys for either kind. A negative display order is kept.
  PlanningRowRecord row{"w", "default", PlanningRowKind::Department, "d", std::nullopt, -5, "c", "u"};
  EXPECT_EQ(*json::to_text(row),
            R"({"id":"w","workspaceId":"default","kind":"department","departmentId":"d","resourceId":null,)"
            R"("displayOrder":-5,"createdAt":"c","updatedAt":"u"})");
  PlanningCellRecord cell{"c1", "default", "w", PlanningBucketType::Week, "2025-01-06", "2025-01-12", 50, 80, "c", "u"};
  EXPECT_EQ(*json::to_text(cell),
            R"({"id":"c1","workspaceId":"default","planningRowId":"w","bucketType":"week",)"
            R"("bucketStartDate":"2025-01-06","bucketEndDate":"2025-01-12","estimationPct":50,)"
            R"("actualAllocationPct":80,"createdAt":"c","updatedAt":"u"})");
  PlanningMilestoneRecord milestone{"m", "default", "Launch", "2025-02-01", "red", 0, "c", "u", "local"};
  EXPECT_EQ(*json::to_text(milestone),
            R"({"id":"m","workspaceId":"default","name":"Launch","milestoneDate":"2025-02-01","colorToken":"red",)"
            R"("displayOrder":0,"createdAt":"c","updatedAt":"u","createdByUserId":"local"})");

  // Just the label is set, so this also pins the defaults: unfilled lists are written as [] rather
  // than null, and every counter starts at 0.
  PlanningMatrix matrix;
  matrix.summary.visible_period_label = "Jan 2025";
  EXPECT_EQ(*json::to_text(matrix),
            R"({"departments":[],"resources":[],"rows":[],"columns":[],"cells":[],"milestones":[],"warnings":[],)"
            R"("summary":{"peopleCount":0,"machinesCount":0,"placesCount":0,"departmentsCount":0,)"
            R"("visiblePeriodLabel":"Jan 2025","overAllocatedRowCount":0}})");
  PlanningWarning warning{"w", "2025-01-06", 50, 80, 110, "department", "over", "Actual 80% is above estimation 50%."};
  EXPECT_EQ(*json::to_text(warning),
            R"({"rowId":"w","bucketStartDate":"2025-01-06","estimationPct":50,"actualAllocationPct":80,)"
            R"("capacityPct":110,"kind":"department","tone":"over","message":"Actual 80% is above estimation 50%."})");
}

}  // namespace
}  // namespace tovemar::planning
