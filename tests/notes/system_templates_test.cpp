/*
 * Exercises the built-in note templates on a prepared database: which rows are there at the start,
 * how normalize repairs them, and how seed copes with a row it cannot insert. Most tests first
 * disturb the templates or outbox tables with raw SQL on conn_, then call the store function on
 * that same connection and read the tables back. Repair spans both tables, marks on the template
 * rows first and queued template changes after, and each step has its own error prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/notes/store/system_templates.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

class NotesSystemTemplates : public testing::PreparedDatabaseTest {};

TEST_F(NotesSystemTemplates, PreparedFileHoldsExactlyTheThree) {
  // The last column is '-' only when creator, archive and deletion marks are all NULL, and the 1
  // before it says both timestamps are equal. The empty field between the tags and the length is
  // the shared scope's blank workspace_id. The lengths 59 and 81 count the characters of the two
  // bodies compared below.
  EXPECT_EQ(
      query_rows(conn_,
                 "SELECT id, user_id, name, is_system, title_format, auto_tags, workspace_id, length(body_md), "
                 "created_at = updated_at, COALESCE(created_by_user_id, archived_at, deleted_at, '-') "
                 "FROM templates ORDER BY id"),
      (std::vector<std::string>{"template-system-blank|local|Blank|1|New note|[]||0|1|-",
                                "template-system-daily|local|Daily|1|Daily - {{date}}|[\"daily\"]||59|1|-",
                                "template-system-meeting|local|Meeting|1|Meeting - {{date}}|[\"meeting\"]||81|1|-"}));
  EXPECT_EQ(query_value(conn_, "SELECT body_md FROM templates WHERE id = 'template-system-daily'"),
            "# Daily - {{date}}\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n");
  EXPECT_EQ(query_value(conn_, "SELECT body_md FROM templates WHERE id = 'template-system-meeting'"),
            "# Meeting - {{date}} - {{title}}\n\n## Agenda\n-\n\n## Notes\n-\n\n## Action items\n- [ ]\n");
}

TEST_F(NotesSystemTemplates, NormalizeRestoresMarksButNotTexts) {
  // The three outbox rows differ in one respect each: m1 is a template change for a system id, m2
  // is a template change for a custom id, and m3 carries a system id but belongs to a note. Only
  // m1 meets both conditions for removal.
  exec_sql(conn_, R"sql(
UPDATE templates SET workspace_id = 'ws-1', archived_at = 5, archived_by_user_id = 'u', deleted_at = 6,
                     body_md = 'changed'
WHERE id = 'template-system-daily';
DELETE FROM templates WHERE id = 'template-system-blank';
INSERT INTO templates (id, workspace_id, name, title_format, body_md, created_at, updated_at, archived_at)
  VALUES ('custom', 'ws-1', 'Mine', 'M', '', 1, 1, 9);
INSERT INTO outbox (mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, client_ts, created_at,
                    updated_at) VALUES
  ('m1', 'd', 'ws-1', 'template', 'update', 'template-system-daily', '{}', 1, 1, 1),
  ('m2', 'd', 'ws-1', 'template', 'update', 'custom', '{}', 1, 1, 1),
  ('m3', 'd', 'ws-1', 'note', 'update', 'template-system-daily', '{}', 1, 1, 1);
)sql");
  ASSERT_TRUE(notes::system_templates_normalize(conn_));
  // Expected "|-|changed": the workspace is blank again, the three marks are NULL and the edited
  // body is kept.
  EXPECT_EQ(query_value(conn_,
                        "SELECT workspace_id || '|' || COALESCE(archived_at, archived_by_user_id, deleted_at, '-') || "
                        "'|' || body_md FROM templates WHERE id = 'template-system-daily'"),
            "|-|changed");
  EXPECT_EQ(query_value(conn_, "SELECT name FROM templates WHERE id = 'template-system-blank'"), "Blank");
  // "ws-19" is workspace 'ws-1' followed by archive time 9. Had normalize cleared the archive time
  // of this custom template, the concatenation would be NULL.
  EXPECT_EQ(query_value(conn_, "SELECT workspace_id || archived_at FROM templates WHERE id = 'custom'"), "ws-19");
  EXPECT_EQ(query_rows(conn_, "SELECT mutation_id FROM outbox ORDER BY mutation_id"),
            (std::vector<std::string>{"m2", "m3"}));
  const auto before = testing::rows_snapshot(conn_);
  ASSERT_TRUE(notes::system_templates_normalize(conn_));
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
}

TEST_F(NotesSystemTemplates, SeedSkipsRowsItCannotInsert) {
  // A live template named like a system one in the shared scope blocks it.
  exec_sql(conn_, R"sql(
DELETE FROM templates WHERE id = 'template-system-meeting';
INSERT INTO templates (id, workspace_id, name, title_format, body_md, created_at, updated_at)
  VALUES ('legacy-meeting', '', 'Meeting', 'M', '', 1, 1);
)sql");
  // A blocked insert is no error: seed still succeeds and leaves the row out.
  ASSERT_TRUE(notes::system_templates_seed(conn_));
  EXPECT_FALSE(query_value(conn_, "SELECT id FROM templates WHERE id = 'template-system-meeting'"));
  // Blank, Daily and the legacy Meeting.
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM templates"), 3);
}

// Every start runs the fix-up: on settled rows it writes nothing, so a start
// is no write transaction (no journal, no flush).
TEST_F(NotesSystemTemplates, SettledRowsAreNotWritten) {
  ASSERT_TRUE(notes::system_templates_normalize(conn_));
  // total_changes() counts rows written on this connection, including updates that store the same
  // values, which a comparison of contents would miss. The first normalize keeps earlier repairs
  // out of the count.
  const auto before = testing::query_int(conn_, "SELECT total_changes()");
  ASSERT_TRUE(notes::system_templates_normalize(conn_));
  EXPECT_EQ(testing::query_int(conn_, "SELECT total_changes()"), before);
}

TEST_F(NotesSystemTemplates, FailureTexts) {
  // A system row to repair: settled rows are not written at all.
  exec_sql(conn_, "UPDATE templates SET archived_at = 5 WHERE id = 'template-system-blank'");
  exec_sql(conn_, "CREATE TRIGGER frozen BEFORE UPDATE ON templates BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
  auto r = notes::system_templates_normalize(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB system template normalize failed: frozen");
  // The frozen trigger has to go before the UPDATE, which it would otherwise abort. Clearing
  // archived_at settles the templates, so normalize gets past them to the outbox. The queued row
  // is needed because a delete trigger fires per row and would stay silent on an empty match.
  exec_sql(conn_,
           "DROP TRIGGER frozen; UPDATE templates SET archived_at = NULL; CREATE TRIGGER kept BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'kept'); END;"
           "INSERT INTO outbox (mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, client_ts, "
           "created_at, updated_at) VALUES ('m', 'd', 'w', 'template', 'update', 'template-system-blank', '{}', 1, 1, 1);");
  r = notes::system_templates_normalize(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB system template outbox cleanup failed: kept");
  exec_sql(conn_, "DROP TRIGGER kept; DROP TABLE templates;");
  r = notes::system_templates_seed(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB system template seed failed: no such table: templates");
}

}  // namespace
}  // namespace tovemar
