// Resource planning through tovemar-headless: keeping a plan with every
// command and reading it back as the matrix of each bucket type.
#include <gtest/gtest.h>

#include <chrono>

#include "support/answers.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::planning {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// Runs planning commands against a real headless process. GoogleTest builds a new fixture for each
// test, so a test starts with its own home directory and process and sees no records from another
// test. The helpers put their argument under the input key or pass raw args, which lets a test
// send malformed calls as well.
class PlanningHeadless : public ::testing::Test {
 protected:
  // The result of a call that must succeed.
  json ok(const std::string& cmd, const json& input) { return tovemar::testing::ok(host, cmd, {{"input", input}}); }
  // The error text of a call that must fail.
  std::string error(const std::string& cmd, const json& args) { return tovemar::testing::error(host, cmd, args); }
  // Sends the dates as given, without trimming or checking, so a test can pass a padded or
  // impossible date and see how the command treats it.
  json matrix(const std::string& bucket, const std::string& start, const std::string& end) {
    return ok("resource_planning_local_matrix", {{"bucketType", bucket}, {"startDate", start}, {"endDate", end}});
  }

  // Declared before host because members are built in order and destroyed in reverse: the
  // directory exists before the process starts and is removed after the process object is gone.
  TempDir home;
  HeadlessProcess host{home.path().string()};
};

// The ids of a list of records.
std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  // Keeps the order of the list, so comparing the result with a literal checks the sorting as well
  // as the membership.
  for (const auto& r : list) out.push_back(r["id"]);
  return out;
}

// Builds a complete expected warning, so a comparison also fails on an extra or missing key. The
// message compares actual with estimation and leaves capacity out: 80 against 50 with tone over
// gives "Actual 80% is above estimation 50%."
json warning(const std::string& row, const std::string& start, int estimation, int actual, int capacity,
             const std::string& kind, const std::string& tone) {
  // A tone other than "over" yields "below", so a mistyped tone shows up as a failed comparison
  // and not as an error here.
  const std::string message = "Actual " + std::to_string(actual) + "% is " + (tone == "over" ? "above" : "below") +
                              " estimation " + std::to_string(estimation) + "%.";
  return json{{"rowId", row},          {"bucketStartDate", start}, {"estimationPct", estimation},
              {"actualAllocationPct", actual}, {"capacityPct", capacity}, {"kind", kind},
              {"tone", tone},          {"message", message}};
}

// The last argument counts rows that carry a warning of either tone. The day matrix below expects
// 1 although its one warning is "under".
json summary(int people, int machines, int places, int departments, const std::string& label, int over_rows) {
  return json{{"peopleCount", people},       {"machinesCount", machines},     {"placesCount", places},
              {"departmentsCount", departments}, {"visiblePeriodLabel", label}, {"overAllocatedRowCount", over_rows}};
}

