// Pulled changes through the dispatch with the real family steps installed:
// placeholders, member readings, tags patches, deletions, workspace moves
// and the failure texts of interrupted changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sqlite_helpers.h"
#include "sync/apply_hooks.h"
#include "sync_apply/apply_steps.h"
#include "sync/sync_records.h"
#include "util/time.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

// The workspace the pulled changes belong to. Rows the tests place in "ws-a" stand for another
// workspace.
constexpr const char* kWs = "ws-b";

class SyncApplyPull : public testing::PreparedDatabaseTest {
 protected:
  void SetUp() override {
    // The base opens conn_ on a fresh copy of the prepared database, so it has to run first.
    PreparedDatabaseTest::SetUp();
    sync_apply::install_sync_apply_steps();
  }
  void TearDown() override { install_pulled_change_steps({}); }

  // Hands one change straight to the dispatch, with no sync run and no surrounding transaction
  // opened here. The change id, 9 unless given, is what the applied row is stamped with, and
  // `user` is the user the run belongs to.
  Status pull(const std::string& type, const std::string& id, const std::string& op, const json& data,
              std::int64_t change_id = 9, const std::string& user = "u1") {
    SyncChangeResponseV1 change;
    change.change_id = change_id;
    change.entity_type = type;
    change.entity_id = id;
    change.op = op;
    change.data = data;
    return apply_pulled_change(conn_, kWs, user, change);
  }
  // A refusal is fatal only inside this helper: the test is marked as failed but goes on with its
  // next line.
  void ok(const std::string& type, const std::string& id, const std::string& op, const json& data,
          std::int64_t change_id = 9, const std::string& user = "u1") {
    const auto r = pull(type, id, op, data, change_id, user);
    ASSERT_TRUE(r) << r.error();
  }
  // A NULL and a missing row both read "<null>", so tests that must tell them apart count rows or
  // select IS NULL.
  std::string v(const std::string& sql) { return query_value(conn_, sql).value_or("<null>"); }
};

// Null data on an unknown id still creates a row with defaults, and "TASK" shows that the type is
// matched without regard to case. The change id 4 ends up in both version columns.
TEST_F(SyncApplyPull, TaskPlaceholderAndMemberReadings) {
  const auto before = time::now_millis();
  ok("TASK", "t1", "upsert", nullptr, 4);
  EXPECT_EQ(v("SELECT workspace_id || '|' || item_type || '|' || visibility || '|' || title || '|' || in_inbox || '|' "
              "|| priority || '|' || status || '|' || tag_ids || '|' || server_version || '|' || version FROM tasks"),
            "ws-b|task|shared||1|medium|new|[]|4|4");
  EXPECT_GE(std::stoll(v("SELECT updated_at FROM tasks")), before);

  // Dates taken from a time stamp depend on the local zone, so it is pinned: 2024-02-03T23:30 at
  // -02:00 is 01:30 UTC on the next day, hence "2024-02-04".
  testing::ScopedTimeZone tz("UTC");
  // (member, value, column, stored)
  const std::vector<std::tuple<std::string, json, std::string, std::string>> cases = {
      {"title", nullptr, "title", ""},
      {"title", 12, "title", "12"},
      {"status", "DONE", "status", "DONE"},
      {"status", nullptr, "status", "new"},
      {"priority", json::array(), "priority", "medium"},
      {"dueDate", "2024-02-30", "due_date", "<null>"},
      {"dueDate", " 2024-02-03 ", "due_date", "2024-02-03"},
      {"startDate", "2024-02-03T23:30:00-02:00", "start_date", "2024-02-04"},
      {"focusRank", "2", "focus_rank", "2"},
      {"focusRank", 2.5, "focus_rank", "<null>"},
      {"isDone", "true", "is_done", "1"},
      {"isDone", 1, "is_done", "1"},
      {"isDone", "yes", "is_done", "0"},
      {"isDone", 2.0, "is_done", "0"},
      {"inInbox", nullptr, "in_inbox", "0"},
      {"archivedAt", "no time", "archived_at", "<null>"},
      {"completedAt", " 86400000 ", "completed_at", "86400000"},
      {"createdAt", "1970-01-02T00:00:00Z", "created_at", "86400000"},
      {"assigneeIds", json::parse(R"(["", " u1 ", "u2"])"), "assignee_ids", R"(["u1"])"},
      {"assigneeUserId", nullptr, "assignee_ids", "[]"},
      {"mentionUserIds", json::parse(R"([" a", 5, null, true])"), "mention_user_ids", R"(["a","5","true"])"},
      {"mentionUserIds", "a", "mention_user_ids", "[]"},
      {"tagIds", json::parse(R"(["t1", " t1 "])"), "tag_ids", R"(["t1"])"},
      {"itemType", nullptr, "item_type", "task"},
      {"workItemKey", "K-1", "work_item_key", "K-1"},
      {"epicId", nullptr, "epic_id", "<null>"},
  };
  // The cases run in order on one row, so a case also shows whether the value before it is
  // replaced. focusRank "2" stores 2, and the 2.5 after it clears the column instead of keeping 2.
  // Moving or removing a case can leave the next one proving less.
  for (const auto& [name, value, column, stored] : cases) {
    ok("task", "t1", "patch", {{"set", {{name, value}}}});
    EXPECT_EQ(v("SELECT " + column + " FROM tasks WHERE id = 't1'"), stored) << name << " " << value.dump();
  }
  // With both present the later member in byte order decides.
  ok("task", "t1", "patch", {{"set", {{"assigneeIds", json::array({"a"})}, {"assigneeUserId", "b"}}}});
  // nlohmann::json keeps object keys sorted, and "assigneeIds" comes before "assigneeUserId"
  // because 'I' sorts before 'U'. So ["a"] is written first and then replaced by ["b"].
  EXPECT_EQ(v("SELECT assignee_ids FROM tasks"), R"(["b"])");
  // A member the applier does not know changes nothing.
  ok("task", "t1", "patch", {{"set", {{"color", "red"}, {"recurInterval", 9}}}});
  EXPECT_EQ(v("SELECT recur_interval FROM tasks"), "1");
}

