// Row-level rules of the schema: legacy section ids, the sync recovery
// constraints and the first-run samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_setup/sample_content.h"
#include "db_setup/schema.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

// Runs the row-level schema steps on a prepared database reached through conn_ and compares the
// rows they leave with literal expectations. Three groups follow the same path: SQL puts rows in
// place, then a db_setup call or a plain statement acts on them, and queries read the result back.
// The groups cover the rewriting of legacy section ids, the CHECK, uniqueness and reference rules
// of the sync recovery tables, and the first-run samples. Later steps within a test often rely on
// rows left by earlier ones, so the order of statements matters. The last test works on database
// files instead and goes through migrate_schema.
class DbSchemaPrepared : public testing::PreparedDatabaseTest {};

using DbSchemaLegacySections = DbSchemaPrepared;

// Only 'sec-1' needs a new id here. The other rows are near misses, and each guards one way the
// rewrite could reach too far.
TEST_F(DbSchemaLegacySections, RewritesNonUuidIdsAndTheirReferences) {
  // 'sec-10' starts with 'sec-1' and has no section row, so a prefix match or a blind text
  // replacement would damage note n2. The three other sections hold UUIDs in braced, bare and urn
  // spelling. The outbox rows mention 'sec-1' as an entity id, as a member, as a title, in broken
  // JSON, in an array and under another entity.
  exec_sql(conn_, R"sql(
INSERT INTO note_sections (id, workspace_id, name, created_at, updated_at) VALUES
  ('sec-1', 'default', 'Legacy', 1, 1),
  ('{0F8FAD5B-D9CB-469F-A165-70867728950E}', 'default', 'Braced', 1, 1),
  ('0F8FAD5BD9CB469FA16570867728950F', 'default', 'Bare', 1, 1),
  ('urn:uuid:0f8fad5b-d9cb-469f-a165-708677289510', 'default', 'Urn', 1, 1);
INSERT INTO notes (id, workspace_id, title, section_id, created_at, updated_at) VALUES
  ('n1', 'default', 'In legacy', 'sec-1', 1, 1),
  ('n2', 'default', 'Elsewhere', 'sec-10', 1, 1);
INSERT INTO outbox (mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, client_ts, created_at,
                    updated_at) VALUES
  ('m-section', 'd', 'w', 'note_section', 'update', 'sec-1', '{}', 1, 1, 1),
  ('m-note', 'd', 'w', 'note', 'update', 'n1', '{"title":"T","sectionId":"sec-1","a":1}', 1, 1, 1),
  ('m-other-member', 'd', 'w', 'note', 'update', 'n1', '{"title":"sec-1","sectionId":"sec-2"}', 1, 1, 1),
  ('m-not-json', 'd', 'w', 'note', 'update', 'n1', 'sec-1 {', 1, 1, 1),
  ('m-array', 'd', 'w', 'note', 'update', 'n1', '["sec-1"]', 1, 1, 1),
  ('m-task', 'd', 'w', 'task', 'update', 't', '{"sectionId":"sec-1"}', 1, 1, 1);
)sql");
  ASSERT_TRUE(db_setup::rewrite_legacy_note_section_ids(conn_));

  // The section is found by name because its id is what the rewrite replaces. The new id is not
  // predictable, so the later expectations are built from this value.
  const auto new_id = query_value(conn_, "SELECT id FROM note_sections WHERE name = 'Legacy'");
  ASSERT_TRUE(new_id);
  EXPECT_TRUE(ids::is_uuid_text(*new_id)) << *new_id;
  // Equality with its own lower-case copy shows that the generated id contains no upper-case
  // letters.
  EXPECT_EQ(*new_id, testing::ascii_lower_copy(*new_id));
  // The seeded updated_at was 1, so a different value shows that the rewrite stamps the section
  // row it changes.
  EXPECT_NE(query_value(conn_, "SELECT updated_at FROM note_sections WHERE name = 'Legacy'"), "1");
  // Other spellings of a UUID stay as they are.
  EXPECT_EQ(query_rows(conn_, "SELECT id FROM note_sections WHERE name <> 'Legacy' ORDER BY name"),
            (std::vector<std::string>{"0F8FAD5BD9CB469FA16570867728950F", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                                      "urn:uuid:0f8fad5b-d9cb-469f-a165-708677289510"}));
  // References follow the section by exact id: n1 moves to the new id, while n2 keeps 'sec-10'.
  EXPECT_EQ(query_value(conn_, "SELECT section_id FROM notes WHERE id = 'n1'"), *new_id);
  EXPECT_EQ(query_value(conn_, "SELECT section_id FROM notes WHERE id = 'n2'"), "sec-10");
  EXPECT_EQ(query_value(conn_, "SELECT entity_id FROM outbox WHERE mutation_id = 'm-section'"), *new_id);
  // Rewritten compact, members in byte order of their names.
  EXPECT_EQ(query_value(conn_, "SELECT payload_json FROM outbox WHERE mutation_id = 'm-note'"),
            R"({"a":1,"sectionId":")" + *new_id + R"(","title":"T"})");
  // Each row fails one condition for a rewrite: the sectionId is another section's, the text does
  // not parse, the JSON is not an object, or the entity is not a note. The first would also show a
  // needless rewrite, since byte order would put sectionId before title.
  const std::pair<std::string, std::string> untouched[] = {
      {"m-other-member", R"({"title":"sec-1","sectionId":"sec-2"})"},
      {"m-not-json", "sec-1 {"},
      {"m-array", R"(["sec-1"])"},
      {"m-task", R"({"sectionId":"sec-1"})"},
  };
  for (const auto& [id, payload] : untouched) {
    EXPECT_EQ(query_value(conn_, "SELECT payload_json FROM outbox WHERE mutation_id = '" + id + "'"), payload) << id;
    // updated_at must still be 1, so these rows are skipped altogether and not written back with
    // equal content.
    EXPECT_EQ(query_value(conn_, "SELECT updated_at FROM outbox WHERE mutation_id = '" + id + "'"), "1") << id;
  }

  // A second run finds nothing left to do.
  const auto before = testing::rows_snapshot(conn_);
  ASSERT_TRUE(db_setup::rewrite_legacy_note_section_ids(conn_));
  // The replacement id is itself a UUID, so no section qualifies any more. Comparing whole rows
  // would also expose a stray change of updated_at.
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
}

