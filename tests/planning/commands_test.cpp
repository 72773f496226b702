// The planning commands on a prepared database file: what each writes, its
// checks in order, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "db/connection.h"
#include "db/database_state.h"
#include "db/db_test_support.h"
#include "features/planning/departments_resources.h"
#include "features/planning/milestones.h"
#include "features/planning/planning_matrix.h"
#include "features/planning/planning_statements.h"
#include "features/planning/rows_cells.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::planning {
namespace {

using V = std::vector<std::string>;

// Each test works on its own copy of a prepared database. The commands go through state, while
// rows and exec open separate connections to the same file, so the checks see committed data and
// can plant rows the commands would refuse.
class PlanningCommands : public ::testing::Test {
 protected:
  void SetUp() override { testing::copy_prepared_database(path); }

  // Gives one string for each result row, with the columns joined by "|", as in
  // "local|default|Ops".
  V rows(const std::string& sql) {
    auto conn = testing::open_test_db(path);
    return testing::query_rows(conn, sql);
  }
  void exec(const std::string& sql) {
    auto conn = testing::open_test_db(path);
    testing::exec_sql(conn, sql);
  }

  // These helpers use EXPECT because ASSERT returns without a value and cannot be used in a
  // function that returns one. On failure they give an empty id, which the next command would then
  // refuse.
  std::string department(const std::string& name) {
    auto r = resource_planning_local_create_department(state, {name});
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }
  std::string resource(const std::string& name, std::optional<std::string> department_id = std::nullopt,
                       std::int64_t capacity = 50) {
    auto r = resource_planning_local_create_resource(
        state, {name, PlanningResourceType::Person, std::move(department_id), capacity});
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }
  // Without an order the command picks the next one itself.
  std::string row(PlanningRowKind kind, std::optional<std::string> department_id,
                  std::optional<std::string> resource_id, std::optional<std::int64_t> order = std::nullopt) {
    auto r = resource_planning_local_create_row(state, {kind, std::move(department_id), std::move(resource_id), order});
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }

  // path and state are built from dir, so dir has to stay the first member. Destruction runs in
  // reverse, so the state is gone before the directory is removed.
  testing::TempDir dir;
  std::filesystem::path path = dir / "tovemar.sqlite3";
  db::DatabaseState state{dir.path(), path};
};

// The defaults make a week cell of 10 and 20 percent, so a test spells out only what it is about.
// The end date does not follow the start.
PlanningCellUpsertInput cell(std::string row_id, std::string start, std::int64_t estimation = 10,
                             std::int64_t actual = 20, PlanningBucketType bucket = PlanningBucketType::Week,
                             std::string end = "2025-01-12") {
  return {std::move(row_id), bucket, std::move(start), std::move(end), estimation, actual};
}

TEST_F(PlanningCommands, Departments) {
  const auto created = resource_planning_local_create_department(state, {"  Ops \t"});
  ASSERT_TRUE(created) << created.error();
  // Ids are a prefix and two numbers. Only the shape can be checked, as the numbers differ from
  // run to run.
  EXPECT_TRUE(std::regex_match(created->id, std::regex("department-[0-9]+-[0-9]+"))) << created->id;
  EXPECT_EQ(created->name, "Ops");
  EXPECT_EQ(created->workspace_id, "default");
  EXPECT_EQ(created->created_by_user_id, "local");
  EXPECT_EQ(created->created_at, created->updated_at);
  // Names need not be unique.
  const auto twin = resource_planning_local_create_department(state, {"Ops"});
  ASSERT_TRUE(twin);
  EXPECT_NE(twin->id, created->id);
  EXPECT_EQ(rows("SELECT user_id, workspace_id, name FROM planning_departments"), (V{"local|default|Ops", "local|default|Ops"}));

  const auto renamed = resource_planning_local_update_department(state, {created->id, " Field ops "});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "Field ops");
  EXPECT_EQ(renamed->created_at, created->created_at);