TEST_F(PlanningHeadless, DepartmentsAndResources) {
  const auto dev = ok("resource_planning_local_create_department", {{"name", "  Dev "}});
  EXPECT_EQ(dev["name"], "Dev");
  EXPECT_EQ(dev["workspaceId"], "default");
  EXPECT_EQ(dev["createdByUserId"], "local");
  const std::string dev_id = dev["id"];
  const auto renamed = ok("resource_planning_local_update_department", {{"departmentId", dev_id}, {"name", "R&D"}});
  EXPECT_EQ(renamed["name"], "R&D");
  EXPECT_EQ(error("resource_planning_local_update_department", {{"input", {"ghost", "x"}}}), "Department not found.");
  // A name of blanks is trimmed first and then counts as missing.
  EXPECT_EQ(error("resource_planning_local_create_department", {{"input", {{"name", " "}}}}),
            "Department name is required.");

  // The three kinds of resource; the array form takes its four elements in order.
  const auto ana = ok("resource_planning_local_create_resource",
                      {{"name", "Ana"}, {"resourceType", "person"}, {"departmentId", dev_id}, {"capacityPct", 60}});
  // A braced list whose elements are not all key and value pairs becomes a JSON array, so this
  // sends name, type, department and capacity by position.
  const auto lathe = ok("resource_planning_local_create_resource", {"Lathe", "machine", nullptr, 50});
  // The type may also come as an object with the variant as its key and null as its value; the
  // answer still gives the plain string.
  const auto hall = ok("resource_planning_local_create_resource",
                       {{"name", "Hall"}, {"resourceType", {{"place", nullptr}}}, {"capacityPct", 100}});
  EXPECT_EQ(ana["departmentId"], dev_id);
  // Compares the whole record, so an added or dropped field fails. The id and creation time are
  // taken from the answer because they can't be known beforehand, while updatedAt must equal
  // createdAt on a new record.
  EXPECT_EQ(lathe, (json{{"id", lathe["id"]},
                         {"workspaceId", "default"},
                         {"resourceType", "machine"},
                         {"name", "Lathe"},
                         {"departmentId", nullptr},
                         {"capacityPct", 50},
                         {"createdAt", lathe["createdAt"]},
                         {"updatedAt", lathe["createdAt"]},
                         {"createdByUserId", "local"}}));
  EXPECT_EQ(hall["resourceType"], "place");
  // Zero is the lowest valid capacity and must not be mistaken for a missing value.
  EXPECT_EQ(ok("resource_planning_local_create_resource", {"Zero", "person", nullptr, 0})["capacityPct"], 0);

  const std::string kRange = "Resource capacity must be an integer from 0 to 100.";
  // 101 and -1 lie just outside the two ends of the accepted range.
  EXPECT_EQ(error("resource_planning_local_create_resource", {{"input", {"Big", "person", nullptr, 101}}}), kRange);
  EXPECT_EQ(error("resource_planning_local_create_resource", {{"input", {"Neg", "place", nullptr, -1}}}), kRange);
  // Too many and too few elements are refused with different texts: five reports surplus elements,
  // three names the struct and its four elements.
  EXPECT_EQ(error("resource_planning_local_create_resource", {{"input", {"Five", "machine", nullptr, 50, true}}}),
            "invalid args `input` for command `resource_planning_local_create_resource`: invalid length 5, expected "
            "fewer elements in array");
  EXPECT_EQ(error("resource_planning_local_create_resource", {{"input", {"Three", "machine", nullptr}}}),
            "invalid args `input` for command `resource_planning_local_create_resource`: invalid length 3, expected "
            "struct PlanningResourceCreateInput with 4 elements");
  EXPECT_EQ(error("resource_planning_local_create_resource", {{"input", {"Bot", "robot", nullptr, 5}}}),
            "invalid args `input` for command `resource_planning_local_create_resource`: unknown variant `robot`, "
            "expected one of `person`, `machine`, `place`");
  EXPECT_EQ(error("resource_planning_local_create_resource", {{"input", {"Orphan", "person", "ghost", 5}}}),
            "Department not found.");

  // An update as an array of five: resourceId, name, resourceType, departmentId, capacityPct.
  const auto moved = ok("resource_planning_local_update_resource", {lathe["id"], " Big lathe ", nullptr, dev_id, 75});
  EXPECT_EQ(moved["name"], "Big lathe");
  EXPECT_EQ(moved["resourceType"], "machine");
  EXPECT_EQ(moved["departmentId"], dev_id);
  EXPECT_EQ(moved["capacityPct"], 75);
  // For the department an explicit null clears the value, while a key that is left out, such as
  // name, keeps what is stored. The update therefore has to tell null from absent here.
  const auto cleared = ok("resource_planning_local_update_resource", {{"resourceId", lathe["id"]}, {"departmentId", nullptr}});
  EXPECT_EQ(cleared["departmentId"], nullptr);
  EXPECT_EQ(cleared["name"], "Big lathe");
  EXPECT_EQ(error("resource_planning_local_update_resource", {{"input", {{"resourceId", ana["id"]}, {"capacityPct", 101}}}}),
            kRange);
  EXPECT_EQ(error("resource_planning_local_update_resource", {{"input", {{"resourceId", "ghost"}}}}), "Resource not found.");

  EXPECT_EQ(ok("resource_planning_local_delete_resource", {{"resourceId", hall["id"]}}), (json{{"ok", true}}));
  EXPECT_EQ(error("resource_planning_local_delete_resource", {{"input", {hall["id"]}}}), "Resource not found.");

  // The refused creations must have left nothing behind and the deleted hall must be gone. That
  // leaves Ana and Zero as people, the lathe as the one machine, and no place.
  const auto plan = matrix("day", "2025-01-01", "2025-01-01");
  EXPECT_EQ(ids(plan["departments"]), std::vector<std::string>{dev_id});
  std::vector<std::string> names;
  for (const auto& r : plan["resources"]) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Ana", "Big lathe", "Zero"}));
  EXPECT_EQ(plan["summary"], summary(2, 1, 0, 1, "Jan 1", 0));
}

