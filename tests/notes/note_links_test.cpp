/*
 * Checks how [[title]] links in note bodies become rows of note_links, and how a note row is read
 * into a record. The parser picks the link texts out of a body; each is then looked up as a title
 * in the note's own workspace, and a stub note is made where none matches. extract_note_links does
 * this for one note and replaces its rows, note_links_rebuild does it for the whole table, and the
 * schema step ends with a rebuild. The tests insert rows with plain SQL, which makes no links
 * itself, and compare the table afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db_setup/schema.h"
#include "features/notes/store/note_links.h"
#include "features/notes/store/note_record.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

TEST(NotesLinkParse, LinkTexts) {
  struct Case {
    std::string body;
    std::vector<std::string> links;
  };
  // The rules behind the cases: texts are trimmed, including the no-break and the ideographic
  // space; blank ones are dropped; repeats that differ only in case keep the first spelling. A
  // bracket inside the text spoils the link, and the scan does not try again one character later:
  // "[[[x]]" gives nothing, though "[[x]]" is part of it. A surplus bracket after the closing pair
  // does no harm. "ß" is not expanded to "ss", so "Straße" and "STRASSE" are two links.
  const Case cases[] = {
      {"See [[Alpha]] and [[ Beta ]].", {"Alpha", "Beta"}},
      {"[[a]] then [[A]] then [[a]]", {"a"}},
      {"[[]] [[   ]] [[a[b]]", {}},
      {"[[open only", {}},
      {"x [[a]]]", {"a"}},
      {"[[a]", {}},
      {"[[\u00a0Caf\u00e9\u3000]]", {"Caf\u00e9"}},
      {"[[Stra\u00dfe]] [[STRASSE]]", {"Stra\u00dfe", "STRASSE"}},
      {"[[x]][[y]]", {"x", "y"}},
      {"[[a]b]]", {}},
      {"[[[x]]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(notes::parse_note_link_texts(c.body), c.links) << c.body;
}

class NotesLinks : public testing::PreparedDatabaseTest {};

TEST_F(NotesLinks, RebuildResolvesTitlesAndMakesStubs) {
  // Titles are looked up per workspace. Note a in w1 links to Gamma, but the only Gamma is x in
  // w2, so w1 gets a stub, while x's own link finds x. The planted 'stale' row belongs to no note
  // and must be gone after the rebuild.
  exec_sql(conn_, R"sql(
INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at, archived_at) VALUES
  ('a', 'w1', 'Alpha', 'to [[beta]], [[Gamma]], [[alpha]], [[Gone]], [[CafÉ]]', 1, 1, NULL),
  ('b', 'w1', 'Beta', '', 2, 2, NULL),
  ('old', 'w1', 'Gone', '', 3, 3, 99),
  ('cafe', 'w1', 'Café', '', 4, 4, NULL),
  ('x', 'w2', 'Gamma', 'see [[gamma]]', 5, 5, NULL),
  ('later', 'w1', 'Later', 'again [[GAMMA]]', 6, 6, NULL);
INSERT INTO note_links VALUES ('stale', 'row', 'x', 1);
)sql");
  ASSERT_TRUE(notes::note_links_rebuild(conn_));

  const auto stub = query_rows(conn_, "SELECT id, workspace_id, body_md, author_user_id, tag_ids, is_pinned FROM notes "
                                      "WHERE title = 'Gamma' AND workspace_id = 'w1'");
  ASSERT_EQ(stub.size(), 1u);  // made once, then found by the later note
  // query_rows joins the columns with '|', so the text up to the first one is the id. It is not
  // known beforehand and has to be read back.
  const std::string stub_id = stub[0].substr(0, stub[0].find('|'));
  EXPECT_EQ(stub[0], stub_id + "|w1||local|[]|0");
  const auto cafe_stub = query_value(conn_, "SELECT id FROM notes WHERE title = 'CafÉ'");
  ASSERT_TRUE(cafe_stub);

  // Archived targets resolve; non-ASCII letters are not folded ("CafÉ" is not "Café").
  auto links = query_rows(conn_, "SELECT from_note_id, to_note_id, link_text FROM note_links");
  // The link text keeps the spelling used in the body, as in "GAMMA" for the stub titled "Gamma".
  // A note may link to itself, and such a row is kept.
  std::vector<std::string> expected{"a|" + *cafe_stub + "|CafÉ", "a|old|Gone", "a|" + stub_id + "|Gamma",
                                    "a|a|alpha",  "a|b|beta",  "later|" + stub_id + "|GAMMA", "x|x|gamma"};
  // Stub ids differ from run to run and so does their place in the order; both sides are sorted
  // before comparing.
  std::sort(links.begin(), links.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(links, expected);
}

TEST_F(NotesLinks, ExtractReplacesTheNotesLinks) {
  exec_sql(conn_, R"sql(
INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at) VALUES
  ('a', 'w', 'A', '', 1, 1), ('b', 'w', 'B', '', 1, 1), ('c', 'w', 'C', '', 1, 1);
INSERT INTO note_links VALUES ('a', 'b', 'B', 1), ('c', 'b', 'B', 1);
)sql");
  // The extraction works from the record it is handed: the stored body of 'a' is empty, and the
  // links still come from `body_md` here.
  notes::NoteRecord note;
  note.id = "a";
  note.workspace_id = "w";
  note.body_md = "[[C]] [[C]] [[c]]";
  ASSERT_TRUE(notes::extract_note_links(conn_, note));
  // Three spellings of one title make one row. The old row from a to b is gone, while the one from
  // c stays, since only rows starting at the given note are replaced.
  EXPECT_EQ(query_rows(conn_, "SELECT from_note_id, to_note_id, link_text FROM note_links ORDER BY from_note_id"),
            (std::vector<std::string>{"a|c|C", "c|b|B"}));
  note.body_md = "no links";
  ASSERT_TRUE(notes::extract_note_links(conn_, note));
  EXPECT_EQ(query_rows(conn_, "SELECT from_note_id FROM note_links"), (std::vector<std::string>{"c"}));
}

TEST_F(NotesLinks, RebuildFailures) {
  // The rebuild reads only ids, workspaces and bodies: a broken flag column
  // or a body that is not text (it holds no link) no longer stops it, a body
  // that is not UTF-8 does.
  exec_sql(conn_, "INSERT INTO notes (id, title, is_pinned, body_md, created_at, updated_at) VALUES "
                  "('odd', 'B', 'yes', '[[B]]', 1, 1), ('blob', 'C', 0, X'5b5b615d5d', 1, 1)");
  ASSERT_TRUE(notes::note_links_rebuild(conn_));
  // 'odd' has the title B and links to B, hence to itself.
  EXPECT_EQ(query_rows(conn_, "SELECT from_note_id, to_note_id FROM note_links"),
            (std::vector<std::string>{"odd|odd"}));
  // The cast marks the bytes as text without checking them. A plain blob would be passed over like
  // the row above and never reach the failure.
  exec_sql(conn_, "INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('bad', 'B', "
                  "CAST(X'5b5b61ff5d5d' AS TEXT), 1, 1)");
  auto r = notes::note_links_rebuild(conn_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("DB note links parse failed: ")) << r.error();
  // The trigger is created last because it would stop the inserts before it too. Note n resolves
  // to itself without a stub, m needs one and fails: any row already written for n has to be
  // undone together with the clearing of 'kept'.
  exec_sql(conn_, R"sql(
DELETE FROM notes;
DELETE FROM note_links;
INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('n', 'N', '[[N]]', 1, 1);
INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('m', 'M', '[[Missing]]', 2, 2);
INSERT INTO note_links VALUES ('kept', 'row', 'x', 1);
CREATE TRIGGER no_stubs BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, 'read only'); END;
)sql");
  r = notes::note_links_rebuild(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB note stub create failed: read only");
  // Nothing half rebuilt: the table is as it was before the call.
  EXPECT_EQ(query_rows(conn_, "SELECT from_note_id FROM note_links"), (std::vector<std::string>{"kept"}));
}

// The schema step rebuilds the table as its last step.
TEST_F(NotesLinks, SchemaStepRebuilds) {
  exec_sql(conn_, "INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('n', 'N', '[[N]]', 1, 1)");
  // The schema step works on the file by its path, so the test gives up its own connection first
  // and opens a new one to look at the result.
  conn_.close();
  ASSERT_TRUE(db_setup::migrate_schema(path_, false));
  conn_ = testing::open_test_db(path_);
  EXPECT_EQ(query_rows(conn_, "SELECT from_note_id, to_note_id FROM note_links"), (std::vector<std::string>{"n|n"}));
}

TEST_F(NotesLinks, RecordReader) {
  // Values picked for the reader's edge cases: a pinned flag of 2 reads as false; a tag list with
  // a number in it reads as empty, not as its valid part; and with both versions present,
  // server_version 7 wins over version 3.
  exec_sql(conn_, R"sql(
INSERT INTO notes (id, workspace_id, title, body_md, is_pinned, section_id, tag_ids, shared_with_user_ids,
                   author_user_id, is_private, created_at, updated_at, version, server_version)
VALUES ('n', 'w', 'T', 'B', 2, 's', '["a", 1]', '["u"]', 'me', 1, 10, 20, 3, 7);
)sql");
  // Runs one SELECT with the given columns and reads the record while the statement stands on its
  // row. A failed step counts as no row.
  auto read = [&](std::string_view columns) -> db::DbResult<notes::NoteRecord> {
    auto stmt = conn_.prepare("SELECT " + std::string(columns) + " FROM notes WHERE id = 'n'");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step().value_or(false));
    return notes::note_record_from_row(*stmt);
  };
  auto full = read(notes::kNoteColumnsFull);
  ASSERT_TRUE(full) << full.error().message;
  // Comparing the whole text also fixes the key order and that unset fields are written as null
  // rather than left out.
  EXPECT_EQ(json::to_text(*full).value_or(""),
            R"({"id":"n","workspaceId":"w","title":"T","bodyMd":"B","isPinned":false,"sectionId":"s",)"
            R"("noteKind":null,"noteDate":null,"archivedAt":null,"tagIds":[],"sharedWithUserIds":["u"],)"
            R"("authorUserId":"me","isPrivate":true,"createdAt":10,"updatedAt":20,"version":7,"deletedAt":null})");
  // The short column list leaves out section, sharing, author and the private flag. The reader
  // fills in defaults for them, though the row holds a value for each.
  auto short_list = read(notes::kNoteColumnsShort);
  ASSERT_TRUE(short_list);
  EXPECT_FALSE(short_list->section_id);
  EXPECT_TRUE(short_list->shared_with_user_ids.empty());
  EXPECT_EQ(short_list->author_user_id, "");
  EXPECT_FALSE(short_list->is_private);
  // With neither version column selected the version is 0. Optional columns may be absent like
  // this; a missing body_md is an error.
  auto no_versions = read("id, title, body_md, is_pinned, tag_ids, note_kind, note_date, archived_at, created_at, updated_at");
  ASSERT_TRUE(no_versions);
  EXPECT_EQ(no_versions->version, 0);
  EXPECT_FALSE(read("id, title, is_pinned, tag_ids"));  // body_md missing
}

}  // namespace
}  // namespace tovemar
