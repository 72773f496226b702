// The note commands on a prepared database file: task-note links, permanent
// deletion with everything that points at a note, section deletion, and
// the checks that run before the guard.
#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/notes/commands/note_commands.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::notes {
namespace {

using V = std::vector<std::string>;

// Gives each test its own copy of the database. The commands work through state and runtime, while
// rows and exec open connections of their own to the same file, so the checks see what the
// commands really committed.
class NotesCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::copy_prepared_database(path);
    // All times start at 1, so any later touch shows as a larger value. 'ta' carries a stuck mark
    // to be cleared, and 'tw' and 'nw' live in a second workspace for the refusals.
    exec(R"sql(
INSERT INTO tasks (id, user_id, workspace_id, title, in_inbox, created_at, updated_at, last_touched_at, stuck_at)
VALUES ('ta', 'local', 'default', 'A', 1, 1, 1, 1, 5), ('tb', 'local', 'default', 'B', 1, 1, 1, 1, NULL),
       ('tw', 'local', 'w2', 'W', 1, 1, 1, 1, NULL);
INSERT INTO notes (id, workspace_id, title, created_at, updated_at) VALUES
  ('na', 'default', 'NA', 1, 1), ('nb', 'default', 'NB', 1, 1), ('nw', 'w2', 'NW', 1, 1);
)sql");
  }
  // Each row comes back as one string with its columns joined by "|", so two true conditions read
  // as "1|1".
  V rows(const std::string& sql) {
    auto conn = testing::open_test_db(path);
    return testing::query_rows(conn, sql);
  }
  // Writes straight to the tables, past the commands and their checks, to set up states a command
  // would refuse to create.
  void exec(const std::string& sql) {
    auto conn = testing::open_test_db(path);
    testing::exec_sql(conn, sql);
  }

  // The order of these members matters: path is built from dir, and state from both. They are
  // constructed before SetUp runs, so the state is given the path before the database has been
  // copied there.
  testing::TempDir dir;
  std::filesystem::path path = dir / "tovemar.sqlite3";
  db::DatabaseState state{dir.path(), path};
  state::AppRuntimeState runtime;
};