// A task's row is only marked as deleted, and the time of deletion is not the one the change
// sends. A sent updatedAt is kept, while a change without one sets a new stamp.
TEST_F(SyncApplyPull, TaskDeletionRulesAndTheUpdatedStamp) {
  // A deletion of a task never stored leaves no trace, also by deletedAt.
  ok("task", "gone", "delete", json::object());
  ok("task", "gone", "patch", {{"deletedAt", "1970-01-02T00:00:00Z"}});
  EXPECT_EQ(v("SELECT COUNT(*) FROM tasks"), "0");

  exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at, server_version) "
                  "VALUES ('t2', 'local', 'ws-a', 'x', 1, 1, 50)");
  // Moved into the run's workspace and stamped, even with a lower change id.
  ok("task", "t2", "delete", {{"deletedAt", 5}}, 3);
  // The change sent deletedAt 5 and the stored time is later than 5, so the sent value only says
  // that the task is deleted. The version went from 50 down to 3.
  EXPECT_EQ(v("SELECT workspace_id || '|' || server_version || '|' || (deleted_at > 5) FROM tasks WHERE id = 't2'"),
            "ws-b|3|1");
  // A null deletedAt brings the task back, and a null updatedAt beside it does not fail the
  // change.
  ok("task", "t2", "patch", {{"deletedAt", nullptr}, {"set", {{"updatedAt", nullptr}}}});
  EXPECT_EQ(v("SELECT deleted_at IS NULL FROM tasks WHERE id = 't2'"), "1");
  ok("task", "t2", "patch", {{"set", {{"updatedAt", 77}}}});
  EXPECT_EQ(v("SELECT updated_at FROM tasks WHERE id = 't2'"), "77");
  // The title alone is sent, so the 77 from the step before must give way to a new stamp.
  ok("task", "t2", "patch", {{"set", {{"title", "y"}}}});
  EXPECT_NE(v("SELECT updated_at FROM tasks WHERE id = 't2'"), "77");
}

TEST_F(SyncApplyPull, TagsPatchWorksOnTheListTheMembersLeft) {
  // The members come first and store ["a","c"]; the tags patch then works on that list, adding b
  // and removing a, which gives ["c","b"].
  ok("task", "t3", "create", {{"set", {{"tagIds", json::array({"a", "c"})}}}, {"tags", {{"add", {"b"}}, {"remove", {"a"}}}}});
  EXPECT_EQ(v("SELECT tag_ids FROM tasks WHERE id = 't3'"), R"(["c","b"])");
  // An invalid tags patch is ignored.
  ok("task", "t3", "patch", {{"tags", json::array({"x"})}});
  EXPECT_EQ(v("SELECT tag_ids FROM tasks WHERE id = 't3'"), R"(["c","b"])");
  // Here the array's first element is itself a list, and it is read as the tags to add. " z" is
  // trimmed to "z" and is then a duplicate, so one tag is stored. The ["x"] above has a text in
  // that place and is ignored.
  ok("note", "n3", "create", {{"tags", json::array({json::array({"z", " z"})})}});
  EXPECT_EQ(v("SELECT tag_ids FROM notes WHERE id = 'n3'"), R"(["z"])");
}