  // U+3000 is the ideographic space. It counts as blank too, so the trimming goes beyond ASCII
  // white space.
  EXPECT_EQ(resource_planning_local_create_department(state, {" \u3000"}).error(), "Department name is required.");
  EXPECT_EQ(resource_planning_local_update_department(state, {created->id, ""}).error(), "Department name is required.");
  EXPECT_EQ(resource_planning_local_update_department(state, {"nope", "x"}).error(), "Department not found.");
  // Names are trimmed but ids are not: a leading space makes the id unknown.
  EXPECT_EQ(resource_planning_local_update_department(state, {" " + created->id, "x"}).error(), "Department not found.");
}

TEST_F(PlanningCommands, CreateResourceChecks) {
  const auto dept = department("Dev");
  struct Case {
    PlanningResourceCreateInput input;
    std::string expected;  // "" when created
  };
  // Checks run in the order name, capacity, department. The row with a blank name, capacity 500
  // and an unknown department reports the name; with a proper name it reports the capacity. Both
  // ends, 0 and 100, are allowed. An empty department id counts as given and is not found; just a
  // null one means no department.
  const Case cases[] = {
      {{"Ana", PlanningResourceType::Person, std::nullopt, 0}, ""},
      {{"Lathe", PlanningResourceType::Machine, dept, 100}, ""},
      {{"Room", PlanningResourceType::Place, std::nullopt, 101}, "Resource capacity must be an integer from 0 to 100."},
      {{"Room", PlanningResourceType::Place, std::nullopt, -1}, "Resource capacity must be an integer from 0 to 100."},
      {{"  ", PlanningResourceType::Place, "missing", 500}, "Resource name is required."},
      {{"Room", PlanningResourceType::Place, "missing", 500}, "Resource capacity must be an integer from 0 to 100."},
      {{"Room", PlanningResourceType::Place, " " + dept, 5}, "Department not found."},
      {{"Room", PlanningResourceType::Place, "", 5}, "Department not found."},
  };
  for (const auto& c : cases) {
    const auto r = resource_planning_local_create_resource(state, c.input);
    // A success is turned into "" so that both outcomes compare with the same field.
    EXPECT_EQ(r ? "" : r.error(), c.expected) << c.input.name << " " << c.input.capacity_pct;
  }
  // Just the two accepted cases may have left a row.
  EXPECT_EQ(rows("SELECT name, resource_type, department_id IS NULL, capacity_pct, created_by_user_id, "
                 "created_at = updated_at FROM planning_resources ORDER BY name"),
            (V{"Ana|person|1|0|local|1", "Lathe|machine|0|100|local|1"}));
}

// An absent member keeps the stored value. The department needs three states: absent keeps it, a
// ClearableText holding null removes it, and one holding an id replaces it.
TEST_F(PlanningCommands, UpdateResourceMerges) {
  const auto dept = department("Dev");
  const auto id = resource(" Ana ", dept, 60);

  // Only the id: everything is kept.
  auto same = resource_planning_local_update_resource(state, {id, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->name, "Ana");
  EXPECT_EQ(same->department_id, dept);
  EXPECT_EQ(same->capacity_pct, 60);

  // A blank name keeps the stored one; the others replace.
  auto changed = resource_planning_local_update_resource(
      state, {id, " \t", PlanningResourceType::Place, ClearableText(std::optional<std::string>()), 100});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->name, "Ana");
  EXPECT_EQ(changed->resource_type, PlanningResourceType::Place);
  // The null inside ClearableText cleared the department; a plain nullopt in its place would have
  // kept "Dev".
  EXPECT_EQ(changed->department_id, std::nullopt);
  EXPECT_EQ(changed->capacity_pct, 100);
  EXPECT_EQ(rows("SELECT name, resource_type, department_id IS NULL, capacity_pct FROM planning_resources"),
            (V{"Ana|place|1|100"}));

  auto renamed = resource_planning_local_update_resource(state, {id, " Bo ", std::nullopt, ClearableText(dept), std::nullopt});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "Bo");
  EXPECT_EQ(renamed->department_id, dept);

  const auto none = std::nullopt;
  EXPECT_EQ(resource_planning_local_update_resource(state, {"nope", "x", none, none, 5}).error(), "Resource not found.");
  EXPECT_EQ(resource_planning_local_update_resource(state, {id, none, none, none, 101}).error(),
            "Resource capacity must be an integer from 0 to 100.");
  EXPECT_EQ(resource_planning_local_update_resource(state, {id, none, none, ClearableText("gone"), none}).error(),
            "Department not found.");
  // A stored department that names nothing fails even when not mentioned.
  exec("UPDATE planning_resources SET department_id = 'gone'");
  // The merged record is checked, not just the given members, so a rename fails on a department it
  // never mentions.
  EXPECT_EQ(resource_planning_local_update_resource(state, {id, "x", none, none, none}).error(), "Department not found.");
  // The name is still "Bo": the failed update wrote nothing.
  EXPECT_EQ(rows("SELECT name, department_id FROM planning_resources"), (V{"Bo|gone"}));
}

