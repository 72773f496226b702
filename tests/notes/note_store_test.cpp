// Note reads and writes on a prepared database file: creation and edits,
// the list query's two paths, archive, pin and deletion rows, backlinks,
// daily notes and sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/notes/store/daily_notes.h"
#include "features/notes/store/note_search.h"
#include "features/notes/store/note_sections.h"
#include "features/notes/store/note_writes.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::notes {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_rows;
using testing::query_value;
using V = std::vector<std::string>;

class NotesStore : public testing::PreparedDatabaseTest {
 protected:
  // A note of the default workspace; `extra` is "col = value, ..." applied after.
  void add(const std::string& id, const std::string& title, const std::string& body, std::int64_t updated,
           const std::string& extra = "") {
    exec_sql(conn_, "INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at) VALUES ('" + id +
                        "', 'default', '" + title + "', '" + body + "', " + std::to_string(updated) + ", " +
                        std::to_string(updated) + ")");
    if (!extra.empty()) exec_sql(conn_, "UPDATE notes SET " + extra + " WHERE id = '" + id + "'");
  }
  NoteRecord insert(NoteInsertInput in) {
    if (in.workspace_id.empty()) in.workspace_id = "default";
    if (in.author_user_id.empty()) in.author_user_id = "local";
    if (in.id.empty()) in.id = "n-" + std::to_string(++counter_);
    auto r = note_insert(conn_, in);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : NoteRecord{};
  }
  V search(NoteListFilters f) {
    auto r = notes_search(conn_, "default", f);
    EXPECT_TRUE(r) << r.error();
    V out;
    if (r) {
      for (const auto& n : *r) out.push_back(n.id);
    }
    return out;
  }
  // Sections of other workspaces are written directly: creation reads back
  // through the active workspace.
  std::string section(const std::string& name, const std::string& workspace = "default") {
    if (workspace != "default") {
      const std::string id = "s-" + std::to_string(++counter_);
      exec_sql(conn_, "INSERT INTO note_sections (id, workspace_id, name, created_at, updated_at) VALUES ('" + id +
                          "', '" + workspace + "', '" + name + "', 1, 1)");
      return id;
    }
    auto s = note_section_create_on(conn_, workspace, name);
    EXPECT_TRUE(s) << s.error();
    return s ? s->id : "";
  }
  int counter_ = 0;
};

TEST_F(NotesStore, InsertTrimsAndChecksTheSection) {
  const auto plain = insert({});
  EXPECT_EQ(plain.title, "New note");
  EXPECT_EQ(plain.body_md, "");
  EXPECT_EQ(plain.author_user_id, "local");
  EXPECT_EQ(plain.workspace_id, "default");
  EXPECT_FALSE(plain.section_id);
  EXPECT_FALSE(plain.note_kind);

  const std::string sec = section("Work");
  NoteInsertInput in;
  in.title = "  Plan \t";
  in.body_md = "  body kept  ";
  in.tag_ids = V{" a ", "", "a"};
  in.shared_with_user_ids = V{"  ", "u1"};
  in.is_private = true;
  in.section_id = " " + sec + " ";
  const auto full = insert(in);
  EXPECT_EQ(full.title, "Plan");
  EXPECT_EQ(full.body_md, "  body kept  ");
  EXPECT_EQ(full.tag_ids, (V{"a", "a"}));
  EXPECT_EQ(full.shared_with_user_ids, V{"u1"});
  EXPECT_TRUE(full.is_private);
  EXPECT_EQ(full.section_id, sec);

  const std::string elsewhere = section("Work", "w2");
  exec_sql(conn_, "UPDATE note_sections SET deleted_at = 5 WHERE id = '" + sec + "'");
  for (const auto& bad : {sec, elsewhere, std::string("nope")}) {
    NoteInsertInput b;
    b.workspace_id = "default";
    b.id = "bad";
    b.section_id = bad;
    const auto r = note_insert(conn_, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Selected section was not found.");
  }
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM notes WHERE id = 'bad'"), 0);

  // A duplicate id is the insert's failure, with its context.
  NoteInsertInput dup;
  dup.workspace_id = "default";
  dup.id = plain.id;
  const auto r = note_insert(conn_, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("DB note create failed: ")) << r.error();
}

TEST_F(NotesStore, InsertAndBodyEditsExtractLinks) {
  NoteInsertInput in;
  in.title = "Source";
  in.body_md = "see [[Target]]";
  const auto src = insert(in);
  const auto stub_id = query_value(conn_, "SELECT id FROM notes WHERE title = 'Target'");
  ASSERT_TRUE(stub_id);
  EXPECT_EQ(query_rows(conn_, "SELECT to_note_id FROM note_links WHERE from_note_id = '" + src.id + "'"),
            V{*stub_id});

  // A title change alone leaves the links as they are.
  NoteUpdateInput rename{src.id, "Renamed"};
  ASSERT_TRUE(note_update_on(conn_, rename, "local"));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links WHERE from_note_id = '" + src.id + "'"), 1);

  NoteUpdateInput body{src.id};
  body.body_md = "no links now";
  ASSERT_TRUE(note_update_on(conn_, body, "local"));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links WHERE from_note_id = '" + src.id + "'"), 0);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM notes WHERE id = '" + *stub_id + "'"), 1);  // the stub stays
}

