// Planning writes while another connection holds the file's write lock: each
// waits for the lock under the busy time-out and then succeeds, where a
// transaction that read first would be refused at once ("database is locked").
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "db/database_state.h"
#include "features/planning/departments_resources.h"
#include "features/planning/rows_cells.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::planning {
namespace {

using namespace std::chrono_literals;

// Takes the write lock on another connection, writes, and commits after
// `hold`; the constructor returns once the lock is held.
class WriteLockHolder {
 public:
  WriteLockHolder(const std::filesystem::path& path, std::chrono::milliseconds hold)
      : thread_([this, path, hold] {
          auto conn = testing::open_test_db(path);
          testing::exec_sql(conn, "BEGIN IMMEDIATE; UPDATE planning_resources SET name = name");
          taken_.count_down();
          std::this_thread::sleep_for(hold);
          testing::exec_sql(conn, "COMMIT");
        }) {
    taken_.wait();
  }
  ~WriteLockHolder() { thread_.join(); }

 private:
  std::latch taken_{1};
  std::thread thread_;
};

// A prepared file with one resource, its row and one cell.
struct Plan {
  Plan() {
    testing::copy_prepared_database(path);
    const auto created =
        resource_planning_local_create_resource(state, {"Ana", PlanningResourceType::Person, std::nullopt, 50});
    EXPECT_TRUE(created) << created.error();
    if (created) resource_id = created->id;
    const auto made = resource_planning_local_create_row(
        state, {PlanningRowKind::Resource, std::nullopt, resource_id, std::nullopt});
    EXPECT_TRUE(made) << made.error();
    if (made) row_id = made->id;
    EXPECT_TRUE(upsert("2025-01-06"));
  }

  Result<OkResult> upsert(const std::string& start) {
    return resource_planning_local_upsert_cells(state, {{{row_id, PlanningBucketType::Week, start, "2025-01-12", 10, 20}}});
  }
  std::int64_t count(const std::string& sql) {
    auto conn = testing::open_test_db(path);
    return testing::query_int(conn, sql);
  }

  testing::TempDir dir;
  std::filesystem::path path = dir / "tovemar.sqlite3";
  db::DatabaseState state{dir.path(), path};
  std::string resource_id;
  std::string row_id;
};

TEST(PlanningContention, WritesWaitForAnotherConnectionsWriteLock) {
  struct Case {
    const char* name;
    std::function<Result<OkResult>(Plan&)> write;
    const char* check_sql;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"cell upsert (reads the row first)", [](Plan& p) { return p.upsert("2025-01-13"); },
       "SELECT COUNT(*) FROM planning_cells", 2},
      {"row delete", [](Plan& p) { return resource_planning_local_delete_row(p.state, {p.row_id}); },
       "SELECT COUNT(*) FROM planning_rows", 0},
      {"resource delete (reads its rows first)",
       [](Plan& p) { return resource_planning_local_delete_resource(p.state, {p.resource_id}); },
       "SELECT COUNT(*) FROM planning_resources", 0},
  };
  for (const auto& c : cases) {
    Plan plan;
    const auto started = std::chrono::steady_clock::now();
    Result<OkResult> written = OkResult{};
    {
      WriteLockHolder holder(plan.path, 300ms);
      written = c.write(plan);
    }
    EXPECT_TRUE(written) << c.name << ": " << (written ? "" : written.error());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << c.name;
    EXPECT_EQ(plan.count(c.check_sql), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tovemar::planning