TEST_F(PlanningCommands, DeleteResourceTakesItsRowsAndCells) {
  const auto dept = department("Dev");
  const auto ana = resource("Ana", dept);
  const auto bo = resource("Bo", dept);
  // Ana gets two rows so that deleting her has to clear more than one. Bo's row and the row of the
  // department they share are there to survive.
  const auto ana_row_1 = row(PlanningRowKind::Resource, std::nullopt, ana);
  const auto ana_row_2 = row(PlanningRowKind::Resource, std::nullopt, ana);
  const auto bo_row = row(PlanningRowKind::Resource, std::nullopt, bo);
  const auto dept_row = row(PlanningRowKind::Department, dept, std::nullopt);
  // Four of the six cells hang on Ana's rows, so two must be left after she is deleted.
  ASSERT_TRUE(resource_planning_local_upsert_cells(
      state, {{cell(ana_row_1, "2025-01-06"), cell(ana_row_1, "2025-01-13"), cell(ana_row_2, "2025-01-06"),
               cell(ana_row_2, "2025-01-01", 1, 1, PlanningBucketType::Month), cell(bo_row, "2025-01-06"),
               cell(dept_row, "2025-01-06")}}));

  EXPECT_EQ(resource_planning_local_delete_resource(state, {"nope"}).error(), "Resource not found.");
  // An unknown id must fail without touching any of the six cells.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM planning_cells"), (V{"6"}));

  ASSERT_TRUE(resource_planning_local_delete_resource(state, {ana}));
  EXPECT_EQ(rows("SELECT id FROM planning_resources"), (V{bo}));
  // Rows were numbered 0 to 3 as they were created, so sorting by display_order puts Bo's row (2)
  // before the department's (3).
  EXPECT_EQ(rows("SELECT id FROM planning_rows ORDER BY display_order"), (V{bo_row, dept_row}));
  EXPECT_EQ(rows("SELECT planning_row_id FROM planning_cells ORDER BY planning_row_id"), (V{bo_row, dept_row}));
  // A second delete finds nothing and says so; it does not quietly succeed.
  EXPECT_EQ(resource_planning_local_delete_resource(state, {ana}).error(), "Resource not found.");
}

