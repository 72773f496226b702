// The default workspace's data summary and its migration with the rebuilt
// outbox.
#include "workspace_access/default_data.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/active_database.h"
#include "json/json.h"
#include "session/device_identity.h"
#include "support/sqlite_helpers.h"

namespace tovemar::workspace_access {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_rows;
using Rows = std::vector<std::string>;

// The base class gives a prepared database file and the connection conn_. Tests arrange and
// inspect rows through conn_, while the code under test gets to the same file through state and
// the opener passed to it.
class WorkspaceAccessDefaultData : public testing::PreparedDatabaseTest {
 protected:
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    // Two possible targets are added. The id 'Default' differs from the built-in 'default' by case
    // alone, which later shows that ids are compared exactly.
    exec_sql(conn_, "INSERT INTO workspaces_local(id, name, role, updated_at) VALUES ('ws-t', 'T', 'R', 1), "
                    "('Default', 'Capital', 'R', 1)");
  }
  Result<DefaultWorkspaceLocalDataSummary> summary() {
    return default_workspace_local_data_summary(state, db::open_active_database);
  }
  Result<DefaultWorkspaceMigrationResult> migrate(std::string_view target) {
    // The opener and the device id routine are passed in as arguments, and the manifest is left at
    // its default. The manifest test calls the function directly in order to replace it.
    return migrate_default_workspace_data(state, target, db::open_active_database,
                                          session::sync_get_or_create_device_id);
  }
  // C++ builds the base class before this field, so dir_ and path_ exist when they are read here.
  db::DatabaseState state{dir_.path(), path_};
};

// Tasks: default, '' and another workspace; an archived one; one of another
// owner. Notes, sections, templates (custom, system, other owner), tags,
// outbox, sync_state and notifications of the default workspace.
constexpr const char* kDefaultData = R"sql(
  INSERT INTO tasks(id, user_id, workspace_id, title, due_date, priority, status, is_done, tag_ids, created_at,
                    updated_at, version, server_version)
  VALUES ('t1', 'local', 'default', 'Plan', '2024-01-05', 'high', 'new', 1, '["g1"]', 0, 1714555800250, 7, 0),
         ('t2', 'local', '', 'Blank ws', NULL, 'low', 'done', 0, 'not json', 1, 2, 3, 12),
         ('t3', 'local', 'ws-other', 'Elsewhere', NULL, 'low', 'new', 0, '[]', 1, 1, 1, 0),
         ('t4', 'someone', 'default', 'Foreign owner', NULL, 'low', 'new', 0, '[]', 1, 1, 1, 0);
  INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at, archived_at)
  VALUES ('t5', 'local', 'default', 'Archived', 1, 1, 99);
  INSERT INTO notes(id, user_id, workspace_id, title, body_md, tag_ids, created_at, updated_at)
  VALUES ('n1', 'local', 'default', 'Note', 'Body', '[1]', 1000, 2000);
  INSERT INTO note_sections(id, workspace_id, name, created_at, updated_at) VALUES ('s1', '', 'Sec', 1, 1);
  INSERT INTO templates(id, user_id, workspace_id, name, title_format, body_md, auto_tags, is_system, created_at,
                        updated_at)
  VALUES ('c1', 'local', 'default', 'Custom', 'F', 'B', '{', 0, 1, 1),
         ('c2', 'other', 'default', 'Other owner', 'F', 'B', '[]', 0, 1, 1),
         ('sys1', 'local', 'default', 'System', 'F', 'B', '[]', 1, 1, 1);
  INSERT INTO tags(id, workspace_id, name, created_at, updated_at, server_version) VALUES ('g1', 'default', 'red', 1, 1, 4);
  INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, client_ts, status,
                     created_at, updated_at)
  VALUES ('m-old', 'd', 'default', 'task', 'patch', 't1', '{}', 1, 'acked', 1, 1),
         ('m-keep', 'd', 'ws-t', 'task', 'patch', 'tx', '{}', 1, 'pending', 1, 1);
  INSERT INTO sync_state(workspace_id) VALUES ('default');
  INSERT INTO notifications_local(id, workspace_id, type, title, body, created_at)
  VALUES ('no1', 'default', 'info', 'T', 'B', 1);
)sql";