// Section ids are stored as text, but a payload may carry the same id as a JSON number. Id '42'
// must therefore match the number 42.
TEST_F(DbSchemaLegacySections, NumericSectionIdInPayload) {
  exec_sql(conn_, R"sql(
INSERT INTO note_sections (id, workspace_id, name, created_at, updated_at) VALUES ('42', 'default', 'Numbered', 1, 1);
INSERT INTO outbox (mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, client_ts, created_at,
                    updated_at) VALUES ('m', 'd', 'w', 'note', 'update', 'n', '{"sectionId":42,"z":true}', 1, 1, 1);
)sql");
  ASSERT_TRUE(db_setup::rewrite_legacy_note_section_ids(conn_));
  const auto new_id = query_value(conn_, "SELECT id FROM note_sections");
  ASSERT_TRUE(new_id);
  // The number gives way to a string, because the new id is a UUID. The unrelated boolean z keeps
  // its type.
  EXPECT_EQ(query_value(conn_, "SELECT payload_json FROM outbox"), R"({"sectionId":")" + *new_id + R"(","z":true})");
}

TEST_F(DbSchemaLegacySections, FailureTextNamesTheStep) {
  // The trigger fires on updates of section_id only, so inserting the note still works and the
  // failure is left for the rewrite to meet.
  exec_sql(conn_, R"sql(
INSERT INTO note_sections (id, workspace_id, name, created_at, updated_at) VALUES ('sec-1', 'default', 'S', 1, 1);
CREATE TRIGGER refuse_note_moves BEFORE UPDATE OF section_id ON notes BEGIN SELECT RAISE(ABORT, 'no moves'); END;
INSERT INTO notes (id, title, section_id, created_at, updated_at) VALUES ('n', 'N', 'sec-1', 1, 1);
)sql");
  auto r = db_setup::rewrite_legacy_note_section_ids(conn_);
  ASSERT_FALSE(r);
  // The text joins a fixed prefix for the failing step with the message raised by SQLite, here the
  // trigger's 'no moves'. Changing the prefix breaks this exact comparison.
  EXPECT_EQ(r.error(), "DB legacy note-section note repair failed: no moves");
}