// The write lock is taken first, so a writer holding it past the busy
// time-out is reported by the transaction's own text, before any step runs.
TEST_F(PlanningCommands, BusyWriterIsReportedWithTheTransactionText) {
  const auto id = resource("Ana");
  auto other = testing::open_test_db(path);
  // BEGIN IMMEDIATE takes the write lock at once without writing anything, which is enough to keep
  // the command out.
  testing::exec_sql(other, "BEGIN IMMEDIATE");
  // Shortens the wait for the lock, so the command gives up quickly.
  db::set_busy_timeout_for_tests(1);
  const auto r = resource_planning_local_delete_resource(state, {id});
  // Taken back before the first ASSERT, because a failing one leaves the test and the short
  // time-out would stay in force.
  db::set_busy_timeout_for_tests(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB planning resource delete transaction failed: database is locked");
  testing::exec_sql(other, "ROLLBACK");
  // Ana is still there, so the refused delete changed nothing.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM planning_resources"), (V{"1"}));
}

TEST_F(PlanningCommands, CreateRowChecksKindBeforeOpening) {
  // A state whose database cannot be opened: the kind check still answers first.
  db::DatabaseState broken{dir.path(), dir / "missing" / "dir" / "x.sqlite3"};
  struct Case {
    PlanningRowCreateInput input;
    std::string expected;
  };
  const std::string kDept = "Department planning rows must reference exactly one department.";
  const std::string kRes = "Resource planning rows must reference exactly one resource.";
  // A blank reference counts as absent. That makes " " as a department too little for a department
  // row, while "  " as the resource beside department "d" does no harm. A filled-in reference of
  // the other kind is refused.
  const Case cases[] = {
      {{PlanningRowKind::Department, std::nullopt, std::nullopt, std::nullopt}, kDept},
      {{PlanningRowKind::Department, " ", std::nullopt, std::nullopt}, kDept},
      {{PlanningRowKind::Department, "d", "r", std::nullopt}, kDept},
      {{PlanningRowKind::Resource, std::nullopt, "\t", std::nullopt}, kRes},
      {{PlanningRowKind::Resource, "d", "r", std::nullopt}, kRes},
      {{PlanningRowKind::Department, "d", "  ", std::nullopt}, "database_operation_failed"},
      {{PlanningRowKind::Resource, "", "r", std::nullopt}, "database_operation_failed"},
  };
  // database_operation_failed here means that the kind check passed and the command went on to
  // open the database.
  for (const auto& c : cases) EXPECT_EQ(resource_planning_local_create_row(broken, c.input).error(), c.expected);
}

TEST_F(PlanningCommands, RowsOrderAndReferences) {
  const auto dept = department("Dev");
  const auto ana = resource("Ana");
  EXPECT_EQ(resource_planning_local_create_row(state, {PlanningRowKind::Resource, std::nullopt, "ghost", std::nullopt}).error(),
            "Resource not found.");
  // The blank test ignores spaces but the lookup does not, so an id with a trailing space finds no
  // department.
  EXPECT_EQ(resource_planning_local_create_row(state, {PlanningRowKind::Department, dept + " ", std::nullopt, std::nullopt}).error(),
            "Department not found.");

  const auto first = resource_planning_local_create_row(state, {PlanningRowKind::Department, dept, "  ", std::nullopt});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(first->id, std::regex("planning-row-[0-9]+-[0-9]+"))) << first->id;
  EXPECT_EQ(first->kind, PlanningRowKind::Department);
  // The blank resource id comes back as it was given; it is not turned into null.
  EXPECT_EQ(first->resource_id, "  ");
  EXPECT_EQ(first->display_order, 0);
  const auto second = row(PlanningRowKind::Resource, std::nullopt, ana);
  // Leaves a gap on purpose. The next row gets the highest order plus one, 10 + 1 = 11, and not
  // the number of rows, which would be 3.
  row(PlanningRowKind::Resource, std::nullopt, ana, 10);
  const auto after_ten = row(PlanningRowKind::Resource, std::nullopt, ana);
  EXPECT_EQ(rows("SELECT display_order FROM planning_rows ORDER BY display_order"), (V{"0", "1", "10", "11"}));

  const auto moved = resource_planning_local_update_row(state, {second, -5});
  ASSERT_TRUE(moved) << moved.error();
  // Orders may be negative, so a row can be put before the one at 0 without renumbering.
  EXPECT_EQ(moved->display_order, -5);
  EXPECT_EQ(resource_planning_local_update_row(state, {"ghost", 1}).error(), "Planning row not found.");

  // At the top of the range the next row shares the order and still comes last.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Puts a row at the largest 64-bit value, where adding one for the next row would overflow.
  ASSERT_TRUE(resource_planning_local_update_row(state, {after_ten, max}));
  const auto last = resource_planning_local_create_row(state, {PlanningRowKind::Resource, std::nullopt, ana, std::nullopt});
  ASSERT_TRUE(last) << last.error();
  // The new row takes the same maximum, since the order cannot go any higher.
  EXPECT_EQ(last->display_order, max);
  // With equal orders created_at decides, and that keeps the newer row last.
  EXPECT_EQ(rows("SELECT id FROM planning_rows ORDER BY display_order, created_at").back(), last->id);
}