// Goes from an empty database, through a single outbox row, to the full data set, so a count can
// be traced to the rows that were just added.
TEST_F(WorkspaceAccessDefaultData, SummaryCountsOnlyTheDefaultWorkspace) {
  EXPECT_EQ(summary().value(), DefaultWorkspaceLocalDataSummary{});
  // The workspace id is blank and the status is 'rejected', yet the row counts. This one outbox
  // row is also enough to turn hasData true while the other counts stay at 0.
  exec_sql(conn_, "INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, "
                  "client_ts, status, created_at, updated_at) VALUES ('m', 'd', '', 'task', 'create', 't', '{}', 1, "
                  "'rejected', 1, 1)");
  EXPECT_EQ(json::to_text(summary().value()).value(),
            R"({"tasks":0,"notes":0,"noteSections":0,"templates":0,"tags":0,"outbox":1,"hasData":true})");
  // Removes the blank-workspace row, so that the outbox count below comes from m-old in the shared
  // data alone.
  exec_sql(conn_, "DELETE FROM outbox");
  exec_sql(conn_, kDefaultData);
  // Another workspace is made the active one to show that the summary looks at the default
  // workspace's rows whichever workspace is selected.
  exec_sql(conn_, "UPDATE settings SET value = 'ws-other' WHERE key = 'active_workspace_id'");
  // The four tasks are t1, t2, t4 and t5, so blank-workspace, foreign-owned and archived rows
  // count and t3 in ws-other does not. Three templates lie in the default workspace, but just one
  // is counted. The outbox row counts although it is already 'acked'.
  EXPECT_EQ(summary().value(), (DefaultWorkspaceLocalDataSummary{4, 1, 1, 1, 1, 1, true}));
}

// The target is trimmed before it is judged: a tab and space count as no target, and " default "
// is recognised as the default workspace. The lookup is exact on case, so 'WS-T' does not find
// 'ws-t'.
TEST_F(WorkspaceAccessDefaultData, MigrationRefusesBadTargetsBeforeWriting) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Target workspace is required."},
      {" \t", "Target workspace is required."},
      {" default ", "Target workspace must be a non-default workspace."},
      {"ws-missing", "Target workspace does not exist locally."},
      {"WS-T", "Target workspace does not exist locally."},
  };
  exec_sql(conn_, kDefaultData);
  // One snapshot covers the five refusals. It is compared after the loop, so a write by any of
  // them would show.
  const auto before = testing::rows_snapshot(conn_);
  for (const auto& [target, expected] : cases) EXPECT_EQ(migrate(target).error(), expected) << target;
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
  EXPECT_TRUE(migrate("Default")) << "a workspace whose id differs from default by case is an ordinary target";
}