// The CHECK constraints that keep sync recovery rows consistent.
using DbSchemaConstraints = DbSchemaPrepared;

// Inserts one row per case into the same table, so accepted rows stay and later cases can collide
// with them. Refused cases mostly differ from an accepted one in a single respect, which ties the
// refusal to one rule.
TEST_F(DbSchemaConstraints, SyncRecoveryItemStates) {
  // There are 22 columns, and each case must supply 22 values in this order. A wrong count makes
  // the insert fail as well, so a case that expects refusal would then pass for the wrong reason.
  const std::string cols =
      "INSERT INTO sync_recovery_items (recovery_id, workspace_id, source_mutation_id, source_status_code, "
      "source_status_storage_class, payload_json, source_record_raw_json, classification, classification_version, "
      "safe_reason_code, requires_user_review, lifecycle_state, detected_at, resolved_at, discarded_at, "
      "content_state, content_erased_at, content_erasure_reason, resolution_mutation_id, resolution_outcome, "
      "entity_snapshot_state, entity_snapshot_captured_at) VALUES ";
  // The accepted flag records only whether the insert succeeds, not which constraint refused it.
  // The name is what a failed expectation prints.
  struct Case {
    std::string name;
    std::string values;
    bool accepted;
  };
  // Read the rows against their neighbours: r2 is r1 without its source, r4 is r3 without the raw
  // record, r7 and r8 are r6 without an outcome and with a payload. r11 adds to r10 the snapshot
  // state and its capture time. r13 repeats workspace 'w' and source 'm1', so it depends on r1
  // having been stored first.
  const Case cases[] = {
      {"open terminal item",
       "('r1','w','m1','rejected','text','{}',NULL,'terminal_outbox_mutation',1,'rejected',1,'open',1,NULL,NULL,"
       "'retained',NULL,NULL,NULL,NULL,NULL,NULL)",
       true},
      {"terminal item without source",
       "('r2','w',NULL,'rejected','text','{}',NULL,'terminal_outbox_mutation',1,'rejected',1,'open',1,NULL,NULL,"
       "'retained',NULL,NULL,NULL,NULL,NULL,NULL)",
       false},
      {"corrupt row without source keeps its raw record",
       "('r3','w',NULL,'corrupt','blob',NULL,'{\"raw\":1}','corrupt_outbox_row',1,'local_storage_integrity',1,"
       "'open',1,NULL,NULL,'retained',NULL,NULL,NULL,NULL,NULL,NULL)",
       true},
      {"open corrupt row without raw record",
       "('r4','w',NULL,'corrupt','blob',NULL,NULL,'corrupt_outbox_row',1,'local_storage_integrity',1,'open',1,NULL,"
       "NULL,'retained',NULL,NULL,NULL,NULL,NULL,NULL)",
       false},
      {"resolution equal to source",
       "('r5','w','m5','rejected','text','{}',NULL,'terminal_outbox_mutation',1,'rejected',1,'resolving',1,NULL,"
       "NULL,'retained',NULL,NULL,'m5',NULL,NULL,NULL)",
       false},
      {"resolved and erased",
       "('r6','w','m6','rejected','text',NULL,NULL,'terminal_outbox_mutation',1,'rejected',1,'resolved',1,2,NULL,"
       "'erased',2,'resolved','x6','applied',NULL,NULL)",
       true},
      {"resolved without an outcome",
       "('r7','w','m7','rejected','text',NULL,NULL,'terminal_outbox_mutation',1,'rejected',1,'resolved',1,2,NULL,"
       "'erased',2,'resolved','x7',NULL,NULL,NULL)",
       false},
      {"resolved keeping its payload",
       "('r8','w','m8','rejected','text','{}',NULL,'terminal_outbox_mutation',1,'rejected',1,'resolved',1,2,NULL,"
       "'erased',2,'resolved','x8','applied',NULL,NULL)",
       false},
      {"discarded without an erasure reason",
       "('r9','w','m9','rejected','text',NULL,NULL,'terminal_outbox_mutation',1,'rejected',1,'discarded',1,NULL,2,"
       "'erased',2,NULL,NULL,NULL,NULL,NULL)",
       false},
      {"auto-retired without snapshot state",
       "('r10','w','m10','rejected','text',NULL,NULL,'terminal_outbox_mutation',1,'rejected',0,'auto_retired',1,"
       "NULL,NULL,'erased',2,'auto_retired',NULL,NULL,NULL,NULL)",
       false},
      {"auto-retired, snapshot not required",
       "('r11','w','m11','rejected','text',NULL,NULL,'terminal_outbox_mutation',1,'rejected',0,'auto_retired',1,"
       "NULL,NULL,'erased',2,'auto_retired',NULL,NULL,'not_required',3)",
       true},
      {"unknown lifecycle state",
       "('r12','w','m12','rejected','text','{}',NULL,'terminal_outbox_mutation',1,'rejected',1,'paused',1,NULL,NULL,"
       "'retained',NULL,NULL,NULL,NULL,NULL,NULL)",
       false},
      {"second item for one source mutation",
       "('r13','w','m1','rejected','text','{}',NULL,'terminal_outbox_mutation',1,'rejected',1,'open',1,NULL,NULL,"
       "'retained',NULL,NULL,NULL,NULL,NULL,NULL)",
       false},
  };
  for (const auto& c : cases) {
    // The exec result converts to true on success. Of the thirteen cases, r1, r3, r6 and r11 end
    // up stored, and r1 is still 'open' for the update that follows.
    EXPECT_EQ(static_cast<bool>(conn_.exec(cols + c.values)), c.accepted) << c.name;
  }
  // Leaving 'open' without erasing the payload in the same statement.
  EXPECT_FALSE(conn_.exec(
      "UPDATE sync_recovery_items SET lifecycle_state = 'discarded', content_state = 'erased', discarded_at = 5, "
      "content_erased_at = 5, content_erasure_reason = 'discarded' WHERE recovery_id = 'r1'"));
}