TEST_F(PlanningCommands, DeleteRow) {
  const auto ana = resource("Ana");
  const auto kept = row(PlanningRowKind::Resource, std::nullopt, ana);
  const auto gone = row(PlanningRowKind::Resource, std::nullopt, ana);
  ASSERT_TRUE(resource_planning_local_upsert_cells(state, {{cell(kept, "2025-01-06"), cell(gone, "2025-01-06"),
                                                            cell(gone, "2025-01-13")}}));
  // Planted directly, because the upsert command refuses a cell whose row does not exist.
  exec(R"(INSERT INTO planning_cells (id, user_id, workspace_id, planning_row_id, bucket_type, bucket_start_date,
          bucket_end_date, estimation_pct, actual_allocation_pct, created_at, updated_at)
          VALUES ('orphan', 'local', 'default', 'ghost', 'day', '2025-01-01', '2025-01-01', 0, 0, 1, 1))");

  EXPECT_EQ(resource_planning_local_delete_row(state, {"ghost"}).error(), "Planning row not found.");
  // The delete of "ghost" must fail on the missing row and roll back, leaving even a cell that
  // carries that row id.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM planning_cells WHERE planning_row_id = 'ghost'"), (V{"1"}));

  ASSERT_TRUE(resource_planning_local_delete_row(state, {gone}));
  EXPECT_EQ(rows("SELECT id FROM planning_rows"), (V{kept}));
  // Both cells of the deleted row are gone, while the orphan and the other row's cell stay.
  EXPECT_EQ(rows("SELECT planning_row_id FROM planning_cells ORDER BY planning_row_id"), (V{"ghost", kept}));
}

// Deleting a row's cells searches the row's index, not every cell of the
// workspace, and still keeps a same-named row's cells of another workspace.
TEST_F(PlanningCommands, RowCellsDeleteUsesTheRowIndex) {
  // EXPLAIN QUERY PLAN describes the statement without running it, so the command's own SQL can be
  // tested as it stands and nothing is deleted.
  const auto plan = rows(std::string("EXPLAIN QUERY PLAN ") + std::string(detail::kDeleteRowCellsSql));
  ASSERT_EQ(plan.size(), 1u);
  // The text is SQLite's own wording. It shows that both user_id and planning_row_id narrow the
  // search, so a change to the index or to the WHERE clause can break this check.
  EXPECT_NE(plan[0].find("SEARCH planning_cells USING INDEX idx_planning_cells_bucket (user_id=? AND planning_row_id=?)"),
            std::string::npos)
      << plan[0];

  const auto ana = resource("Ana");
  const auto gone = row(PlanningRowKind::Resource, std::nullopt, ana);
  ASSERT_TRUE(resource_planning_local_upsert_cells(state, {{cell(gone, "2025-01-06")}}));
  // This cell has the same user and the same row id, so the workspace comparison is all that keeps
  // it from being deleted.
  exec(R"(INSERT INTO planning_cells (id, user_id, workspace_id, planning_row_id, bucket_type, bucket_start_date,
          bucket_end_date, estimation_pct, actual_allocation_pct, created_at, updated_at)
          VALUES ('elsewhere', 'local', 'other', ')" + gone + R"(', 'day', '2025-01-01', '2025-01-01', 0, 0, 1, 1))");
  ASSERT_TRUE(resource_planning_local_delete_row(state, {gone}));
  EXPECT_EQ(rows("SELECT id FROM planning_cells"), (V{"elsewhere"}));
}

