// The planning loaders on a prepared database file: filters, orders, the
// reading of stored texts, failures, and the review snapshot's counts.
#include <gtest/gtest.h>

#include "features/planning/planning_matrix.h"
#include "features/planning/planning_store.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace tovemar::planning {
namespace {

using testing::exec_sql;

// gtest builds a new fixture object for every test, and conn_ comes from the base class. The tests
// count on starting with the tables present and without planning rows: one drops tables and
// another expects empty lists.
class PlanningStore : public testing::PreparedDatabaseTest {};

// Works for any record with an id. A failed load is reported with its error and then yields an
// empty list, so where V{} is expected it is the EXPECT_TRUE that tells a failure from a truly
// empty result.
template <class Rec>
std::vector<std::string> ids_of(const Result<std::vector<Rec>>& list) {
  std::vector<std::string> out;
  EXPECT_TRUE(list) << list.error();
  if (list) {
    for (const auto& r : *list) out.push_back(r.id);
  }
  return out;
}

using V = std::vector<std::string>;

TEST_F(PlanningStore, EmptyTablesGiveEmptyLists) {
  EXPECT_TRUE(planning_departments_load(conn_, "default")->empty());
  EXPECT_TRUE(planning_resources_load(conn_, "default")->empty());
  EXPECT_TRUE(planning_rows_load(conn_, "default")->empty());
  EXPECT_TRUE(planning_cells_load(conn_, "default", PlanningBucketType::Day, "0000-01-01", "9999-12-31")->empty());
  EXPECT_TRUE(resource_planning_local_list_milestones(conn_, "default")->empty());
  EXPECT_TRUE(planning_cells_export_load(conn_, "default")->empty());
}

TEST_F(PlanningStore, FiltersAndOrders) {
  // The departments that must not appear are named 'aaa' and would come first if they slipped
  // through. The one of d-other-user differs from the wanted user just by the capital in 'Local',
  // so the user id is compared with case.
  exec_sql(conn_, R"(
    INSERT INTO planning_departments (id, user_id, workspace_id, name, created_by_user_id, created_at, updated_at) VALUES
      ('d-beta', 'local', 'default', 'beta', 'local', 1, 1),
      ('d-alpha-late', 'local', 'default', 'alpha', 'local', 3, 3),
      ('d-Alpha-early', 'local', 'default', 'Alpha', 'local', 2, 2),
      ('d-other-user', 'Local', 'default', 'aaa', 'local', 1, 1),
      ('d-other-ws', 'local', 'w2', 'aaa', 'local', 1, 1);
    INSERT INTO planning_resources (id, user_id, workspace_id, resource_type, name, department_id, capacity_pct,
                                    created_by_user_id, created_at, updated_at) VALUES
      ('r-machine', 'local', 'default', 'machine', 'b', 'd-beta', 100, 'local', 1, 1),
      ('r-Machine', 'local', 'default', 'Machine', 'c', NULL, 0, 'local', 1, 1),
      ('r-robot', 'local', 'default', 'robot', 'd', NULL, 0, 'local', 1, 1),
      ('r-place', 'local', 'default', 'place', 'A', NULL, 70, 'local', 1, 1),
      ('r-other-ws', 'local', 'w2', 'place', 'A', NULL, 70, 'local', 1, 1);
    INSERT INTO planning_rows (id, user_id, workspace_id, kind, department_id, resource_id, display_order,
                               created_at, updated_at) VALUES
      ('w-late', 'local', 'default', 'department', 'd-beta', NULL, 1, 5, 5),
      ('w-early', 'local', 'default', 'Department', NULL, 'r-place', 1, 4, 4),
      ('w-first', 'local', 'default', 'resource', NULL, 'r-machine', -3, 9, 9),
      ('w-other-user', 'someone', 'default', 'resource', NULL, 'r-machine', 0, 1, 1);
    INSERT INTO planning_milestones (id, user_id, workspace_id, name, milestone_date, color_token, display_order,
                                     created_by_user_id, created_at, updated_at) VALUES
      ('m-feb', 'local', 'default', 'x', '2025-02-01', 'red', 0, 'local', 1, 1),
      ('m-jan-2', 'local', 'default', 'x', '2025-01-01', 'red', 2, 'local', 1, 1),
      ('m-jan-1-late', 'local', 'default', 'x', '2025-01-01', 'red', 1, 'local', 9, 9),
      ('m-jan-1-early', 'local', 'default', 'x', '2025-01-01', 'red', 1, 'local', 8, 8),
      ('m-other-ws', 'local', 'w2', 'x', '2025-01-01', 'red', 0, 'local', 1, 1);
  )");

  // Name goes before creation time, as beta was created first and comes last; between the two
  // spellings of alpha the earlier creation comes first.
  EXPECT_EQ(ids_of(planning_departments_load(conn_, "default")), (V{"d-Alpha-early", "d-alpha-late", "d-beta"}));
  EXPECT_EQ(ids_of(planning_departments_load(conn_, "w2")), (V{"d-other-ws"}));

  const auto resources = planning_resources_load(conn_, "default");
  EXPECT_EQ(ids_of(resources), (V{"r-place", "r-machine", "r-Machine", "r-robot"}));
  // Stored types are compared byte for byte; anything unknown is a person.
  EXPECT_EQ((*resources)[0].resource_type, PlanningResourceType::Place);
  EXPECT_EQ((*resources)[1].resource_type, PlanningResourceType::Machine);
  EXPECT_EQ((*resources)[2].resource_type, PlanningResourceType::Person);
  EXPECT_EQ((*resources)[3].resource_type, PlanningResourceType::Person);
  EXPECT_EQ((*resources)[1].department_id, "d-beta");
  EXPECT_EQ((*resources)[0].department_id, std::nullopt);
  // Times are stored as milliseconds since 1970 in UTC and handed out as text, so a stored 1
  // becomes one thousandth of a second past midnight.
  EXPECT_EQ((*resources)[0].created_at, "1970-01-01T00:00:00.001Z");

  const auto rows = planning_rows_load(conn_, "default");
  // Display order leads and may be negative, so -3 comes first; the tie at 1 is settled by
  // creation time, 4 before 5.
  EXPECT_EQ(ids_of(rows), (V{"w-first", "w-early", "w-late"}));
  // The stored kind is 'Department' with a capital, which does not match "department" and so reads
  // as a resource row.
  EXPECT_EQ((*rows)[1].kind, PlanningRowKind::Resource);
  EXPECT_EQ((*rows)[2].kind, PlanningRowKind::Department);
  EXPECT_EQ((*rows)[0].display_order, -3);

  // Date, then display order, then creation time: m-jan-2 was created first among the January
  // rows, but its order 2 puts it after both rows of order 1, and m-feb comes last in spite of its
  // order 0.
  EXPECT_EQ(ids_of(resource_planning_local_list_milestones(conn_, "default")),
            (V{"m-jan-1-early", "m-jan-1-late", "m-jan-2", "m-feb"}));
}

TEST_F(PlanningStore, CellRangesCompareTextAsGiven) {
  exec_sql(conn_, R"(
    INSERT INTO planning_cells (id, user_id, workspace_id, planning_row_id, bucket_type, bucket_start_date,
                                bucket_end_date, estimation_pct, actual_allocation_pct, created_at, updated_at) VALUES
      ('c-05', 'local', 'default', 'w', 'day', '2025-01-05', '2025-01-05', 1, 1, 1, 1),
      ('c-06', 'local', 'default', 'w', 'day', '2025-01-06', '2025-01-06', 1, 1, 1, 1),
      ('c-31', 'local', 'default', 'w', 'day', '2025-01-31', '2025-01-31', 1, 1, 2, 2),
      ('c-20b', 'local', 'default', 'u', 'day', '2025-01-20', '2025-01-20', 1, 1, 9, 9),
      ('c-20a', 'local', 'default', 'w', 'day', '2025-01-20', '2025-01-20', 1, 1, 3, 3),
      ('c-feb', 'local', 'default', 'w', 'day', '2025-02-01', '2025-02-01', 1, 1, 1, 1),
      ('c-week', 'local', 'default', 'w', 'week', '2025-01-06', '2025-01-12', 1, 1, 1, 1),
      ('c-Month', 'local', 'default', 'v', 'Month', '2025-01-01', '2025-01-31', 1, 1, 1, 1),
      ('c-year', 'local', 'default', 'v', 'year', '2025-02-01', '2025-12-31', 1, 1, 1, 1),
      ('c-ws', 'local', 'w2', 'w', 'day', '2025-01-10', '2025-01-10', 1, 1, 1, 1);
  )");
  // Both bounds are inclusive. Of the two cells on January 20, c-20a comes first although c-20b
  // was inserted earlier and its row id 'u' sorts before 'w', so neither insertion nor row decides
  // the tie.
  EXPECT_EQ(ids_of(planning_cells_load(conn_, "default", PlanningBucketType::Day, "2025-01-06", "2025-01-31")),
            (V{"c-06", "c-20a", "c-20b", "c-31"}));
  // A blank sorts before every digit; an unpadded bound compares as text too.
  EXPECT_EQ(ids_of(planning_cells_load(conn_, "default", PlanningBucketType::Day, "2025-01-06", " 2025-01-31")), V{});
  // At the sixth character the bound has "1" where the stored dates have "0", so "2025-1-6" sorts
  // after all of them and no cell passes the lower bound. A caller has to pass padded dates to
  // find anything here.
  EXPECT_EQ(ids_of(planning_cells_load(conn_, "default", PlanningBucketType::Day, "2025-1-6", "2025-01-31")), V{});
  // Only the start date is held against the range: the week ends on January 12, past the upper
  // bound, and is still loaded.
  EXPECT_EQ(ids_of(planning_cells_load(conn_, "default", PlanningBucketType::Week, "2025-01-06", "2025-01-06")),
            (V{"c-week"}));
  // Stored bucket texts other than the four names only meet "month" in the
  // export, since the range loader compares the stored text.
  EXPECT_EQ(ids_of(planning_cells_load(conn_, "default", PlanningBucketType::Month, "2025-01-01", "2025-12-31")), V{});

  const auto all = planning_cells_export_load(conn_, "default");
  // The export takes every bucket type and date of the workspace. It sorts by row id, then by the
  // stored bucket text, then by start: c-week begins on January 6 but follows c-feb, because
  // 'week' sorts after 'day'.
  EXPECT_EQ(ids_of(all), (V{"c-20b", "c-Month", "c-year", "c-05", "c-06", "c-20a", "c-31", "c-feb", "c-week"}));
  EXPECT_EQ((*all)[1].bucket_type, PlanningBucketType::Month);
  EXPECT_EQ((*all)[2].bucket_type, PlanningBucketType::Month);
  EXPECT_EQ((*all)[8].bucket_type, PlanningBucketType::Week);
}

TEST_F(PlanningStore, InstantOutsideTheCalendarReadsAsNow) {
  // The creation time is the largest 64-bit number of milliseconds, far past the calendar, and is
  // replaced by the current time. The -1 is an ordinary instant, one millisecond before 1970, and
  // must not be caught by that fallback.
  exec_sql(conn_, R"(
    INSERT INTO planning_departments (id, user_id, workspace_id, name, created_by_user_id, created_at, updated_at)
    VALUES ('d', 'local', 'default', 'n', 'local', 9223372036854775807, -1);
  )");
  // The substituted time is not known exactly, so clock readings before and after the load bracket
  // it, with one millisecond of slack at the lower end.
  const auto before = time::now_millis();
  const auto list = planning_departments_load(conn_, "default");
  ASSERT_TRUE(list) << list.error();
  const auto read = time::parse_rfc3339((*list)[0].created_at);
  ASSERT_TRUE(read) << (*list)[0].created_at;
  EXPECT_GE(*read, before - 1);
  EXPECT_LE(*read, time::now_millis());
  EXPECT_EQ((*list)[0].updated_at, "1969-12-31T23:59:59.999Z");
}

TEST_F(PlanningStore, FailuresNameTheLoaderAndTheStep) {
  // SQLite keeps a value in its own type when the column's type cannot take it without loss, so
  // the text 'lots', the blob and 1.5 are all stored as they are. The loaders meet them only on
  // reading the row, and one bad row fails the whole list.
  exec_sql(conn_, R"(
    INSERT INTO planning_cells (id, user_id, workspace_id, planning_row_id, bucket_type, bucket_start_date,
                                bucket_end_date, estimation_pct, actual_allocation_pct, created_at, updated_at)
    VALUES ('c', 'local', 'default', 'w', 'day', '2025-01-06', '2025-01-06', 'lots', 1, 1, 1);
    INSERT INTO planning_milestones (id, user_id, workspace_id, name, milestone_date, color_token, display_order,
                                     created_by_user_id, created_at, updated_at)
    VALUES ('m', 'local', 'default', X'3432', '2025-01-01', 'red', 0, 'local', 1, 1);
    INSERT INTO planning_rows (id, user_id, workspace_id, kind, department_id, resource_id, display_order,
                               created_at, updated_at)
    VALUES ('w', 'local', 'default', 'resource', NULL, 'r', 1.5, 1, 1);
  )");
  // The index counts from zero in the order of the record's fields, without user_id: id,
  // workspace, row, bucket type, start, end, and then the estimation at 6.
  EXPECT_EQ(planning_cells_load(conn_, "default", PlanningBucketType::Day, "2025-01-01", "2025-12-31").error(),
            "DB planning cell parse failed: Invalid column type at index 6");
  EXPECT_EQ(planning_cells_export_load(conn_, "default").error(),
            "DB export planning cell parse failed: Invalid column type at index 6");
  EXPECT_EQ(resource_planning_local_list_milestones(conn_, "default").error(),
            "DB planning milestone parse failed: Invalid column type at index 2");
  EXPECT_EQ(planning_rows_load(conn_, "default").error(), "DB planning row parse failed: Invalid column type at index 5");

  // A missing table fails when the statement is prepared, before any row is read, so the message
  // names that step and carries SQLite's own text.
  exec_sql(conn_, "DROP TABLE planning_departments; DROP TABLE planning_resources;");
  EXPECT_EQ(planning_departments_load(conn_, "default").error(),
            "DB planning departments prepare failed: no such table: planning_departments");
  EXPECT_EQ(planning_resources_load(conn_, "default").error(),
            "DB planning resources prepare failed: no such table: planning_resources");
}

TEST_F(PlanningStore, ReviewCountsUseWeekBuckets) {
  // The result has two layers: a failure, or a success that may hold no counts. A workspace
  // without planning data gives a success with nothing in it.
  EXPECT_EQ(*planning_matrix_for_range(conn_, "ws", "2025-01-01", "2025-01-30"), std::nullopt);

  exec_sql(conn_, R"(
    INSERT INTO planning_departments (id, user_id, workspace_id, name, created_by_user_id, created_at, updated_at)
    VALUES ('d', 'local', 'ws', 'Ops', 'local', 1, 1);
  )");
  EXPECT_EQ(*planning_matrix_for_range(conn_, "ws", "2025-01-01", "2025-01-30"), (PlanningCounts{0, 0, 0, 1, 0}));

  // Only c1 gives a warning, with 20 against 10. If c3 or c4 got through, w2 would be counted as a
  // second row: c4 starts on Monday January 13, which is also the start of a week column, so only
  // its bucket type keeps it out.
  exec_sql(conn_, R"(
    INSERT INTO planning_resources (id, user_id, workspace_id, resource_type, name, department_id, capacity_pct,
                                    created_by_user_id, created_at, updated_at) VALUES
      ('r1', 'local', 'ws', 'person', 'a', 'd', 50, 'local', 1, 1),
      ('r2', 'local', 'ws', 'place', 'b', NULL, 50, 'local', 1, 1);
    INSERT INTO planning_rows (id, user_id, workspace_id, kind, department_id, resource_id, display_order,
                               created_at, updated_at) VALUES
      ('w1', 'local', 'ws', 'resource', NULL, 'r1', 0, 1, 1),
      ('w2', 'local', 'ws', 'department', 'd', NULL, 1, 1, 1);
    INSERT INTO planning_cells (id, user_id, workspace_id, planning_row_id, bucket_type, bucket_start_date,
                                bucket_end_date, estimation_pct, actual_allocation_pct, created_at, updated_at) VALUES
      ('c1', 'local', 'ws', 'w1', 'week', '2025-01-06', '2025-01-12', 10, 20, 1, 1),
      ('c2', 'local', 'ws', 'w2', 'week', '2025-01-06', '2025-01-12', 10, 10, 1, 1),
      ('c3', 'local', 'ws', 'w2', 'week', '2024-12-30', '2025-01-05', 10, 0, 1, 1),
      ('c4', 'local', 'ws', 'w2', 'day', '2025-01-13', '2025-01-13', 10, 0, 1, 1);
  )");
  // The first week begins on 2024-12-30, below the cell bounds: c3 is not
  // loaded, c4 is no week cell, c2 is even.
  EXPECT_EQ(*planning_matrix_for_range(conn_, "ws", "2025-01-01", "2025-01-30"), (PlanningCounts{1, 0, 1, 1, 1}));
  // A reversed range is refused with the same text that planning_columns_build gives, even though
  // the workspace has data.
  EXPECT_EQ(planning_matrix_for_range(conn_, "ws", "2025-01-30", "2025-01-01").error(),
            "Range end must be on or after range start.");
}

}  // namespace
}  // namespace tovemar::planning
