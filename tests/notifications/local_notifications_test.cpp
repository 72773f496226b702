// The local notification list on a prepared database: listing limits and
// order, batches stored whole or not at all, read times that survive, the
// refusal to take over another workspace's item, and marking read.
#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/notifications/local_notifications.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::notifications {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_rows;
using testing::query_value;

// Raw SQL goes through conn_ while the functions under test go through state_, so what one side
// writes must be visible to the other.
class NotificationsLocal : public testing::PreparedDatabaseTest {
 protected:
  // The base set-up comes first because conn_ is used right after it. The active workspace setting
  // and the token must name the same workspace, or a batch with items is refused.
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'default')");
    token_.workspace_id = "default";
  }
  // The record is filled by position, so the arguments must follow the field order of
  // NotificationLocalRecord. The title derives from the id, as in "Title a".
  static NotificationLocalRecord item(const std::string& id, std::int64_t created,
                                      std::optional<std::int64_t> read_at = std::nullopt,
                                      const std::string& workspace = "default") {
    return NotificationLocalRecord{id, workspace, "comment", "Title " + id, "Body", std::nullopt, std::nullopt,
                                   created, read_at};
  }
  Result<OkResult> upsert(const std::vector<NotificationLocalRecord>& items) {
    return notifications_local_upsert(runtime_, state_, token_, items);
  }
  // A failed listing is recorded as a test failure and returned as an empty list, so callers check
  // the size before they use front().
  std::vector<std::string> listed(std::optional<std::int64_t> limit, const std::string& workspace = "default") {
    const auto list = notifications_local_list(runtime_, state_, workspace, limit);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& n : *list) ids.push_back(n.id);
    }
    return ids;
  }

  state::AppRuntimeState runtime_;
  // Built from the base class's dir_ and path_ when the fixture is constructed, before SetUp runs,
  // so both must already have their values by then.
  db::DatabaseState state_{dir_.path(), path_};
  state::NativeWorkspaceOperationToken token_;
};

TEST_F(NotificationsLocal, ListIsNewestFirstWithinItsLimit) {
  std::vector<NotificationLocalRecord> many;
  // 510 items exceed the largest page of 500, which makes the cap visible. The creation time
  // equals the index, so n509 is the newest.
  for (int i = 0; i < 510; ++i) many.push_back(item("n" + std::to_string(i), i));
  ASSERT_TRUE(upsert(many));
  const struct {
    std::optional<std::int64_t> limit;
    // No limit gives 100 rows; a given one is clamped to 1 through 500, so 0 and -5 give 1, 20
    // stays 20 and 1000 gives 500.
    std::size_t expected;
  } cases[] = {{std::nullopt, 100}, {0, 1}, {-5, 1}, {20, 20}, {1000, 500}};
  for (const auto& c : cases) {
    const auto ids = listed(c.limit);
    // The -999 only labels the missing limit in a failure message.
    ASSERT_EQ(ids.size(), c.expected) << c.limit.value_or(-999);
    EXPECT_EQ(ids.front(), "n509");
  }
  // A blank id is the default workspace; the rows read are the resolved one's.
  EXPECT_EQ(listed(5, "  ").size(), 5u);
  EXPECT_TRUE(listed(5, "default ").size() == 5u);
}

TEST_F(NotificationsLocal, ReadTimeSurvivesANullAndIsReplacedByAValue) {
  ASSERT_TRUE(upsert({item("a", 1, 50)}));
  auto changed = item("a", 2);
  changed.title = "New title";
  ASSERT_TRUE(upsert({changed}));
  // The second upsert replaces title and creation time, but its empty read time leaves the stored
  // 50 in place.
  EXPECT_EQ(query_rows(conn_, "SELECT title, created_at, read_at FROM notifications_local WHERE id = 'a'"),
            std::vector<std::string>{"New title|2|50"});
  ASSERT_TRUE(upsert({item("a", 2, 70)}));
  EXPECT_EQ(query_int(conn_, "SELECT read_at FROM notifications_local WHERE id = 'a'"), 70);
}

