// Whether a start rebuilds the note links: after a restart the links match
// the bodies whatever wrote them, and a start after nothing changed leaves
// the table alone. The observation is a planted link row no body holds: a
// rebuild removes it, a skipped rebuild keeps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db_setup/schema.h"
#include "features/notes/store/note_links.h"
#include "features/notes/store/note_writes.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_rows;

constexpr const char* kPlanted = "INSERT INTO note_links VALUES ('planted', 'nowhere', 'x', 1)";

class NotesLinkFreshness : public testing::PreparedDatabaseTest {
 protected:
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    exec_sql(conn_, R"sql(
INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at) VALUES
  ('a', 'default', 'Alpha', 'to [[Beta]]', 1, 1),
  ('b', 'default', 'Beta', 'plain', 2, 2),
  ('c', 'default', 'Gamma', 'back to [[alpha]]', 3, 3);
)sql");
    restart();
  }

  // What a start does to the file: the schema step on a closed connection.
  void restart() {
    conn_.close();
    const auto r = db_setup::migrate_schema(path_, false);
    ASSERT_TRUE(r) << r.error();
    conn_ = testing::open_test_db(path_);
  }

  void plant() { exec_sql(conn_, kPlanted); }
  bool planted_survives() { return query_int(conn_, "SELECT COUNT(*) FROM note_links WHERE from_note_id = 'planted'"); }

  // The links as `from>title-of-target|text`, sorted: stub ids are random.
  std::vector<std::string> links() {
    auto rows = query_rows(conn_,
                           "SELECT l.from_note_id || '>' || IFNULL(t.title, '?') || '|' || l.link_text "
                           "FROM note_links l LEFT JOIN notes t ON t.id = l.to_note_id");
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The links a full rebuild makes of the file as it stands, the table left
  // as it was.
  std::vector<std::string> rebuilt_links() {
    EXPECT_TRUE(conn_.exec("SAVEPOINT probe"));
    EXPECT_TRUE(notes::note_links_rebuild(conn_));
    auto rows = links();
    EXPECT_TRUE(conn_.exec("ROLLBACK TO probe; RELEASE probe"));
    return rows;
  }
};

TEST_F(NotesLinkFreshness, AStartAfterNothingChangedLeavesTheTableAlone) {
  EXPECT_EQ(links(), (std::vector<std::string>{"a>Beta|Beta", "c>Alpha|alpha"}));
  plant();
  restart();
  EXPECT_TRUE(planted_survives());
  // Writes that do not touch what links resolve to keep it so.
  exec_sql(conn_, "UPDATE notes SET is_pinned = 1, archived_at = 5, updated_at = 9 WHERE id = 'a'");
  exec_sql(conn_, "UPDATE notes SET title = 'Renamed' WHERE id = 'c'");  // no note links to it
  exec_sql(conn_, "INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at) "
                  "VALUES ('d', 'default', 'Delta', 'no links here', 4, 4)");
  restart();
  EXPECT_TRUE(planted_survives());
}

// Every write below leaves the table behind the bodies without running the
// extraction; the next start puts it right.
TEST_F(NotesLinkFreshness, AWriteThatSkipsTheExtractionIsSettledAtTheNextStart) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // In this order, each on the file the cases before it left.
  const Case cases[] = {
      {"a note inserted with a link", "INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at) "
                                      "VALUES ('d', 'default', 'Delta', 'see [[Gamma]] and [[New]]', 4, 4)"},
      {"a body that gains a link", "UPDATE notes SET body_md = 'now [[Gamma]]' WHERE id = 'b'"},
      {"a linked note renamed", "UPDATE notes SET title = 'Other' WHERE id = 'c'"},
      {"a linked note deleted", "DELETE FROM notes WHERE id = 'a'"},
      {"a body that loses its link", "UPDATE notes SET body_md = 'nothing' WHERE id = 'b'"},
      {"a note moved to another workspace", "UPDATE notes SET workspace_id = 'v' WHERE id = 'c'"},
      {"a link row removed by hand", "DELETE FROM note_links WHERE from_note_id = 'd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant();
    exec_sql(conn_, c.sql);
    const auto expected = rebuilt_links();
    restart();
    EXPECT_FALSE(planted_survives());
    EXPECT_EQ(links(), expected);
    EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links_pending"), 0);
    // And settled: the start after it rebuilds nothing.
    plant();
    restart();
    EXPECT_TRUE(planted_survives());
    exec_sql(conn_, "DELETE FROM note_links WHERE from_note_id = 'planted'");
    restart();
  }
}

// The writes that run the extraction keep the table current by themselves.
TEST_F(NotesLinkFreshness, TheExtractionKeepsTheTableCurrent) {
  plant();
  notes::NoteInsertInput input;
  input.id = "e";
  input.workspace_id = "default";
  input.title = "Epsilon";
  input.body_md = "links [[Beta]] and [[Zeta]]";
  input.author_user_id = "local";
  const auto inserted = notes::note_insert(conn_, input);
  ASSERT_TRUE(inserted) << inserted.error();
  notes::NoteUpdateInput update;
  update.note_id = "a";
  update.body_md = "now [[Epsilon]]";
  ASSERT_TRUE(notes::note_update_on(conn_, update, "local"));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links_pending"), 0);
  const auto expected = links();
  restart();
  EXPECT_TRUE(planted_survives());
  EXPECT_EQ(links(), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), "e>Zeta|Zeta"), 1);
}

// A write whose extraction fails leaves its note waiting, in the write's own
// transaction: the next start settles it.
TEST_F(NotesLinkFreshness, AnExtractionThatFailsLeavesTheNoteWaiting) {
  plant();
  exec_sql(conn_, "CREATE TRIGGER no_stubs BEFORE INSERT ON notes WHEN NEW.body_md = '' BEGIN "
                  "SELECT RAISE(ABORT, 'no stubs'); END");
  notes::NoteUpdateInput update;
  update.note_id = "b";
  update.body_md = "to [[Missing]]";
  const auto updated = notes::note_update_on(conn_, update, "local");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "DB note stub create failed: no stubs");
  EXPECT_EQ(query_rows(conn_, "SELECT note_id FROM note_links_pending"), (std::vector<std::string>{"b"}));
  exec_sql(conn_, "DROP TRIGGER no_stubs");
  restart();
  EXPECT_FALSE(planted_survives());
  const auto after = links();
  EXPECT_EQ(std::count(after.begin(), after.end(), "b>Missing|Missing"), 1);
}

// A file written by a build without the record (no table, triggers or
// marker) is rebuilt once, then left alone.
TEST_F(NotesLinkFreshness, AFileFromBeforeTheRecordIsRebuiltOnce) {
  exec_sql(conn_, R"sql(
DROP TRIGGER note_links_body_ai; DROP TRIGGER note_links_body_au; DROP TRIGGER note_links_place_au;
DROP TRIGGER note_links_target_ad; DROP TRIGGER note_links_row_ad; DROP TABLE note_links_pending;
DELETE FROM settings WHERE key = 'note_links_version';
UPDATE notes SET body_md = 'to [[Gamma]]' WHERE id = 'a';
)sql");
  plant();
  restart();
  EXPECT_FALSE(planted_survives());
  EXPECT_EQ(links(), (std::vector<std::string>{"a>Gamma|Gamma", "c>Alpha|alpha"}));
  plant();
  restart();
  EXPECT_TRUE(planted_survives());
}

}  // namespace
}  // namespace tovemar