TEST_F(SyncApplyPull, AFailingMemberStopsTheChangeWithItsText) {
  ok("task", "t4", "create", json::object());
  // Fires only on an update of priority, so the task itself could still be created and other
  // members can be written.
  exec_sql(conn_, "CREATE TRIGGER fail_priority BEFORE UPDATE OF priority ON tasks BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Members are applied in key order: bodyMd is written, priority fails, and title and the
  // deletion are never reached.
  const auto r = pull("task", "t4", "patch", {{"set", {{"bodyMd", "b"}, {"priority", "high"}, {"title", "never"}}}, {"deletedAt", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB task priority patch failed: injected");
  // The body stays written because nothing here rolls the change back; in a sync run the page's
  // transaction does that.
  EXPECT_EQ(v("SELECT body_md || '|' || title || '|' || IFNULL(deleted_at, '-') FROM tasks"), "b||-");

  exec_sql(conn_, "CREATE TRIGGER fail_note BEFORE UPDATE OF is_pinned ON notes BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The insert of the note passes the trigger, and the failure comes from the separate update that
  // sets isPinned. The text names the member that failed, not the creation.
  const auto n = pull("note", "n4", "create", {{"set", {{"isPinned", true}}}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "DB note pinned patch failed: injected");
}

// Unlike a task, a note that was never stored gets a row even when its first change is a deletion,
// with the deletion time equal to updated_at. Type and op are again matched without regard to
// case.
TEST_F(SyncApplyPull, NotesAlwaysLeaveARowAndReadTheirOwnWay) {
  const auto before = time::now_millis();
  ok("Note", "n1", "DELETE", json::object(), 6);
  EXPECT_EQ(v("SELECT workspace_id || '|' || (deleted_at = updated_at) || '|' || server_version FROM notes"), "ws-b|1|6");
  EXPECT_GE(std::stoll(v("SELECT deleted_at FROM notes")), before);

  // One section that can be linked, one that is deleted and one of another workspace; a note may
  // point only to the first.
  exec_sql(conn_, "INSERT INTO note_sections(id, workspace_id, name, created_at, updated_at, deleted_at) VALUES "
                  "('s-live', 'ws-b', 'A', 1, 1, NULL), ('s-dead', 'ws-b', 'B', 1, 1, 3), ('s-other', 'ws-a', 'C', 1, 1, NULL)");
  // Notes read members differently from tasks. sectionId is not trimmed, so " s-live" finds no
  // section. noteDate is stored unchecked, even "2024-02-30". archivedAt takes a number or plain
  // digits but no date text, while createdAt takes "1970-01-02T00:00:00Z" as 86400000, one day in
  // milliseconds. Shared user ids are trimmed and blank ones dropped, but duplicates stay.
  const std::vector<std::tuple<std::string, json, std::string, std::string>> cases = {
      {"sectionId", "s-live", "section_id", "s-live"},
      {"sectionId", "s-dead", "section_id", "<null>"},
      {"sectionId", "s-other", "section_id", "<null>"},
      {"sectionId", " s-live", "section_id", "<null>"},
      {"sectionId", nullptr, "section_id", "<null>"},
      {"noteDate", "2024-02-30", "note_date", "2024-02-30"},
      {"noteDate", "next week", "note_date", "next week"},
      {"noteDate", nullptr, "note_date", "<null>"},
      {"archivedAt", 86400000, "archived_at", "86400000"},
      {"archivedAt", "86400000", "archived_at", "86400000"},
      {"archivedAt", "1970-01-02T00:00:00Z", "archived_at", "<null>"},
      {"archivedAt", " 86400000", "archived_at", "<null>"},
      {"createdAt", "1970-01-02T00:00:00Z", "created_at", "86400000"},
      {"isPinned", "1", "is_pinned", "1"},
      {"isPinned", "on", "is_pinned", "0"},
      {"isPrivate", true, "is_private", "1"},
      {"title", false, "title", "false"},
      {"bodyMd", nullptr, "body_md", ""},
      {"sharedWithUserIds", json::parse(R"(["u1", " u1 ", ""])"), "shared_with_user_ids", R"(["u1","u1"])"},
  };
  // A case can rest on the one before it: "s-live" is stored first, so the "<null>" after it shows
  // that a deleted section clears the link and does not leave it alone.
  for (const auto& [name, value, column, stored] : cases) {
    ok("note", "n1", "patch", {{"set", {{name, value}}}});
    EXPECT_EQ(v("SELECT " + column + " FROM notes WHERE id = 'n1'"), stored) << name << " " << value.dump();
  }
  ok("note", "n1", "patch", {{"deletedAt", nullptr}});
  EXPECT_EQ(v("SELECT deleted_at FROM notes"), "<null>");
  // A note keeps the deletion time it is sent, here one day after 1970 began, where a task sets a
  // time of its own.
  ok("note", "n1", "patch", {{"deletedAt", "1970-01-02T00:00:00Z"}});
  EXPECT_EQ(v("SELECT deleted_at FROM notes"), "86400000");
}

TEST_F(SyncApplyPull, TagChanges) {
  const auto before = time::now_millis();
  ok("tag", "g1", "upsert", json::object(), 2);
  // With no members sent, the row still appears, with an empty name and no colour.
  EXPECT_EQ(v("SELECT name || '|' || IFNULL(color, '-') || '|' || workspace_id || '|' || server_version FROM tags"), "|-|ws-b|2");
  ok("tag", "g1", "upsert", {{"set", {{"name", "Red"}, {"color", "#f00"}}}});
  // Null is read per member: the name cannot be empty by null and stays "Red", while the colour is
  // cleared.
  ok("tag", "g1", "upsert", {{"set", {{"name", nullptr}, {"color", nullptr}}}});
  EXPECT_EQ(v("SELECT name || '|' || IFNULL(color, '-') FROM tags"), "Red|-");
  ok("tag", "g1", "delete", {{"deletedAt", "1970-01-02T00:00:00Z"}});
  // The change sent a time in 1970, yet the stored one is not before the start of the test, so a
  // tag's deletion time is set on this side.
  EXPECT_GE(std::stoll(v("SELECT deleted_at FROM tags")), before);
  ok("tag", "g1", "upsert", {{"deletedAt", nullptr}});
  EXPECT_EQ(v("SELECT deleted_at FROM tags"), "<null>");
  ok("tag", "g1", "upsert", {{"set", {{"createdAt", 5}, {"updatedAt", 6}}}});
  EXPECT_EQ(v("SELECT created_at || '|' || updated_at FROM tags"), "5|6");
}

TEST_F(SyncApplyPull, TemplateChanges) {
  // A deletion of a system template leaves no row behind, whether isSystem comes as true or as the
  // text "1".
  for (const json& system : {json(true), json("1")}) {
    ok("template", "sys", "delete", {{"set", {{"isSystem", system}, {"name", "X"}}}});
  }
  EXPECT_EQ(v("SELECT COUNT(*) FROM templates WHERE id = 'sys'"), "0");

  // Tags are trimmed, the blank one is dropped, and 5 and true become texts. "soon" is no time:
  // archivedAt is stored as NULL, and createdAt does not make the change fail.
  ok("template", "tp", "create",
     {{"set", {{"autoTags", json::parse(R"([" a ", "", 5, true])")}, {"archivedAt", "soon"}, {"createdAt", "soon"},
               {"name", "N"}, {"isSystem", false}}}});
  EXPECT_EQ(v("SELECT auto_tags || '|' || IFNULL(archived_at, '-') || '|' || name || '|' || is_system || '|' || "
              "workspace_id || '|' || user_id FROM templates WHERE id = 'tp'"),
            R"(["a","5","true"]|-|N|0|ws-b|local)");
  // A value that is not a list empties the stored tags instead of leaving them.
  ok("template", "tp", "patch", {{"set", {{"autoTags", "a"}}}});
  EXPECT_EQ(v("SELECT auto_tags FROM templates WHERE id = 'tp'"), "[]");
  // Both names write the same column. "autoTags" sorts before "autoTagsJson", so ["x"] is written
  // first and ["y"] remains.
  ok("template", "tp", "patch", {{"set", {{"autoTags", json::array({"x"})}, {"autoTagsJson", json::array({"y"})}}}});
  EXPECT_EQ(v("SELECT auto_tags FROM templates WHERE id = 'tp'"), R"(["y"])");
  ok("template", "tp", "delete", json::object());
  EXPECT_EQ(v("SELECT deleted_at IS NOT NULL FROM templates WHERE id = 'tp'"), "1");
}

TEST_F(SyncApplyPull, NoteSectionChanges) {
  // Deleting a section that was never stored creates no row, as with tasks and unlike notes.
  ok("note_section", "s1", "delete", json::object());
  EXPECT_EQ(v("SELECT COUNT(*) FROM note_sections"), "0");
  ok("note_section", "s1", "upsert", {{"set", {{"name", "S"}}}});
  // Two notes point to the same section from different workspaces, to show which of them the
  // deletion reaches.
  exec_sql(conn_, "INSERT INTO notes(id, user_id, workspace_id, title, section_id, created_at, updated_at) VALUES "
                  "('in-b', 'local', 'ws-b', '', 's1', 1, 1), ('in-a', 'local', 'ws-a', '', 's1', 1, 1)");
  // A text that is no time still reads as a deletion.
  ok("note_section", "s1", "upsert", {{"deletedAt", "whenever"}});
  EXPECT_EQ(v("SELECT deleted_at IS NOT NULL FROM note_sections"), "1");
  // Only the note in the run's workspace loses its section; the one in "ws-a" keeps pointing to
  // s1.
  EXPECT_EQ(query_rows(conn_, "SELECT id || ':' || IFNULL(section_id, '-') FROM notes ORDER BY id"),
            (std::vector<std::string>{"in-a:s1", "in-b:-"}));
  // A name undeletes, unless the same change deletes.
  ok("note_section", "s1", "upsert", {{"set", {{"name", "S2"}}}});
  EXPECT_EQ(v("SELECT name || '|' || IFNULL(deleted_at, '-') FROM note_sections"), "S2|-");
  // Carries a new name together with the delete op, and the deletion wins over the undelete that a
  // name alone would cause.
  ok("note_section", "s1", "delete", {{"set", {{"name", "S3"}}}});
  EXPECT_EQ(v("SELECT deleted_at IS NOT NULL FROM note_sections"), "1");
}

TEST_F(SyncApplyPull, FocusRanks) {
  // Only open1 and open2 can hold a rank for this workspace. The others are finished, archived or
  // in another workspace, one reason each.
  exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at, is_done, archived_at) VALUES "
                  "('open1', 'local', 'ws-b', '', 1, 1, 0, NULL), ('open2', 'local', 'ws-b', '', 1, 1, 0, NULL), "
                  "('done', 'local', 'ws-b', '', 1, 1, 1, NULL), ('arch', 'local', 'ws-b', '', 1, 1, 0, 4), "
                  "('else', 'local', 'ws-a', '', 1, 1, 0, NULL)");
  auto ranks = [&] {
    return query_rows(conn_, "SELECT user_id || ':' || task_id || ':' || rank FROM personal_work_item_focus_ranks "
                             "ORDER BY user_id, task_id");
  };
  const std::string type = "personal_work_item_focus_rank";
  // taskId in the data goes before the entity id "x", so this ranks open1.
  ok(type, "x", "upsert", {{"taskId", "open1"}, {"rank", 1}, {"updatedAt", 5}});
  // The rank may come as text. A user has one task per rank, so open2 taking 1 pushes out open1,
  // and a single row is left.
  ok(type, "open2", "upsert", {{"rank", "1"}});
  EXPECT_EQ(ranks(), (std::vector<std::string>{"u1:open2:1"}));
  // Another user's change writes nothing for this one; data's null beats set.
  ok(type, "open1", "upsert", {{"userId", "u2"}, {"rank", 2}});
  // userId is null in the data and "u2" in set. The null counts as present, so set is not asked,
  // and the change falls to the user of the run.
  ok(type, "open1", "upsert", {{"userId", nullptr}, {"set", {{"userId", "u2"}}}, {"rank", 2}});
  EXPECT_EQ(ranks(), (std::vector<std::string>{"u1:open1:2", "u1:open2:1"}));
  // 0 and 4 are out of range and "two" is no number. These changes still succeed and leave the
  // rank 2 as it was.
  for (const json& bad : {json(0), json(4), json("two")}) ok(type, "open1", "upsert", {{"rank", bad}});
  EXPECT_EQ(ranks(), (std::vector<std::string>{"u1:open1:2", "u1:open2:1"}));
  // For ranks the mere presence of deletedAt removes the row, even as null and beside a valid
  // rank. For a task the same null would undelete it.
  ok(type, "open1", "upsert", {{"rank", 2}, {"deletedAt", nullptr}});
  EXPECT_EQ(ranks(), (std::vector<std::string>{"u1:open2:1"}));
  // The op "TOMBSTONE" counts as a deletion here and needs no data.
  ok(type, "open2", "TOMBSTONE", json::object());
  EXPECT_EQ(ranks(), std::vector<std::string>{});
  // A task that is not open in the workspace loses its rank instead.
  exec_sql(conn_, "INSERT INTO personal_work_item_focus_ranks VALUES ('ws-b', 'u1', 'done', 3, 1), "
                  "('ws-b', 'u1', 'arch', 2, 1), ('ws-b', 'u1', 'else', 1, 1)");
  // Rank 3 is itself acceptable, so the rows go away because of the state of the task and not
  // because of the number.
  for (const char* task : {"done", "arch", "else"}) ok(type, task, "upsert", {{"rank", 3}});
  EXPECT_EQ(ranks(), std::vector<std::string>{});
}

TEST_F(SyncApplyPull, TaskNoteLinks) {
  // A is already linked to C, and D to B, so a new link from A to B collides on both sides. E is
  // an epic, to show that it gets no link.
  exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, title, item_type, created_at, updated_at) VALUES "
                  "('A', 'local', 'ws-b', '', 'task', 1, 1), ('D', 'local', 'ws-b', '', 'task', 1, 1), "
                  "('E', 'local', 'ws-b', '', 'epic', 1, 1);"
                  "INSERT INTO notes(id, user_id, workspace_id, title, created_at, updated_at) VALUES "
                  "('B', 'local', 'ws-b', '', 1, 1), ('C', 'local', 'ws-b', '', 1, 1);"
                  "INSERT INTO task_note_links VALUES ('local', 'A', 'C', 1, 1), ('local', 'D', 'B', 1, 1)");
  auto links = [&] { return query_rows(conn_, "SELECT task_id || '-' || note_id FROM task_note_links ORDER BY 1"); };
  // A blank taskId falls back to the entity id "A". The new link replaces both A-C and D-B, which
  // keeps a task to one note and a note to one task. createdAt 7 also serves as updated_at.
  ok("task_note_link", "A", "link", {{"taskId", "  "}, {"noteId", "B"}, {"createdAt", 7}});
  EXPECT_EQ(links(), std::vector<std::string>{"A-B"});
  EXPECT_EQ(v("SELECT created_at || '|' || updated_at FROM task_note_links"), "7|7");
  // Three links that must change nothing: E is an epic, " A " is not trimmed and so matches no
  // task, and the last names no note. They succeed all the same.
  ok("task_note_link", "x", "link", {{"taskId", "E"}, {"noteId", "C"}});
  ok("task_note_link", "x", "link", {{"taskId", " A "}, {"noteId", "C"}});
  ok("task_note_link", "A", "link", json::object());
  EXPECT_EQ(links(), std::vector<std::string>{"A-B"});
  // Names a note that A is not linked to, so A-B stays. Without a noteId, as in the delete below,
  // the task's link is removed whatever the note.
  ok("task_note_link", "A", "unlink", {{"noteId", "C"}});
  EXPECT_EQ(links(), std::vector<std::string>{"A-B"});
  ok("task_note_link", "A", "delete", json::object());
  EXPECT_EQ(links(), std::vector<std::string>{});
}

// Unknown types are accepted without an error and without effect on the tag. The type is not
// trimmed, so " tag" counts as unknown, and g keeps its name and stays in "ws-a".
TEST_F(SyncApplyPull, UnknownTypesOnlyReachTheMove) {
  exec_sql(conn_, "INSERT INTO tags(id, workspace_id, name, created_at, updated_at) VALUES ('g', 'ws-a', 'n', 1, 1)");
  ok(" tag", "g", "upsert", {{"set", {{"name", "changed"}}}});
  ok("something", "g", "upsert", json::object());
  EXPECT_EQ(v("SELECT name || '|' || workspace_id FROM tags"), "n|ws-a");
}

}  // namespace
}  // namespace tovemar::sync