TEST_F(NotificationsLocal, BatchOfOneWorkspaceStoresItsTrimmedId) {
  // Both spellings trim to "default", so they count as one workspace and match the token.
  ASSERT_TRUE(upsert({item("a", 1, std::nullopt, " default"), item("b", 2, std::nullopt, "default\t")}));
  EXPECT_EQ(query_rows(conn_, "SELECT id, workspace_id FROM notifications_local ORDER BY id"),
            (std::vector<std::string>{"a|default", "b|default"}));

  const auto mixed = upsert({item("c", 3), item("d", 4, std::nullopt, "other")});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "workspace_access_denied");
  // Still the two rows from before: item c, valid by itself, was not stored either.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM notifications_local"), 2);
}

TEST_F(NotificationsLocal, EmptyBatchNeedsNoCurrentToken) {
  token_.workspace_id = "another";
  EXPECT_TRUE(upsert({}));
  // The item belongs to the active workspace, so the refusal comes from the token alone.
  const auto refused = upsert({item("a", 1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "workspace_access_denied");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM notifications_local"), 0);
}

TEST_F(NotificationsLocal, AnotherWorkspacesItemIsNotTakenOver) {
  exec_sql(conn_, "INSERT INTO notifications_local(id, workspace_id, type, title, body, created_at) "
                  "VALUES ('theirs', 'ws-other', 't', 'Theirs', 'b', 1)");
  // The acceptable item stands first, so its absence below shows that nothing stored ahead of the
  // refused one remains.
  const auto refused = upsert({item("mine", 2), item("theirs", 3)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "workspace_access_denied");
  EXPECT_EQ(query_rows(conn_, "SELECT id, workspace_id, title FROM notifications_local ORDER BY id"),
            std::vector<std::string>{"theirs|ws-other|Theirs"});
}

TEST_F(NotificationsLocal, FailingItemLeavesNoneOfTheBatch) {
  // RAISE(ABORT) undoes only the failing statement, not earlier ones of the same transaction. The
  // bad item sits third, so a count of 0 proves that the upsert itself takes back a and b.
  exec_sql(conn_, "CREATE TRIGGER refuse_bad BEFORE INSERT ON notifications_local WHEN NEW.id = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto failed = upsert({item("a", 1), item("b", 2), item("bad", 3), item("d", 4), item("e", 5)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DB local notifications upsert failed: refused");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM notifications_local"), 0);
}

TEST_F(NotificationsLocal, MarkReadInTheActiveWorkspaceOnly) {
  ASSERT_TRUE(upsert({item("a", 1), item("b", 2)}));
  exec_sql(conn_, "INSERT INTO notifications_local(id, workspace_id, type, title, body, created_at) "
                  "VALUES ('theirs', 'ws-other', 't', 'T', 'b', 1)");
  ASSERT_TRUE(notifications_local_mark_read(runtime_, state_, "a", 123));
  EXPECT_EQ(query_int(conn_, "SELECT read_at FROM notifications_local WHERE id = 'a'"), 123);
  // Taken before the call, so a read time filled in from the clock cannot be smaller.
  const std::int64_t before = time::now_millis();
  ASSERT_TRUE(notifications_local_mark_read(runtime_, state_, "b", std::nullopt));
  EXPECT_GE(query_int(conn_, "SELECT read_at FROM notifications_local WHERE id = 'b'"), before);
  // An item of another workspace and an id that does not exist give the same error, so the caller
  // cannot tell them apart.
  for (const char* id : {"theirs", "missing"}) {
    const auto refused = notifications_local_mark_read(runtime_, state_, id, 1);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), "workspace_access_denied");
  }
  // The row exists, so no value here means its read time is still NULL.
  EXPECT_FALSE(query_value(conn_, "SELECT read_at FROM notifications_local WHERE id = 'theirs'"));
}

}  // namespace
}  // namespace tovemar::notifications