TEST_F(NotesStore, UpdateRules) {
  add("n", "Title", "b", 1, "author_user_id = '', tag_ids = '[\"x\"]', section_id = 'gone'");
  // Privacy by a caller on a note without an author makes the caller its author.
  NoteUpdateInput priv{"n"};
  priv.is_private = true;
  auto r = note_update_on(conn_, priv, "u1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_private);
  EXPECT_EQ(r->author_user_id, "u1");
  EXPECT_EQ(r->tag_ids, V{"x"});
  EXPECT_EQ(r->section_id, "gone");  // kept without a check when not given

  // Someone else may not change privacy, even to the same value; sharing is open.
  priv.is_private = true;
  r = note_update_on(conn_, priv, "u2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Only the note creator can change privacy.");
  NoteUpdateInput lists{"n"};
  lists.tag_ids = V{" a ", "", "a"};
  lists.shared_with_user_ids = V{""};
  r = note_update_on(conn_, lists, "u2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tag_ids, (V{" a ", "", "a"}));  // stored as given
  EXPECT_EQ(r->shared_with_user_ids, V{""});

  NoteUpdateInput blank{"n", "   "};
  r = note_update_on(conn_, blank, "u1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Note title cannot be empty");

  const std::string sec = section("S");
  NoteUpdateInput move{"n"};
  move.section_id = " " + sec;
  r = note_update_on(conn_, move, "u1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->section_id, sec);
  move.section_id = "";
  r = note_update_on(conn_, move, "u1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->section_id);
  move.section_id = section("T", "w2");
  r = note_update_on(conn_, move, "u1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Selected section was not found.");
}

TEST_F(NotesStore, SearchPaths) {
  add("pin-old", "Zeta pinned", "alpha", 1, "is_pinned = 1");
  add("new", "Alpha alpha alpha", "", 5);
  add("mid", "Zeta", "alpha text", 3, "tag_ids = '[\"t1\", \" t2\"]'");
  add("arch", "Archived alpha", "", 9, "archived_at = 9");
  add("meet", "Meeting notes", "50% done, a_b", 4);
  add("gone", "Deleted alpha", "", 2, "deleted_at = 7");
  add("other", "Alpha", "", 10, "workspace_id = 'w2'");
  struct Case {
    NoteListFilters filters;
    V ids;
  };
  const Case cases[] = {
      // No query: pinned first, then newest.
      {{}, {"pin-old", "new", "meet", "mid", "gone"}},
      {{" \t "}, {"pin-old", "new", "meet", "mid", "gone"}},
      {{std::nullopt, std::nullopt, true}, {"pin-old"}},
      {{std::nullopt, std::nullopt, std::nullopt, true}, {"pin-old", "arch", "new", "meet", "mid", "gone"}},
      // Full-text: best match first, ties newest first, not re-sorted by pin.
      {{"alpha"}, {"new", "gone", "mid", "pin-old"}},
      {{"alpha zeta"}, {"mid", "pin-old"}},
      // No token "meet": the substring path finds the longer word.
      {{"meet"}, {"meet"}},
      // Quotes only leave no term: substring search for the quotes.
      {{"\"\""}, {}},
      // Tokenising turns "50%" into "50"; the substring path escapes wildcards.
      {{"50%"}, {"meet"}},
      {{"a_b"}, {"meet"}},
      {{"x_b"}, {}},
      // The tag id is trimmed, entries are not.
      {{std::nullopt, " t1 "}, {"mid"}},
      {{std::nullopt, "t2"}, {}},
      // Every full-text hit fails the tag filter: the substring path runs with it.
      {{"zeta", "t1"}, {"mid"}},
      {{"alpha", "none"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search(c.filters), c.ids) << c.filters.query.value_or("<none>") << " / "
                                        << c.filters.tag_id.value_or("<none>");
  }
}

TEST_F(NotesStore, SearchReportsFullTextFailuresAndFallsBack) {
  add("a", "Budget", "", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(search({"budg"}), V{"a"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Notes FTS returned no rows; falling back to LIKE search.\n");

  exec_sql(conn_, "DROP TABLE notes_fts");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(search({"budget"}), V{"a"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A table of that name that is not a full-text index fails the query.
  exec_sql(conn_, "CREATE TABLE notes_fts (x)");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(search({"budget"}), V{"a"});
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
      "Notes FTS unavailable; falling back to LIKE search. DB notes FTS query prepare failed: "));
}

TEST_F(NotesStore, ArchivePinAndDeleteRows) {
  add("n", "N", "", 1);
  add("m", "M", "[[N]]", 1, "workspace_id = 'w2'");
  ASSERT_TRUE(note_set_archived_on(conn_, "n", true));
  const auto first = query_int(conn_, "SELECT archived_at FROM notes WHERE id = 'n'");
  EXPECT_GT(first, 1);
  EXPECT_EQ(query_int(conn_, "SELECT updated_at FROM notes WHERE id = 'n'"), first);
  ASSERT_TRUE(note_set_archived_on(conn_, "n", false));
  EXPECT_FALSE(query_value(conn_, "SELECT archived_at FROM notes WHERE id = 'n'"));
  const auto missing = note_set_archived_on(conn_, "x", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Note not found");

  auto pinned = note_set_pinned_on(conn_, "n", true);
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_TRUE(pinned->is_pinned);
  // Only a note of the active workspace is pinned.
  EXPECT_FALSE(note_set_pinned_on(conn_, "m", true));
  EXPECT_EQ(query_int(conn_, "SELECT is_pinned FROM notes WHERE id = 'm'"), 0);

  exec_sql(conn_, R"sql(
INSERT INTO task_note_links VALUES ('local', 't1', 'n', 1, 1), ('local', 't2', 'o', 1, 1);
INSERT INTO extracted_tasks (user_id, note_id, checkbox_key, task_id, created_at) VALUES ('local', 'n', 'k', 't', 1);
INSERT INTO note_links VALUES ('n', 'x', 'X', 1), ('y', 'n', 'N', 1), ('y', 'z', 'Z', 1);
)sql");
  ASSERT_TRUE(note_delete_rows(conn_, "n"));
  EXPECT_EQ(query_rows(conn_, "SELECT task_id FROM task_note_links"), V{"t2"});
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM extracted_tasks"), 0);
  EXPECT_EQ(query_rows(conn_, "SELECT from_note_id || to_note_id FROM note_links"), V{"yz"});
  const auto again = note_delete_rows(conn_, "n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Note not found");
}

TEST_F(NotesStore, BacklinksAndOutLinksUseTheShortColumns) {
  add("a", "A", "", 1, "is_private = 1, author_user_id = 'u', section_id = 's', shared_with_user_ids = '[\"x\"]'");
  add("b", "B", "", 5);
  add("c", "C", "", 3, "workspace_id = 'w2'");
  exec_sql(conn_, "INSERT INTO note_links VALUES ('a', 'b', 'B', 1), ('a', 'b', 'b', 1), ('c', 'b', 'B', 1), "
                  "('a', 'a', 'A', 1), ('b', 'a', 'A', 1)");
  auto back = note_backlinks(conn_, "default", "a");
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id, "b");  // newest first
  EXPECT_EQ((*back)[1].id, "a");  // a note linking to itself
  EXPECT_FALSE((*back)[1].is_private);
  EXPECT_EQ((*back)[1].author_user_id, "");
  EXPECT_FALSE((*back)[1].section_id);
  EXPECT_TRUE((*back)[1].shared_with_user_ids.empty());
  auto out = note_out_links(conn_, "default", "a");
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);  // distinct notes, though two link texts lead to b
  auto into_b = note_backlinks(conn_, "default", "b");
  ASSERT_TRUE(into_b);
  EXPECT_EQ(into_b->size(), 1u);  // the other workspace's note is left out
}

TEST(NotesDaily, BodyWithLine) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string fresh = daily_note_body("2024-01-05");
  EXPECT_EQ(fresh, "# Daily - 2024-01-05\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n");
  const Case cases[] = {
      {fresh, "# Daily - 2024-01-05\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n- x\n"},
      // Lands after the empty line closing the section, before the next heading.
      {"## Notes\n- a\n\n## Later\ntext", "## Notes\n- a\n\n- x\n## Later\ntext\n"},
      // A level-three heading does not end the section; line ends become LF.
      {"## notes\r\n### Sub\r\n- a\r\n", "## notes\n### Sub\n- a\n- x\n"},
      {"  ## NOTES  \n  ## Next", "  ## NOTES  \n- x\n  ## Next\n"},
      // Only the first Notes heading counts.
      {"## Notes\n## Notes\n", "## Notes\n- x\n## Notes\n"},
      // No heading: trailing white space goes, one empty line, a new section.
      {"# Title\r\nline\n\n\n  ", "# Title\r\nline\n\n## Notes\n- x\n"},
      {"##Notes\n# Notes\n## Notes more", "##Notes\n# Notes\n## Notes more\n\n## Notes\n- x\n"},
      {"", "## Notes\n- x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(daily_note_body_with_line(c.body, "- x"), c.expected) << c.body;
}

TEST_F(NotesStore, DailyNoteGetOrCreateAndAppend) {
  testing::ScopedTimeZone tz("UTC");
  auto first = daily_note_get_or_create_on(conn_, "default", "u1", "2024-1-5");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->title, "Daily - 2024-1-5");
  EXPECT_EQ(first->note_date, "2024-1-5");
  EXPECT_EQ(first->note_kind, "daily");
  EXPECT_EQ(first->author_user_id, "u1");
  EXPECT_EQ(first->tag_ids, V{"daily"});
  // The second call answers the lookup's short record.
  auto second = daily_note_get_or_create_on(conn_, "default", "u1", " 2024-1-5 ");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->author_user_id, "");
  // Another workspace's daily note of the same date is no obstacle.
  exec_sql(conn_, "INSERT INTO notes (id, workspace_id, title, note_kind, note_date, created_at, updated_at) "
                  "VALUES ('w2-daily', 'w2', 'Daily', 'daily', '2024-01-05', 1, 1)");
  auto padded = daily_note_get_or_create_on(conn_, "default", "u1", "2024-01-05");
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_NE(padded->id, first->id);
  EXPECT_NE(padded->id, "w2-daily");

  for (const char* bad : {"2024-02-30", "2024/01/05", "today", "2024-01-05x"}) {
    const auto r = daily_note_get_or_create_on(conn_, "default", "u1", std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Date must be in YYYY-MM-DD format");
  }
  auto today = daily_note_get_or_create_on(conn_, "default", "u1", std::string("   "));
  ASSERT_TRUE(today);
  EXPECT_EQ(today->note_date, time::local_today());

  // An archived daily note is still today's and takes the line.
  exec_sql(conn_, "UPDATE notes SET archived_at = 1 WHERE id = '" + today->id + "'");
  auto appended = daily_note_append_on(conn_, "default", "u1", "  call [[Bob]]  ");
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(appended->id, today->id);
  EXPECT_TRUE(appended->body_md.ends_with("## Notes\n-\n- call [[Bob]]\n")) << appended->body_md;
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links WHERE from_note_id = '" + today->id + "'"), 1);
  const auto empty = daily_note_append_on(conn_, "default", "u1", " \n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Text is required.");

  // The first append of the day creates the note.
  exec_sql(conn_, "DELETE FROM notes WHERE id = '" + today->id + "'");
  auto made = daily_note_append_on(conn_, "default", "u1", "first");
  ASSERT_TRUE(made) << made.error();
  EXPECT_NE(made->id, today->id);
  EXPECT_EQ(made->body_md, daily_note_body(time::local_today()) + "- first\n");
}

TEST_F(NotesStore, Sections) {
  const std::string work = section("  Work  ");
  auto rec = note_section_get_by_id(conn_, work);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "Work");
  EXPECT_EQ(rec->version, 0);
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : {Case{"work", "A section with that name already exists."},
                        Case{" \t", "Section name is required."}}) {
    const auto r = note_section_create_on(conn_, "default", c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // ASCII case only: Ä and ä are different names.
  section("\xc3\x84pfel");
  section("\xc3\xa4pfel");
  section("Work", "w2");

  // A case-only rename writes nothing; a real one stores the name.
  const auto same = note_section_rename_on(conn_, *rec, " WORK ");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *rec);
  const std::string banana = section("banana");
  auto clash = note_section_rename_on(conn_, *rec, "BANANA");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "A section with that name already exists.");
  auto renamed = note_section_rename_on(conn_, *rec, "apple");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "apple");

  exec_sql(conn_, "UPDATE note_sections SET deleted_at = 3 WHERE id = '" + banana + "'");
  section("Cherry");
  section("Banana");  // a deleted name is free again
  auto list = list_note_sections(conn_, "default");
  ASSERT_TRUE(list) << list.error();
  V names;
  for (const auto& s : *list) names.push_back(s.name);
  EXPECT_EQ(names, (V{"apple", "Banana", "Cherry", "\xc3\x84pfel", "\xc3\xa4pfel"}));

  // The lookup sees tombstones of the active workspace only.
  EXPECT_TRUE(note_section_get_by_id(conn_, banana));
  const auto other = list_note_sections(conn_, "w2");
  ASSERT_TRUE(other);
  const auto hidden = note_section_get_by_id(conn_, (*other)[0].id);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "Section not found.");
}

}  // namespace
}  // namespace tovemar::notes