TEST_F(PlanningHeadless, RowsCellsMilestonesAndTheMatrix) {
  const std::string dev = ok("resource_planning_local_create_department", {"Dev"})["id"];
  // Ana's 60 and Bo's 50 add up to the capacity of 110 expected in the warnings of the department
  // row.
  ok("resource_planning_local_create_resource", {"Ana", "person", dev, 60});
  ok("resource_planning_local_create_resource", {"Bo", "person", dev, 50});
  const std::string lathe = ok("resource_planning_local_create_resource", {"Lathe", "machine", nullptr, 50})["id"];
  const std::string hall = ok("resource_planning_local_create_resource", {"Hall", "place", nullptr, 100})["id"];

  // Without a displayOrder a row goes to the end, here 0 and then 1; an explicit 7 is kept even
  // though it leaves a gap.
  const auto r1 = ok("resource_planning_local_create_row", {{"kind", "resource"}, {"resourceId", lathe}});
  const auto r2 = ok("resource_planning_local_create_row", {"department", dev, nullptr, nullptr});
  const auto r3 = ok("resource_planning_local_create_row", {{"kind", "resource"}, {"resourceId", hall}, {"displayOrder", 7}});
  EXPECT_EQ(r1["displayOrder"], 0);
  EXPECT_EQ(r1["kind"], "resource");
  EXPECT_EQ(r1["departmentId"], nullptr);
  EXPECT_EQ(r2["displayOrder"], 1);
  EXPECT_EQ(r2["departmentId"], dev);
  EXPECT_EQ(r3["displayOrder"], 7);
  const std::string w1 = r1["id"], w2 = r2["id"], w3 = r3["id"];
  // The kind decides which reference is required. A resource row that also names a department is
  // refused, and so is a department row with neither reference.
  EXPECT_EQ(error("resource_planning_local_create_row", {{"input", {"resource", dev, lathe, nullptr}}}),
            "Resource planning rows must reference exactly one resource.");
  EXPECT_EQ(error("resource_planning_local_create_row", {{"input", {"department", nullptr, nullptr, nullptr}}}),
            "Department planning rows must reference exactly one department.");
  EXPECT_EQ(ok("resource_planning_local_update_row", {w3, 2})["displayOrder"], 2);
  EXPECT_EQ(error("resource_planning_local_update_row", {{"input", {{"rowId", "ghost"}, {"displayOrder", 1}}}}),
            "Planning row not found.");
  // On creation a null order means that one is assigned, but an update has to give a number.
  EXPECT_EQ(error("resource_planning_local_update_row", {{"input", {{"rowId", w3}, {"displayOrder", nullptr}}}}),
            "invalid args `input` for command `resource_planning_local_update_row`: invalid type: null, expected i64");

  // Builds a cell in its array form: row, bucket type, start, end, estimation, actual. The list
  // below mixes this form with one cell written as an object.
  auto c = [](const std::string& row, const std::string& bucket, const std::string& start, const std::string& end,
              int estimation, int actual) { return json{row, bucket, start, end, estimation, actual}; };
  EXPECT_EQ(ok("resource_planning_local_upsert_cells",
               {{"updates",
                 {c(w1, "week", "2025-01-06", "2025-01-12", 50, 80), c(w2, "week", "2025-01-13", "2025-01-19", 100, 90),
                  c(w3, "week", "2025-01-08", "2025-01-14", 10, 90), c(w3, "week", "2025-01-20", "2025-01-26", 30, 30),
                  c(w1, "day", "2025-01-07", "2025-01-07", 20, 10), c(w1, "month", "2025-01-01", "2025-01-31", 10, 10),
                  {{"planningRowId", w2}, {"bucketType", "month"}, {"bucketStartDate", "2025-02-01"},
                   {"bucketEndDate", "2025-02-28"}, {"estimationPct", 40}, {"actualAllocationPct", 60}},
                  c(w3, "quarter", "2025-04-01", "2025-06-30", 0, 100)}}}),
            (json{{"ok", true}}));
  // One bad item writes nothing of its list.
  EXPECT_EQ(error("resource_planning_local_upsert_cells",
                  {{"input", {{"updates", {c(w1, "day", "2025-01-08", "2025-01-08", 1, 1),
                                           c(w1, "day", "2025-01-09", "2025-01-09", 1, -1)}}}}}),
            "Allocation values must be non-negative integers.");
  // Both values are valid this time, so the refusal comes from looking up the row of the second
  // item.
  EXPECT_EQ(error("resource_planning_local_upsert_cells",
                  {{"input", {{"updates", {c(w1, "day", "2025-01-08", "2025-01-08", 1, 1),
                                           c("ghost", "day", "2025-01-09", "2025-01-09", 1, 1)}}}}}),
            "Planning row not found.");

  const auto launch = ok("resource_planning_local_create_milestone", {"Launch", "2025-02-01", "red", nullptr});
  const auto kickoff = ok("resource_planning_local_create_milestone",
                          {{"name", "Kick-off"}, {"milestoneDate", "2025-01-06"}, {"colorToken", "teal"}});
  EXPECT_EQ(kickoff["displayOrder"], 1);
  // Moves the milestone to the same day as Launch, so the date no longer separates them and the
  // order of -1 puts Review first.
  const auto review = ok("resource_planning_local_update_milestone",
                         {{"milestoneId", kickoff["id"]}, {"name", "Review"}, {"milestoneDate", "2025-02-01"},
                          {"colorToken", "blue"}, {"displayOrder", -1}});
  EXPECT_EQ(review["name"], "Review");
  EXPECT_EQ(error("resource_planning_local_create_milestone", {{"input", {"x", "1.2.2025", "red", nullptr}}}),
            "Invalid date: 1.2.2025");
  EXPECT_EQ(error("resource_planning_local_delete_milestone", {{"input", {"ghost"}}}), "Planning milestone not found.");
  // This command takes no input, so an args value of the wrong shape is ignored and the call still
  // succeeds.
  const auto listed = host.call("resource_planning_local_list_milestones", json::array({1, 2}));
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(ids(listed["result"]), (std::vector<std::string>{review["id"], launch["id"]}));

  // Week buckets from a Wednesday: the cell of the aligned Monday lies below
  // the cell bounds; a cell on a Wednesday is shown but warns of nothing.
  auto week = matrix("week", "2025-01-08", "2025-01-20");
  EXPECT_EQ(week["columns"], (json{{{"bucketType", "week"}, {"startDate", "2025-01-06"}, {"endDate", "2025-01-12"},
                                    {"label", "Jan 6 - Jan 12"}, {"shortLabel", "Jan 6"}},
                                   {{"bucketType", "week"}, {"startDate", "2025-01-13"}, {"endDate", "2025-01-19"},
                                    {"label", "Jan 13 - Jan 19"}, {"shortLabel", "Jan 13"}},
                                   {{"bucketType", "week"}, {"startDate", "2025-01-20"}, {"endDate", "2025-01-26"},
                                    {"label", "Jan 20 - Jan 26"}, {"shortLabel", "Jan 20"}}}));
  std::vector<std::string> starts;
  // The cells come back by start date, not by row or order of writing: the first belongs to w3,
  // the second to w2 and the third to w3 again.
  for (const auto& cell : week["cells"]) starts.push_back(cell["bucketStartDate"]);
  EXPECT_EQ(starts, (std::vector<std::string>{"2025-01-08", "2025-01-13", "2025-01-20"}));
  EXPECT_EQ(week["warnings"], (json{warning(w2, "2025-01-13", 100, 90, 110, "department", "under")}));
  EXPECT_EQ(week["summary"], summary(2, 1, 1, 1, "Jan 6 - Jan 12 - Jan 20 - Jan 26", 1));
  // The range limits the cells but not the rows or milestones. w1 is listed although its cell of
  // January 6 is left out, and both milestones are listed although they fall on February 1.
  EXPECT_EQ(ids(week["rows"]), (std::vector<std::string>{w1, w2, w3}));
  EXPECT_EQ(ids(week["milestones"]), (std::vector<std::string>{review["id"], launch["id"]}));

  // Starting on the Monday itself brings the cell of w1 back inside the bounds, and its warning
  // with it. The Wednesday cell of w3, 10 against 90, still gives none because no column starts on
  // that day.
  week = matrix("week", "2025-01-06", "2025-01-19");
  EXPECT_EQ(week["warnings"], (json{warning(w1, "2025-01-06", 50, 80, 50, "resource", "over"),
                                    warning(w2, "2025-01-13", 100, 90, 110, "department", "under")}));
  // The period label joins the labels of the first and last column, and week labels contain a dash
  // themselves. A single column gives its label once.
  EXPECT_EQ(week["summary"]["visiblePeriodLabel"], "Jan 6 - Jan 12 - Jan 13 - Jan 19");
  EXPECT_EQ(week["summary"]["overAllocatedRowCount"], 2);

  const auto day = matrix("day", " 2025-01-07", "2025-01-07");
  EXPECT_EQ(day["columns"], (json{{{"bucketType", "day"}, {"startDate", "2025-01-07"}, {"endDate", "2025-01-07"},
                                   {"label", "Jan 7"}, {"shortLabel", "7"}}}));
  // The untrimmed start bounds the cells: a blank sorts before every digit.
  EXPECT_EQ(day["cells"].size(), 1u);
  EXPECT_EQ(day["warnings"], (json{warning(w1, "2025-01-07", 20, 10, 50, "resource", "under")}));
  EXPECT_EQ(day["summary"], summary(2, 1, 1, 1, "Jan 7", 1));

  // The columns widen to whole months but the cells keep the given start, so the January cell of
  // w1, dated the 1st, is left out and the February cell of w2 remains.
  const auto month = matrix("month", "2025-01-15", "2025-02-10");
  EXPECT_EQ(month["columns"][0]["endDate"], "2025-01-31");
  EXPECT_EQ(month["columns"][1]["endDate"], "2025-02-28");
  EXPECT_EQ(month["columns"][1]["shortLabel"], "Feb");
  EXPECT_EQ(month["cells"].size(), 1u);
  EXPECT_EQ(month["warnings"], (json{warning(w2, "2025-02-01", 40, 60, 110, "department", "over")}));
  EXPECT_EQ(month["summary"], summary(2, 1, 1, 1, "Jan 2025 - Feb 2025", 1));

  // Two adjacent days on either side of a quarter's end give two full quarter columns.
  const auto quarter = matrix("quarter", "2025-03-31", "2025-04-01");
  EXPECT_EQ(quarter["columns"], (json{{{"bucketType", "quarter"}, {"startDate", "2025-01-01"}, {"endDate", "2025-03-31"},
                                       {"label", "Q1 2025"}, {"shortLabel", "Q1 2025"}},
                                      {{"bucketType", "quarter"}, {"startDate", "2025-04-01"}, {"endDate", "2025-06-30"},
                                       {"label", "Q2 2025"}, {"shortLabel", "Q2 2025"}}}));
  // Actual 100 does not exceed the capacity of 100, yet it warns, because the comparison is with
  // the estimation of 0.
  EXPECT_EQ(quarter["warnings"], (json{warning(w3, "2025-04-01", 0, 100, 100, "resource", "over")}));
  EXPECT_EQ(quarter["summary"], summary(2, 1, 1, 1, "Q1 2025 - Q2 2025", 1));

  EXPECT_EQ(error("resource_planning_local_matrix", {{"input", {"week", "2025-01-08", "2025-01-07"}}}),
            "Range end must be on or after range start.");
  // Both dates are invalid, and the error names the start because it is checked first.
  EXPECT_EQ(error("resource_planning_local_matrix", {{"input", {"month", "2025-02-30", "x"}}}),
            "Invalid date: 2025-02-30");
  EXPECT_EQ(error("resource_planning_local_matrix", json::object()),
            "invalid args `input` for command `resource_planning_local_matrix`: command resource_planning_local_matrix "
            "missing required key input");

  // Removing rows and resources takes their cells along.
  EXPECT_EQ(ok("resource_planning_local_delete_row", {{"rowId", w2}}), (json{{"ok", true}}));
  EXPECT_EQ(error("resource_planning_local_delete_row", {{"input", {w2}}}), "Planning row not found.");
  // The lathe's row w1 goes with it, so w3 is the one row left below.
  EXPECT_EQ(ok("resource_planning_local_delete_resource", {lathe}), (json{{"ok", true}}));
  EXPECT_EQ(ok("resource_planning_local_delete_milestone", json::array({launch["id"]})), (json{{"ok", true}}));
  const auto after = matrix("week", "2025-01-06", "2025-01-26");
  EXPECT_EQ(ids(after["rows"]), (std::vector<std::string>{w3}));
  // Both remaining cells belong to w3. Neither warns: one starts on a Wednesday, the other has
  // equal values of 30.
  EXPECT_EQ(after["cells"].size(), 2u);
  EXPECT_EQ(after["warnings"], json::array());
  EXPECT_EQ(after["summary"], summary(2, 0, 1, 1, "Jan 6 - Jan 12 - Jan 20 - Jan 26", 0));
  EXPECT_EQ(ids(after["milestones"]), (std::vector<std::string>{review["id"]}));

  // Closing the input ends the process, so this has to come after the last command; exit code 0
  // shows that it stopped normally.
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

// A day range to the end of the calendar would build millions of columns on
// the command thread; it is refused at once and the next command is not held
// up behind it.
TEST_F(PlanningHeadless, AHugeRangeIsRefusedAtOnce) {
  // Comes before the clock starts, so the time it takes does not count towards the limit below.
  host.platform("settle");
  const auto started = std::chrono::steady_clock::now();
  // Both lines are sent before an answer is read, so the second command waits behind the first.
  // From 2026 to the end of 9999 is about 2.9 million days.
  host.send_line(R"({"id":"huge","cmd":"resource_planning_local_matrix","args":{"input":)"
                 R"({"bucketType":"day","startDate":"2026-12-16","endDate":"9999-12-31"}}})");
  host.send_line(R"({"id":"next","cmd":"resource_planning_local_list_milestones","args":{}})");
  const auto huge = host.wait_answer("huge");
  const auto next = host.wait_answer("next");
  // The limit covers both answers, so it also fails if the first is refused quickly but the second
  // is held up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(huge, (json{{"id", "huge"}, {"ok", false}, {"error", "Range end must be on or after range start."}}));
  EXPECT_EQ(next["ok"], true) << next;
  // A range the interface shows answers as ever.
  EXPECT_EQ(matrix("day", "2026-12-16", "2027-12-16")["columns"].size(), 366u);
}

}  // namespace
}  // namespace tovemar::planning