// Attempts hang on a recovery item, so one open item and one active attempt are stored first. Each
// later insert uses a fresh attempt id and mutation id, which keeps duplicate keys from being the
// cause of a refusal.
TEST_F(DbSchemaConstraints, ResolutionAttempts) {
  exec_sql(conn_, R"sql(
INSERT INTO sync_recovery_items (recovery_id, workspace_id, source_mutation_id, source_status_code,
  source_status_storage_class, classification, classification_version, safe_reason_code, requires_user_review,
  lifecycle_state, detected_at, content_state)
VALUES ('r1', 'w', 'm1', 'rejected', 'text', 'terminal_outbox_mutation', 1, 'rejected', 1, 'open', 1, 'retained');
INSERT INTO sync_recovery_resolution_attempts (attempt_id, workspace_id, recovery_id, mutation_id, started_at,
  attempt_state) VALUES ('a1', 'w', 'r1', 'x1', 1, 'active');
)sql");
  // Nine columns, filled in this order by the rows below. The two late_ack columns come last and
  // belong together.
  const std::string insert =
      "INSERT INTO sync_recovery_resolution_attempts (attempt_id, workspace_id, recovery_id, mutation_id, "
      "started_at, completed_at, attempt_state, late_ack_at, late_ack_outcome) VALUES ";
  // a1 is already active for r1, and an item may have only one active attempt at a time.
  EXPECT_FALSE(conn_.exec(insert + "('a2', 'w', 'r1', 'x2', 1, NULL, 'active', NULL, NULL)")) << "second active";
  EXPECT_TRUE(conn_.exec(insert + "('a3', 'w', 'r1', 'x3', 1, 2, 'rejected', NULL, NULL)")) << "completed";
  // The limit applies to active attempts alone: a3 and a4 are both finished and sit beside a1 on
  // the same item.
  EXPECT_TRUE(conn_.exec(insert + "('a4', 'w', 'r1', 'x4', 1, 2, 'conflict', NULL, NULL)")) << "completed again";
  // 'applied' is a finished state, so it needs a completed_at. Here that column is NULL.
  EXPECT_FALSE(conn_.exec(insert + "('a5', 'w', 'r1', 'x5', 1, NULL, 'applied', NULL, NULL)")) << "no completion";
  // late_ack_at is 3 but the outcome is NULL. The two must be given together.
  EXPECT_FALSE(conn_.exec(insert + "('a6', 'w', 'r1', 'x6', 1, 2, 'applied', 3, NULL)")) << "half a late ack";
  // No item has the id 'nope', so the reference to the parent row is refused.
  EXPECT_FALSE(conn_.exec(insert + "('a7', 'w', 'nope', 'x7', 1, 2, 'applied', NULL, NULL)")) << "unknown item";
  // a1, a3 and a4 still point to r1. The delete is refused and does not cascade, so attempts have
  // to go before their item.
  EXPECT_FALSE(conn_.exec("DELETE FROM sync_recovery_items WHERE recovery_id = 'r1'")) << "item with attempts";
}