// One successful run is checked from several sides: the returned counts, the moved rows, the
// cleaned-up tables, the rebuilt mutations and finally a second run.
TEST_F(WorkspaceAccessDefaultData, MigrationMovesTheRowsAndRebuildsTheOutbox) {
  exec_sql(conn_, kDefaultData);
  // The padded target still works, and the rows below carry the trimmed id 'ws-t'.
  const auto result = migrate(" ws-t ");
  ASSERT_TRUE(result) << result.error();
  // The counts cover less than what moves. Tasks t1, t2, t4 and t5 change workspace but movedTasks
  // is 3, because the foreign-owned t4 is left out. rebuiltOutbox is the sum of the others: 3 + 1
  // + 1 + 1 + 1 = 7.
  EXPECT_EQ(json::to_text(*result).value(), R"({"movedTasks":3,"movedNotes":1,"movedNoteSections":1,)"
                                             R"("movedTemplates":1,"movedTags":1,"rebuiltOutbox":7})");
  EXPECT_EQ(query_rows(conn_, "SELECT id || ':' || workspace_id FROM tasks ORDER BY id"),
            (Rows{"t1:ws-t", "t2:ws-t", "t3:ws-other", "t4:ws-t", "t5:ws-t"}))
      << "rows of other owners move too";
  // c2 of another owner moves although movedTemplates is 1, and the system template stays behind
  // in the default workspace.
  EXPECT_EQ(query_rows(conn_, "SELECT id || ':' || workspace_id FROM templates WHERE id IN ('c1','c2','sys1') ORDER BY id"),
            (Rows{"c1:ws-t", "c2:ws-t", "sys1:default"}));
  // The old mutation m-old is dropped, not carried over to the target. Its place is taken by
  // mutations built afresh from the rows.
  EXPECT_EQ(query_rows(conn_, "SELECT mutation_id FROM outbox WHERE workspace_id IN ('default', '')"), Rows{});
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_state WHERE workspace_id = 'default'"), 0);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM notifications_local"), 0);
  // A mutation that was already waiting in the target workspace must outlive the clean-up.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox WHERE mutation_id = 'm-keep'"), 1);

  // Kinds in their fixed order; rows of one kind in the database's order.
  EXPECT_EQ(query_rows(conn_, "SELECT entity FROM outbox WHERE mutation_id <> 'm-keep' ORDER BY rowid"),
            (Rows{"task", "task", "task", "note_section", "note", "template", "tag"}));
  // The base version is 7 for t1 (version 7, server_version 0) and 12 for t2 (version 3,
  // server_version 12). Tag lists that do not hold usable strings, 'not json', [1] and '{', become
  // empty arrays instead of failing the run. The archived t5 becomes a delete with an empty
  // payload. Times turn from milliseconds into UTC text: 1714555800250 gives
  // 2024-05-01T09:30:00.250Z.
  EXPECT_EQ(query_rows(conn_, "SELECT entity, op, entity_id, base_version, payload_json, status FROM outbox "
                              "WHERE mutation_id <> 'm-keep' ORDER BY entity, entity_id"),
            (Rows{
                "note|create|n1|0|{\"bodyMd\":\"Body\",\"createdAt\":\"1970-01-01T00:00:01.000Z\",\"sectionId\":null,"
                "\"tagIds\":[],\"title\":\"Note\",\"updatedAt\":\"1970-01-01T00:00:02.000Z\"}|pending",
                "note_section|create|s1|0|{\"createdAt\":\"1970-01-01T00:00:00.001Z\",\"name\":\"Sec\",\"updatedAt\":"
                "\"1970-01-01T00:00:00.001Z\"}|pending",
                "tag|create|g1|4|{\"color\":null,\"createdAt\":\"1970-01-01T00:00:00.001Z\",\"name\":\"red\","
                "\"updatedAt\":\"1970-01-01T00:00:00.001Z\"}|pending",
                "task|create|t1|7|{\"createdAt\":\"1970-01-01T00:00:00.000Z\",\"dueDate\":\"2024-01-05\",\"isDone\":"
                "true,\"priority\":\"high\",\"status\":\"new\",\"tagIds\":[\"g1\"],\"title\":\"Plan\",\"updatedAt\":"
                "\"2024-05-01T09:30:00.250Z\"}|pending",
                "task|create|t2|12|{\"createdAt\":\"1970-01-01T00:00:00.001Z\",\"dueDate\":null,\"isDone\":false,"
                "\"priority\":\"low\",\"status\":\"done\",\"tagIds\":[],\"title\":\"Blank ws\",\"updatedAt\":"
                "\"1970-01-01T00:00:00.002Z\"}|pending",
                "task|delete|t5|0|{}|pending",
                "template|create|c1|0|{\"autoTagsJson\":[],\"bodyMd\":\"B\",\"createdAt\":\"1970-01-01T00:00:00.001Z\","
                "\"isSystem\":false,\"name\":\"Custom\",\"titleFormat\":\"F\",\"updatedAt\":"
                "\"1970-01-01T00:00:00.001Z\"}|pending",
            }));
  // One device, one clock reading, fresh random ids.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(DISTINCT device_id || client_ts || created_at || updated_at) FROM outbox "
                             "WHERE workspace_id = 'ws-t' AND mutation_id <> 'm-keep'"),
            1);
  // A hyphenated UUID has 36 characters, so the length test leaves out m-keep, and seven distinct
  // values show that no id was used twice.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(DISTINCT mutation_id) FROM outbox WHERE length(mutation_id) = 36"), 7);
  // client_ts is in seconds and created_at in milliseconds, both from the same instant, so the
  // first must be the second divided by 1000 and rounded down. With created_at 5999, client_ts 5
  // passes because 5000 is at most 5999 and above 4999, while 4 or 6 would be counted as a
  // mismatch.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox WHERE mutation_id <> 'm-keep' AND "
                             "(client_ts * 1000 > created_at OR client_ts * 1000 <= created_at - 1000)"),
            0);

  // A second run finds nothing left to move. It also rebuilds nothing, so the mutations already
  // queued for ws-t are not doubled.
  EXPECT_EQ(json::to_text(migrate("ws-t").value()).value(),
            R"({"movedTasks":0,"movedNotes":0,"movedNoteSections":0,"movedTemplates":0,"movedTags":0,"rebuiltOutbox":0})");
}

