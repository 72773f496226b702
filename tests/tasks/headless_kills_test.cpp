// Tasks made on the device survive a host killed at any moment: every
// stored task reaches the outbox and a completed recurring task always has
// its next occurrence, whatever instant the kill lands on.
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"

namespace tovemar::tasks {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::ok;
using testing::TempDir;

constexpr const char* kWs = testing::kServerWorkspace;

class TasksHeadlessKills : public ::testing::Test, protected testing::SignedInHome {
 protected:
  void sql(const std::string& text) { testing::exec_sql(user_db(), text); }
  std::int64_t count(const std::string& text) { return testing::query_int(user_db(), text); }


  // Fresh checklist lines for both notes, so every run makes new tasks.
  void new_lines(int round) {
    std::string extract, points;
    for (int i = 0; i < 10; ++i) extract += "- [ ] Extract " + std::to_string(round) + "." + std::to_string(i) + "\n";
    for (int i = 0; i < 40; ++i) points += "- [ ] Point " + std::to_string(round) + "." + std::to_string(i) + " !h\n";
    sql("UPDATE notes SET body_md = '" + extract + "' WHERE id = 'n1'");
    sql("UPDATE notes SET body_md = '" + points + "' WHERE id = 'n2'");
  }

  // Tasks stored without their queued creation (the seeded series start
  // excepted), and completed occurrences the series did not go on from.
  void expect_whole(const std::string& when) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks t WHERE t.id <> 'r0' AND NOT EXISTS "
                    "(SELECT 1 FROM outbox o WHERE o.entity_id = t.id AND o.op = 'create')"),
              0)
        << when;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks d WHERE d.is_recurring = 1 AND d.is_done = 1 AND NOT EXISTS "
                    "(SELECT 1 FROM tasks n WHERE n.recur_parent_id = 'r0' AND n.due_date > d.due_date)"),
              0)
        << when;
  }

};

TEST_F(TasksHeadlessKills, EveryMadeTaskReachesTheOutbox) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  {
    auto host = start();
    activate_server_workspace(*host, testing::kServerWorkspaceBootstrapped);
    sql(std::string("INSERT INTO notes(id, user_id, workspace_id, title, body_md, created_at, updated_at) VALUES "
                    "('n1', 'local', '") +
        kWs + "', 'Extract', '', 1, 1), ('n2', 'local', '" + kWs +
        "', 'Points', '', 1, 1);"
        "INSERT INTO tasks(id, user_id, workspace_id, title, due_date, in_inbox, is_recurring, recur_rule, created_at, "
        "updated_at, last_touched_at) VALUES ('r0', 'local', '" +
        kWs + "', 'Daily', '2024-03-01', 0, 1, 'daily', 1, 1, 1)");
  }

  // How long the three commands take here (a sanitizer build on a loaded
  // machine is many times slower): the kills are spread over that time.
  std::chrono::milliseconds span{0};
  {
    new_lines(0);
    auto host = start();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ok(*host, "note_action_points_sync", {{"noteId", "n2"}})["createdCount"], 40);
    EXPECT_EQ(ok(*host, "note_extract_tasks", {{"noteId", "n1"}})["created"].size(), 10u);
    EXPECT_EQ(ok(*host, "task_toggle_done", {{"id", "r0"}})["isDone"], true);
    span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
  expect_whole("after the timed round");

  constexpr int kRounds = 16;
  for (int round = 1; round <= kRounds; ++round) {
    new_lines(round);
    const auto open = testing::query_text(
        user_db(), "SELECT id FROM tasks WHERE is_recurring = 1 AND is_done = 0 ORDER BY due_date DESC LIMIT 1");
    auto host = start();
    std::vector<json> lines = {
        {{"id", "points"}, {"cmd", "note_action_points_sync"}, {"args", {{"noteId", "n2"}}}},
        {{"id", "extract"}, {"cmd", "note_extract_tasks"}, {"args", {{"noteId", "n1"}}}},
    };
    if (open) lines.push_back({{"id", "toggle"}, {"cmd", "task_toggle_done"}, {"args", {{"id", *open}}}});
    std::shuffle(lines.begin(), lines.end(), rng);
    for (const auto& line : lines) host->send_line(line.dump());
    const auto span_ms = static_cast<int>(span.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, span_ms + 20)(rng)));
    host->kill_hard();
    expect_whole("after round " + std::to_string(round));
  }

  // A last run unkilled: the commands still answer and the series goes on.
  new_lines(kRounds + 1);
  auto host = start();
  const auto open = testing::query_text(
      user_db(), "SELECT id FROM tasks WHERE is_recurring = 1 AND is_done = 0 ORDER BY due_date DESC LIMIT 1");
  ASSERT_TRUE(open) << "the series stopped";
  EXPECT_EQ(ok(*host, "task_toggle_done", {{"id", *open}})["isDone"], true);
  EXPECT_EQ(ok(*host, "note_action_points_sync", {{"noteId", "n2"}})["createdCount"], 40);
  EXPECT_EQ(ok(*host, "note_extract_tasks", {{"noteId", "n1"}})["created"].size(), 10u);
  expect_whole("at the end");
  const auto made = count("SELECT COUNT(*) FROM tasks") - 1 - 2 * 51;
  std::fprintf(stderr, "tasks made over %d killed rounds: %lld (the three commands take %lld ms)\n", kRounds,
               static_cast<long long>(made), static_cast<long long>(span.count()));
  EXPECT_GT(made, 0) << "no kill landed after a command had begun writing";
}

}  // namespace
}  // namespace tovemar::tasks
