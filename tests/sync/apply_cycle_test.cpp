// Pulled changes of every entity of the work-item families (and a booking
// link) through a whole
// sync run with the real appliers installed: applied in page order, stamped
// with their change ids, and a failing change taking the page's
// acknowledgements back with it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sqlite_helpers.h"
#include "sync/apply_hooks.h"
#include "sync_apply/apply_steps.h"
#include "sync/sync_cycle.h"
#include "sync/sync_fixture.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::FakeReply;
using testing::FakeSyncBackend;
using testing::kSyncWsA;
using testing::query_rows;
using testing::uuid_n;

// The steps are installed through free functions and not on the fixture object, so the destructor
// replaces them with an empty set; otherwise they would stay in place for later tests of the same
// process.
class SyncApplyCycle : public testing::SyncFixture {
 protected:
  SyncApplyCycle() { sync_apply::install_sync_apply_steps(); }
  ~SyncApplyCycle() override { install_pulled_change_steps({}); }

  static json change(std::int64_t id, const std::string& type, const std::string& entity, const std::string& op,
                     const json& data) {
    return {{"changeId", id}, {"entityType", type}, {"entityId", entity}, {"op", op}, {"data", data}};
  }
};

// One page carries 13 changes that depend on each other, so the final rows prove the order: a tag
// and a section are created, used by a task and a note, and deleted only afterwards.
TEST_F(SyncApplyCycle, EveryFamilyAppliedInPageOrder) {
  const std::string ws = kSyncWsA;
  // Starts in another workspace with version 99. Change 12 is the last to touch it, so it ends in
  // the run's workspace with version 12, although that is lower.
  exec_sql(conn, "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at, server_version) VALUES "
                 "('t-old', 'local', 'other-ws', 'old', 1, 1, 99)");
  const json changes = json::array({
      change(1, "tag", "g1", "create", {{"set", {{"name", "Red"}}}}),
      change(2, "note_section", "s1", "create", {{"set", {{"name", "Inbox"}}}}),
      change(3, "template", "tp1", "create", {{"set", {{"name", "Weekly"}, {"autoTags", {"x"}}}}}),
      change(4, "task", "t1", "create", {{"set", {{"title", "Plan"}, {"tagIds", {"g1"}}}}}),
      change(5, "note", "n1", "create", {{"set", {{"title", "Notes"}, {"sectionId", "s1"}}}}),
      change(6, "task_note_link", "t1", "link", {{"noteId", "n1"}}),
      change(7, "personal_work_item_focus_rank", "t1", "upsert", {{"rank", 1}}),
      change(8, "task", "t1", "patch", {{"set", {{"title", "Plan 2"}}}, {"tags", {{"add", {"b"}}, {"remove", {"g1"}}}}}),
      change(9, "task", "t-old", "patch", {{"set", {{"status", "ongoing"}}}}),
      change(10, "note_section", "s1", "delete", json::object()),
      change(11, "tag", "g1", "delete", nullptr),
      change(12, "task", "t-old", "delete", nullptr),
      change(13, "booking_link", "b1", "upsert", {{"set", {{"title", "x"}}}}),
  });
  // The reply below acknowledges this mutation as applied, which is why the outbox is empty after
  // the run.
  enqueue(uuid_n(1));
  backend.push_reply(FakeReply{
      200, FakeSyncBackend::answer(json::array({{{"mutationId", uuid_n(1)}, {"status", "applied"}}}), 40, changes), {}});
  const auto r = run();
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.pulled_changes, 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  // For t1, change 4 stores the tag g1, then change 8 adds b and removes g1, which leaves ["b"].
  // Its version stays 8 because the link and the rank, changes 6 and 7, came before. '-' sorts
  // before '1', so t-old is the first row.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || title || '|' || tag_ids || '|' || server_version || '|' || "
                             "workspace_id || '|' || status || '|' || (deleted_at IS NOT NULL) FROM tasks ORDER BY id"),
            (std::vector<std::string>{"t-old|old|[]|12|" + ws + "|ongoing|1", "t1|Plan 2|[\"b\"]|8|" + ws + "|new|0"}));
  // The tag name was resolved while the tag was live (the reference was no
  // UUID, so it stays as sent).
  EXPECT_EQ(value("SELECT title || '|' || IFNULL(section_id, '-') || '|' || server_version FROM notes"), "Notes|-|5");
  // Change 10 deleted the section and took it off the note, whose section is "-" above while its
  // version is still the 5 of its own change.
  EXPECT_EQ(value("SELECT (deleted_at IS NOT NULL) || '|' || server_version FROM note_sections"), "1|10");
  EXPECT_EQ(value("SELECT (deleted_at IS NOT NULL) || '|' || server_version FROM tags"), "1|11");
  EXPECT_EQ(value("SELECT auto_tags || '|' || server_version || '|' || workspace_id FROM templates WHERE id = 'tp1'"),
            "[\"x\"]|3|" + ws);
  EXPECT_EQ(value("SELECT task_id || '-' || note_id FROM task_note_links"), "t1-n1");
  // Change 7 names no user, so the rank belongs to the user of the run.
  EXPECT_EQ(value("SELECT user_id || ':' || task_id || ':' || rank FROM personal_work_item_focus_ranks"), "u1:t1:1");
  // Booking rows are written by their own step and stamped like the others.
  EXPECT_EQ(value("SELECT title || '|' || server_version || '|' || workspace_id FROM workspace_booking_links"),
            "x|13|" + ws);
  // The cursor is the 40 of the reply and not the highest change id, 13.
  EXPECT_EQ(value("SELECT cursor FROM sync_state"), "40");
}

TEST_F(SyncApplyCycle, AFailingChangeTakesTheAcknowledgementsBack) {
  enqueue(uuid_n(1));
  // Lets change 1 write its task and makes change 2 fail, so there is something to take back when
  // the page stops.
  exec_sql(conn, "CREATE TRIGGER no_notes BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const json changes = json::array({change(1, "task", "t1", "create", {{"set", {{"title", "A"}}}}),
                                    change(2, "note", "n1", "create", json::object()),
                                    change(3, "task", "t2", "create", json::object())});
  backend.push_reply(FakeReply{
      200, FakeSyncBackend::answer(json::array({{{"mutationId", uuid_n(1)}, {"status", "applied"}}}), 9, changes), {}});
  // Called directly because the test needs the error itself and not the outcome of a finished run.
  auto r = run_sync_cycle(runtime, *state, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB note ensure failed: injected");
  // The mutation waits to be sent again, the task of change 1 is gone, and the cursor is still 0
  // instead of the reply's 9, so the next run asks from the same place.
  EXPECT_EQ(value("SELECT status FROM outbox"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(value("SELECT cursor FROM sync_state"), "0");
}

}  // namespace
}  // namespace tovemar::sync