TEST_F(WorkspaceAccessDefaultData, AFailingMutationLeavesTheDatabaseAsItWas) {
  // m-keep already belongs to ws-t and counts towards the trigger's threshold of 4. Three new
  // mutations therefore fit, and the next insert is aborted.
  exec_sql(conn_, kDefaultData);
  // The fourth mutation written fails.
  exec_sql(conn_, "CREATE TRIGGER fail_fourth BEFORE INSERT ON outbox WHEN "
                  "(SELECT COUNT(*) FROM outbox WHERE workspace_id = 'ws-t') >= 4 "
                  "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // Taken after the trigger is created, so that the setup itself cannot show up as a difference.
  const auto before = testing::rows_snapshot(conn_);
  // SQLite's ABORT undoes just the failing statement. The earlier moves and inserts go back
  // because the migration runs them in one transaction.
  EXPECT_EQ(migrate("ws-t").error(), "DB migration outbox enqueue failed: injected");
  EXPECT_EQ(testing::rows_snapshot(conn_), before) << "moves, clean-ups, device row and mutations all rolled back";
}

// The summary and the migration take their stores from the manifest, and the
// migration refuses to run when the manifest and its statements disagree.
TEST_F(WorkspaceAccessDefaultData, TheManifestDecidesWhatIsCountedAndWhetherTheMigrationRuns) {
  exec_sql(conn_, kDefaultData);
  using Entries = std::array<StoreManifestEntry, kStoreCount>;
  // Assigning the array copies it, so the edits below stay local and the shared manifest is
  // unchanged for other tests.
  Entries untouched_tags = kStoreManifest;
  // This policy value takes tags out of the set that is counted: the tag count drops from 1 to 0
  // and the other numbers stay the same.
  untouched_tags[store::kTags].default_data_policy = 2;
  auto counted = default_workspace_local_data_summary(state, db::open_active_database, untouched_tags);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, (DefaultWorkspaceLocalDataSummary{4, 1, 1, 1, 0, 1, true})) << "tags are no longer moved";

  Entries nameless = kStoreManifest;
  // An empty table name gives an error of its own, so a store without a table is not silently
  // counted as zero.
  nameless[store::kNotes].table_name = "";
  EXPECT_EQ(default_workspace_local_data_summary(state, db::open_active_database, nameless).error(),
            "DB default migration manifest table missing");

  Entries kept_outbox = kStoreManifest;
  kept_outbox[store::kOutbox].default_data_policy = 2;
  const auto before = testing::rows_snapshot(conn_);
  // The summary accepted untouched_tags above, but the migration refuses it. Its statements would
  // still move the tags, so running it against this manifest would contradict the declared policy.
  for (const Entries* manifest : {&untouched_tags, &kept_outbox}) {
    EXPECT_EQ(migrate_default_workspace_data(state, "ws-t", db::open_active_database,
                                             session::sync_get_or_create_device_id, *manifest)
                  .error(),
              "workspace_manifest_default_migration_handlers_mismatch");
  }
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
  // The same data and target succeed with the default manifest, so the refusals above came from
  // the changed entries and nothing else.
  EXPECT_TRUE(migrate("ws-t")) << "the manifest as shipped agrees";
}

}  // namespace
}  // namespace tovemar::workspace_access