// A task has one linked note and a note belongs to one task. Linking again replaces the note, and
// a refused link changes nothing.
TEST_F(NotesCommands, TaskNoteLinksReplaceRefuseAndTouch) {
  ASSERT_TRUE(task_link_note(runtime, state, "ta", "na"));
  const auto first = rows("SELECT created_at, updated_at FROM task_note_links WHERE task_id = 'ta'");
  ASSERT_EQ(first.size(), 1u);
  // Touched: times moved, stuck mark cleared.
  EXPECT_EQ(rows("SELECT updated_at = last_touched_at AND updated_at > 1, stuck_at IS NULL FROM tasks WHERE id = 'ta'"),
            V{"1|1"});

  // A recognisable creation time: it is still 7 after the second link, so the existing row was
  // changed and not replaced by a new one.
  exec("UPDATE task_note_links SET created_at = 7");
  ASSERT_TRUE(task_link_note(runtime, state, "ta", "nb"));
  EXPECT_EQ(rows("SELECT task_id, note_id, created_at FROM task_note_links"), V{"ta|nb|7"});

  const auto taken = task_link_note(runtime, state, "tb", "nb");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "This note is already linked to another task");
  // The refusal comes without a touch, so the task keeps its initial time.
  EXPECT_EQ(rows("SELECT updated_at FROM tasks WHERE id = 'tb'"), V{"1"});

  struct Case {
    std::string task;
    std::string note;
  };
  // A foreign id and an unknown one get the same answer, on either side of the link. 'na' is free
  // again by now, so its refusals are not about a note already taken.
  for (const auto& c : {Case{"tw", "na"}, Case{"ta", "nw"}, Case{"nope", "na"}, Case{"ta", "nope"}}) {
    const auto r = task_link_note(runtime, state, c.task, c.note);
    ASSERT_FALSE(r) << c.task << " " << c.note;
    EXPECT_EQ(r.error(), "workspace_access_denied");
  }

  // A link whose note lies elsewhere reads as no link.
  exec("INSERT INTO task_note_links VALUES ('local', 'tb', 'nw', 1, 1)");
  // Written directly, as the command refuses this pair. Reading it succeeds with an empty result
  // rather than an error.
  auto linked = task_get_linked_note(runtime, state, "tb");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_FALSE(*linked);

  // Unlinking a task without a link still touches it.
  ASSERT_TRUE(task_unlink_note(runtime, state, "ta"));
  ASSERT_TRUE(task_unlink_note(runtime, state, "ta"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM task_note_links WHERE task_id = 'ta'"), V{"0"});
  // Set back to 1 so that the touch by the next call shows up even if the clock has not moved
  // since the previous one.
  exec("UPDATE tasks SET updated_at = 1 WHERE id = 'ta'");
  ASSERT_TRUE(task_unlink_note(runtime, state, "ta"));
  EXPECT_NE(rows("SELECT updated_at FROM tasks WHERE id = 'ta'"), V{"1"});
}

TEST_F(NotesCommands, LinkVisibilityChecksForPulledLinks) {
  // One item of another type and one deleted task, both in the right workspace, so each is hidden
  // for a single reason. 'nb' becomes the deleted note.
  exec(R"sql(
INSERT INTO tasks (id, user_id, workspace_id, title, in_inbox, created_at, updated_at, last_touched_at, item_type, deleted_at)
VALUES ('todo', 'local', 'default', 'T', 1, 1, 1, 1, 'todo', NULL), ('dead', 'local', 'default', 'D', 1, 1, 1, 1, 'task', 9);
UPDATE notes SET deleted_at = 9 WHERE id = 'nb';
)sql");
  auto conn = testing::open_test_db(path);
  struct Case {
    std::string id;
    bool task_visible;
  };
  // 'ta' was inserted without an item_type, so it also shows that the column's default counts as a
  // task. 'tw' fails by its workspace alone.
  for (const auto& c : {Case{"ta", true}, Case{"todo", false}, Case{"dead", false}, Case{"tw", false}}) {
    const auto r = task_note_link_task_visible(conn, "default", c.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.task_visible) << c.id;
  }
  EXPECT_EQ(*task_note_link_note_visible(conn, "default", "na"), true);
  EXPECT_EQ(*task_note_link_note_visible(conn, "default", "nb"), false);
  EXPECT_EQ(*task_note_link_note_visible(conn, "default", "nw"), false);
}

TEST_F(NotesCommands, PermanentDeletionTakesEverythingPointingAtTheNote) {
  // Points at 'na' from each table concerned: a task link, an extracted task and note links in
  // both directions. All four rows have to go with the note.
  exec(R"sql(
INSERT INTO task_note_links VALUES ('local', 'ta', 'na', 1, 1);
INSERT INTO extracted_tasks (user_id, note_id, checkbox_key, task_id, created_at) VALUES ('local', 'na', 'k', 'tb', 1);
INSERT INTO note_links VALUES ('nb', 'na', 'NA', 1), ('na', 'nb', 'NB', 1);
)sql");
  ASSERT_TRUE(note_delete_permanent(runtime, state, "na"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM notes WHERE id = 'na'"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM task_note_links"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM extracted_tasks"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM note_links"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tasks WHERE id IN ('ta', 'tb')"), V{"2"});  // the tasks stay
  // The surviving note reads normally afterwards and lists no backlink from the deleted one.
  auto backlinks = note_get_with_backlinks(runtime, state, "nb");
  ASSERT_TRUE(backlinks) << backlinks.error();
  EXPECT_TRUE(backlinks->backlinks.empty());

  // A failing delete leaves every row in place.
  exec(R"sql(
INSERT INTO note_links VALUES ('nb', 'nb', 'NB', 1);
CREATE TRIGGER keep_notes BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'kept'); END;
)sql");
  const auto refused = note_delete_permanent(runtime, state, "nb");
  ASSERT_FALSE(refused);
  // The text raised by the trigger is passed on behind the command's own prefix.
  EXPECT_EQ(refused.error(), "DB note delete failed: kept");
  // The link of 'nb' to itself is still there, so the removal of links and of the note stand or
  // fall together.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM note_links"), V{"1"});
  // The trigger is still in place, yet the answer is not "kept": the workspace check stops the
  // call before any delete is tried.
  const auto other = note_delete_permanent(runtime, state, "nw");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "workspace_access_denied");
}

TEST_F(NotesCommands, SectionDeletionDetachesItsNotesTogether) {
  auto sec = note_section_create(runtime, state, "Work");
  ASSERT_TRUE(sec) << sec.error();
  auto keep = note_section_create(runtime, state, "Other");
  ASSERT_TRUE(keep) << keep.error();
  // Both notes of the section to be deleted are in the default workspace; the other section gets a
  // note from elsewhere.
  exec("UPDATE notes SET section_id = '" + sec->id + "' WHERE id IN ('na', 'nb');"
       "UPDATE notes SET section_id = '" + keep->id + "' WHERE id = 'nw'");
  // The control: a note of the same workspace in another section, which the deletion must leave
  // alone.
  exec("INSERT INTO notes (id, workspace_id, title, section_id, created_at, updated_at) VALUES ('nc', 'default', 'NC', '" +
       keep->id + "', 1, 1)");

  // A failing detach undoes the tombstone too.
  exec("CREATE TRIGGER no_detach BEFORE UPDATE OF section_id ON notes BEGIN SELECT RAISE(ABORT, 'busy'); END");
  auto failed = note_section_delete(runtime, state, sec->id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DB note section detach failed: busy");
  // The section is still live after the failed detach, so both changes are made in one
  // transaction.
  EXPECT_EQ(rows("SELECT deleted_at IS NULL FROM note_sections WHERE id = '" + sec->id + "'"), V{"1"});
  exec("DROP TRIGGER no_detach");

  ASSERT_TRUE(note_section_delete(runtime, state, sec->id));
  // The deletion and the update carry the same time stamp.
  EXPECT_EQ(rows("SELECT deleted_at = updated_at FROM note_sections WHERE id = '" + sec->id + "'"), V{"1"});
  // "na|1|1" means detached and touched; "nc|0|0" means still in its section with its time
  // unchanged.
  EXPECT_EQ(rows("SELECT id, section_id IS NULL, updated_at > 1 FROM notes WHERE id IN ('na', 'nb', 'nc') ORDER BY id"),
            (V{"na|1|1", "nb|1|1", "nc|0|0"}));
  // A tombstone is still found: deleting again stamps a new time.
  ASSERT_TRUE(note_section_delete(runtime, state, sec->id));
  // An id that was never a section is told apart from a deleted one, and has a message of its own
  // instead of the workspace refusal.
  const auto missing = note_section_delete(runtime, state, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Section not found.");
}

// The order of two checks: with all six fields empty the call fails on the request itself,
// whatever the id.
TEST_F(NotesCommands, UpdateWithNothingFailsBeforeTheGuard) {
  // Even a note that does not exist gets the request for a field first.
  const auto r = note_update(runtime, state, "nope", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Provide title and/or bodyMd and/or tagIds and/or sharedWithUserIds and/or isPrivate and/or sectionId");
  // One field is enough to pass the first check, and the same unknown id is now refused for its
  // workspace.
  const auto denied = note_update(runtime, state, "nope", std::string("x"), std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "workspace_access_denied");
}

}  // namespace
}  // namespace tovemar::notes