// Pins the time zone for the sample tests, since due dates are calendar days and would otherwise
// depend on the machine's settings.
class DbSchemaSamples : public DbSchemaPrepared {
 protected:
  // POSIX counts offsets westward from Greenwich, so the minus sign means one hour ahead. With no
  // daylight-saving name in the string, the offset stays the same in summer.
  testing::ScopedTimeZone tz_{"CET-1"};  // UTC+01:00 all year
};

// The moment is 1,410 minutes after midnight UTC on 9 March, which is 00:30 on 10 March local
// time. The expected due dates lie one day before, on, and four days after that local date.
TEST_F(DbSchemaSamples, FiveTasksAndTwoNotes) {
  // 23:30 UTC is already the next day here.
  const std::int64_t now = time::utc_midnight_millis({2024, 3, 9}) + (23 * 60 + 30) * 60'000;
  ASSERT_TRUE(db_setup::insert_first_run_samples(conn_, now));
  const auto n = std::to_string(now);
  // Columns are joined with '|', and COALESCE shows NULL as '-'. The empty field before 'new' is
  // the blank workspace_id. Touch times lie 30,000 down to 2,000 ms before now, which gives the
  // samples a fixed order, while the finished task has completed_at equal to now.
  EXPECT_EQ(query_rows(conn_,
                       "SELECT title, COALESCE(due_date, '-'), priority, tag_ids, is_done, in_inbox, last_touched_at, "
                       "created_at, updated_at, COALESCE(completed_at, '-'), user_id, workspace_id, status "
                       "FROM tasks ORDER BY rowid"),
            (std::vector<std::string>{
                "Finalize sprint notes|2024-03-09|high|[\"work\"]|0|0|" + std::to_string(now - 30000) + "|" +
                    std::to_string(now - 30000) + "|" + std::to_string(now - 30000) + "|-|local||new",
                "Review Tovemar shell|2024-03-10|medium|[\"planning\"]|0|0|" + std::to_string(now - 20000) + "|" +
                    std::to_string(now - 20000) + "|" + std::to_string(now - 20000) + "|-|local||new",
                "Prepare release checklist|2024-03-14|low|[\"work\"]|0|0|" + std::to_string(now - 10000) + "|" +
                    std::to_string(now - 10000) + "|" + std::to_string(now - 10000) + "|-|local||new",
                "Backlog grooming|-|medium|[\"personal\"]|0|1|" + std::to_string(now - 5000) + "|" +
                    std::to_string(now - 5000) + "|" + std::to_string(now - 5000) + "|-|local||new",
                "Draft onboarding flow|2024-03-10|high|[\"planning\"]|1|0|" + std::to_string(now - 2000) + "|" +
                    std::to_string(now - 2000) + "|" + std::to_string(now - 2000) + "|" + n + "|local||new",
            }));
  // Unlike the tasks, both notes carry now itself as their times, so only rowid tells them apart
  // in order.
  EXPECT_EQ(query_rows(conn_,
                       "SELECT title, body_md, is_pinned, tag_ids, author_user_id, is_private, created_at, updated_at "
                       "FROM notes ORDER BY rowid"),
            (std::vector<std::string>{
                "Weekly focus|# Weekly focus\n\n- Ship sidebar polish\n- Review hotkey conflicts|1|[\"planning\"]|"
                "local|0|" + n + "|" + n,
                "Daily scratchpad|Quick capture space for ideas and snippets.|0|[\"work\"]|local|0|" + n + "|" + n,
            }));
  // Sample ids are checked for their shape alone, since the expected rows above leave them out.
  for (const auto& id : query_rows(conn_, "SELECT id FROM tasks UNION ALL SELECT id FROM notes")) {
    EXPECT_TRUE(ids::is_uuid_text(id)) << id;
  }

  // Seeded again only where "local" has no rows at all.
  ASSERT_TRUE(db_setup::insert_first_run_samples(conn_, now));
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks"), 5);
  // Archived and deleted rows still count as rows, so samples that someone has put away do not
  // come back.
  exec_sql(conn_, "UPDATE tasks SET archived_at = 1, deleted_at = 1");
  ASSERT_TRUE(db_setup::insert_first_run_samples(conn_, now));
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks"), 5);
  exec_sql(conn_, "DELETE FROM tasks");
  ASSERT_TRUE(db_setup::insert_first_run_samples(conn_, now));
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks"), 5);
  // The notes were never emptied, so they stay at two while the tasks are filled again.
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM notes"), 2);
}