TEST_F(PlanningCommands, UpsertCells) {
  const auto ana = resource("Ana");
  const auto w = row(PlanningRowKind::Resource, std::nullopt, ana);
  // An empty list is a success that writes nothing.
  ASSERT_TRUE(resource_planning_local_upsert_cells(state, {}));
  // The bucket type is part of a cell's key, so a week and a month starting on the same day are
  // two cells. The trailing space in the third start is deliberate, and 250 shows that
  // allocations, unlike a resource's capacity, may exceed 100.
  ASSERT_TRUE(resource_planning_local_upsert_cells(
      state, {{cell(w, "2025-01-06", 10, 20), cell(w, "2025-01-06", 1, 2, PlanningBucketType::Month),
               cell(w, "2025-01-13 ", 250, 0)}}));
  // Remembers the id and the creation time, which have to survive the second upsert of the same
  // cell.
  const auto first = rows("SELECT id, created_at FROM planning_cells WHERE bucket_type = 'week' AND bucket_start_date = '2025-01-06'");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::regex_match(first[0], std::regex("planning-cell-[0-9]+-[0-9]+\\|[0-9]+"))) << first[0];

  // The same row, bucket type and start: one cell, the first id and creation.
  ASSERT_TRUE(resource_planning_local_upsert_cells(
      state, {{cell(w, "2025-01-06", 30, 40, PlanningBucketType::Week, "2025-01-19"), cell(w, "2025-01-13", 5, 5)}}));
  EXPECT_EQ(rows("SELECT id, created_at FROM planning_cells WHERE bucket_type = 'week' AND bucket_start_date = '2025-01-06'"),
            first);
  // The brackets make a trailing space visible. Three cells and then two more leave four: the week
  // of 2025-01-06 was overwritten, while "2025-01-13" and "2025-01-13 " are different keys because
  // the start is stored as given.
  EXPECT_EQ(rows("SELECT bucket_type, '[' || bucket_start_date || ']', bucket_end_date, estimation_pct, "
                 "actual_allocation_pct, user_id, workspace_id, updated_at >= created_at FROM planning_cells "
                 "ORDER BY bucket_start_date, bucket_type"),
            (V{"month|[2025-01-06]|2025-01-12|1|2|local|default|1", "week|[2025-01-06]|2025-01-19|30|40|local|default|1",
               "week|[2025-01-13]|2025-01-12|5|5|local|default|1", "week|[2025-01-13 ]|2025-01-12|250|0|local|default|1"}));
}