TEST_F(DbSchemaSamples, TasksAndNotesAreDecidedApart) {
  // No user_id is given, yet this row stops the sample tasks, so the column's default has to count
  // as "local".
  exec_sql(conn_, "INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('mine', 'Mine', 1, 1)");
  ASSERT_TRUE(db_setup::insert_first_run_samples(conn_, 1'700'000'000'000));
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM notes"), 2);
  // Rows of other owners do not count.
  exec_sql(conn_, "DELETE FROM notes; INSERT INTO notes (id, user_id, title, created_at, updated_at) VALUES ('o', 'x', 'O', 1, 1)");
  ASSERT_TRUE(db_setup::insert_first_run_samples(conn_, 1'700'000'000'000));
  // One note of user 'x' plus the two samples makes three.
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM notes"), 3);
}

TEST_F(DbSchemaSamples, FailureTexts) {
  // The trigger lets the check for existing rows pass and fails the first insert, which leads to
  // the "seed insert" text.
  exec_sql(conn_, "CREATE TRIGGER no_tasks BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'full'); END;");
  auto r = db_setup::insert_first_run_samples(conn_, 1'700'000'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB seed insert failed for tasks: full");
  // The trigger goes so that the tasks cannot be what fails again. With the notes table missing,
  // the query for existing notes fails before any insert, hence "seed check" in the text.
  exec_sql(conn_, "DROP TRIGGER no_tasks; DROP TABLE notes;");
  r = db_setup::insert_first_run_samples(conn_, 1'700'000'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB seed check failed for notes: no such table: notes");
}

// Both files start from the same prepared copy, and only the second argument of migrate_schema
// differs, so the samples must come from that flag.
TEST(DbSchemaSampleSeed, OnlyWhenAsked) {
  testing::TempDir dir;
  testing::copy_prepared_database(dir / "user.sqlite3");
  testing::copy_prepared_database(dir / "local.sqlite3");
  ASSERT_TRUE(db_setup::migrate_schema(dir / "user.sqlite3", false));
  ASSERT_TRUE(db_setup::migrate_schema(dir / "local.sqlite3", true));
  auto user = testing::open_test_db(dir / "user.sqlite3");
  auto local = testing::open_test_db(dir / "local.sqlite3");
  // Counts cannot be negative, so a sum of 0 proves that both tables are empty.
  EXPECT_EQ(testing::query_int(user, "SELECT COUNT(*) FROM tasks") + testing::query_int(user, "SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(testing::query_int(local, "SELECT COUNT(*) FROM tasks"), 5);
  EXPECT_EQ(testing::query_int(local, "SELECT COUNT(*) FROM notes"), 2);
  // The most recently touched sample is the completed one.
  EXPECT_EQ(query_value(local, "SELECT title FROM tasks ORDER BY last_touched_at DESC LIMIT 1"), "Draft onboarding flow");
}

}  // namespace
}  // namespace tovemar