TEST_F(PlanningCommands, UpsertCellsIsAllOrNothing) {
  const auto ana = resource("Ana");
  const auto w = row(PlanningRowKind::Resource, std::nullopt, ana);
  struct Case {
    PlanningCellUpsertInput bad;
    std::string expected;
  };
  // The values are checked before the dates, so -1 wins over the start "x", and the start before
  // the end, so 2025-02-30 wins over "nonsense". Dates have to exist in the calendar: 2025 is no
  // leap year and has no 29 February. The message shows the trimmed date.
  const Case cases[] = {
      {cell(w, "x", -1, 0), "Allocation values must be non-negative integers."},
      {cell(w, "x", 0, -1), "Allocation values must be non-negative integers."},
      {cell(w, " 2025-02-30 ", 0, 0, PlanningBucketType::Day, "nonsense"), "Invalid date: 2025-02-30"},
      {cell(w, "2025-02-28", 0, 0, PlanningBucketType::Day, "2025-02-29"), "Invalid date: 2025-02-29"},
      {cell("ghost", "2025-02-28"), "Planning row not found."},
      {cell(w + " ", "2025-02-28"), "Planning row not found."},
  };
  for (const auto& c : cases) {
    // The bad cell comes last, after two good ones, so a command that wrote as it went would leave
    // two rows and fail the count below.
    const auto r = resource_planning_local_upsert_cells(state, {{cell(w, "2025-01-06"), cell(w, "2025-01-13"), c.bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM planning_cells"), (V{"0"})) << c.expected;
  }
}

TEST_F(PlanningCommands, Milestones) {
  const auto first = resource_planning_local_create_milestone(state, {" Kick-off ", " 2025-03-01 ", " teal ", std::nullopt});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(first->id, std::regex("planning-milestone-[0-9]+-[0-9]+"))) << first->id;
  EXPECT_EQ(first->name, "Kick-off");
  EXPECT_EQ(first->color_token, "teal");
  // The date is checked in trimmed form but stored as given, unlike the name and the colour, which
  // are stored trimmed.
  EXPECT_EQ(first->milestone_date, " 2025-03-01 ");
  EXPECT_EQ(first->display_order, 0);
  EXPECT_EQ(first->created_by_user_id, "local");
  ASSERT_TRUE(resource_planning_local_create_milestone(state, {"Beta", "2025-03-01", "red", 7}));
  const auto next = resource_planning_local_create_milestone(state, {"Launch", "2025-03-01", "red", std::nullopt});
  ASSERT_TRUE(next);
  // One above the highest order, 7 + 1, and not the number of milestones, which would give 2.
  EXPECT_EQ(next->display_order, 8);

  const auto updated = resource_planning_local_update_milestone(state, {first->id, " Start ", "2025-4-1", "blue ", -2});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "Start");
  // A month and a day without leading zeros are accepted and kept as typed.
  EXPECT_EQ(updated->milestone_date, "2025-4-1");
  EXPECT_EQ(updated->color_token, "blue");
  EXPECT_EQ(updated->display_order, -2);
  EXPECT_EQ(updated->created_at, first->created_at);

  struct Case {
    std::string name, color, date, expected;
  };
  // Name, colour and date are checked in that order: the first row is wrong in all three and
  // reports the name, the second is wrong in two and reports the colour.
  const Case checks[] = {
      {" ", " ", "bad", "Milestone name is required."},
      {"n", "\t", "bad", "Milestone color is required."},
      {"n", "c", "01.03.2025", "Invalid date: 01.03.2025"},
      {"n", "c", " 2025-02-29 ", "Invalid date: 2025-02-29"},
  };
  for (const auto& c : checks) {
    // The command takes the date before the colour, the other way round from the fields of Case.
    // All four members are strings, so the compiler would not notice a mix-up.
    EXPECT_EQ(resource_planning_local_create_milestone(state, {c.name, c.date, c.color, std::nullopt}).error(), c.expected);
    // The id is a real one here, so an update has to apply the same checks as a create, with the
    // same texts.
    EXPECT_EQ(resource_planning_local_update_milestone(state, {first->id, c.name, c.date, c.color, 0}).error(), c.expected);
  }
  EXPECT_EQ(resource_planning_local_update_milestone(state, {"ghost", "n", "2025-01-01", "c", 0}).error(),
            "Planning milestone not found.");
  EXPECT_EQ(resource_planning_local_delete_milestone(state, {"ghost"}).error(), "Planning milestone not found.");
  ASSERT_TRUE(resource_planning_local_delete_milestone(state, {first->id}));
  // Just the first milestone is gone, and the others keep their orders without being renumbered.
  EXPECT_EQ(rows("SELECT name, display_order FROM planning_milestones ORDER BY display_order"), (V{"Beta|7", "Launch|8"}));
}

TEST_F(PlanningCommands, OpeningFailuresComeFirst) {
  db::DatabaseState broken{dir.path(), dir / "missing" / "dir" / "x.sqlite3"};
  const auto none = std::nullopt;
  // Nearly all of these inputs would also fail a check of their own, such as a blank name, a
  // capacity of 500 or a bad date. Getting the database error from each proves that opening comes
  // first. Creating a row is left out because it checks the kind before opening, as tested above.
  const V errors{
      resource_planning_local_matrix(broken, {PlanningBucketType::Day, "bad", "bad"}).error(),
      resource_planning_local_create_department(broken, {""}).error(),
      resource_planning_local_update_department(broken, {"d", ""}).error(),
      resource_planning_local_create_resource(broken, {"", PlanningResourceType::Person, none, 500}).error(),
      resource_planning_local_update_resource(broken, {"r", none, none, none, 500}).error(),
      resource_planning_local_delete_resource(broken, {"r"}).error(),
      resource_planning_local_update_row(broken, {"r", 0}).error(),
      resource_planning_local_delete_row(broken, {"r"}).error(),
      resource_planning_local_upsert_cells(broken, {{cell("r", "bad", -1, -1)}}).error(),
      resource_planning_local_create_milestone(broken, {"", "", "", none}).error(),
      resource_planning_local_update_milestone(broken, {"m", "", "", "", 0}).error(),
      resource_planning_local_delete_milestone(broken, {"m"}).error(),
  };
  for (const auto& e : errors) EXPECT_EQ(e, "database_operation_failed");

  // Makes the shared path itself unreadable, which fails earlier than opening the file does and
  // has its own text.
  testing::poison(*state.active_path);
  EXPECT_EQ(resource_planning_local_create_department(state, {"x"}).error(), "Failed to access active database path");
}

}  // namespace
}  // namespace tovemar::planning
