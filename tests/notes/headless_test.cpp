// The note commands through tovemar-headless: notes from creation to
// permanent deletion, links resolved into backlinks, sections, daily notes,
// task-note links, scoped creation, and the argument errors the entries
// answer before any operation runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/answers.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::notes {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// Each test gets its own home directory and its own process on it, so notes, sections and links
// made in one test are not seen by another. The tests reach the data only through commands, which
// makes an answer or an error text the whole evidence.
class NotesHeadless : public ::testing::Test {
 protected:
  // The full qualification is needed: inside the class the plain names `ok` and `error` find these
  // members, which hide the free functions they forward to.
  json ok(const std::string& cmd, const json& args = json::object()) { return tovemar::testing::ok(host, cmd, args); }
  std::string error(const std::string& cmd, const json& args = json::object()) {
    return tovemar::testing::error(host, cmd, args);
  }
  // Keeps the order of the answer, so a comparison with a list of several titles would also check
  // the sorting.
  static std::vector<std::string> titles(const json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n["title"]);
    return out;
  }

  // `home` has to stay above `host`: members are built in declaration order, and the process takes
  // its path from the directory. On the way down `host` is destroyed first, while the directory
  // still exists.
  TempDir home;
  HeadlessProcess host{home.path().string(), {{"TZ", "UTC"}}};
};

TEST_F(NotesHeadless, NoteLifecycle) {
  // The title is trimmed. Tags are trimmed one by one and blank ones dropped, but duplicates stay:
  // " t1 ", "" and "t1" become "t1" twice.
  const auto note = ok("note_create", {{"title", " Quokka plan "}, {"bodyMd", "Links to [[Quokka facts]]"},
                                       {"tagIds", {" t1 ", "", "t1"}}});
  const std::string id = note["id"];
  // Pins the number of keys in a note's answer, so a field added or lost shows up here even though
  // only a few are compared by value.
  EXPECT_EQ(note.size(), 17u);
  EXPECT_EQ(note["title"], "Quokka plan");
  EXPECT_EQ(note["tagIds"], json({"t1", "t1"}));
  EXPECT_EQ(note["authorUserId"], "local");
  EXPECT_EQ(note["workspaceId"], "default");
  EXPECT_EQ(ok("note_create")["title"], "New note");

  EXPECT_EQ(ok("note_get", {{"noteId", id}})["title"], "Quokka plan");
  // An unknown id gets the access error rather than a "not found" of its own; a deleted note
  // answers the same way further down.
  EXPECT_EQ(error("note_get", {{"noteId", "missing"}}), "workspace_access_denied");

  // A null sectionId counts as not given. Beside a title it does no harm, but alone, as in the
  // next call, it leaves nothing to update and the command refuses.
  const auto updated = ok("note_update", {{"noteId", id}, {"title", "Quokka plan v2"}, {"sectionId", nullptr}});
  EXPECT_EQ(updated["title"], "Quokka plan v2");
  EXPECT_EQ(error("note_update", {{"noteId", id}, {"sectionId", nullptr}}),
            "Provide title and/or bodyMd and/or tagIds and/or sharedWithUserIds and/or isPrivate and/or sectionId");
  EXPECT_EQ(error("note_update", {{"noteId", id}, {"title", "  "}}), "Note title cannot be empty");

  // The link made a stub note, which now lists the plan among its backlinks.
  const auto plan = ok("note_get_with_backlinks", {{"id", id}});
  // ASSERT rather than EXPECT, because the lines below index element 0.
  ASSERT_EQ(plan["outLinks"].size(), 1u);
  EXPECT_EQ(plan["outLinks"][0]["title"], "Quokka facts");
  EXPECT_EQ(plan["note"]["id"], id);
  const std::string facts = plan["outLinks"][0]["id"];
  const auto detail = ok("note_get_with_backlinks", {{"id", facts}});
  // The rename came after the link was made, and the backlink shows the new title.
  EXPECT_EQ(titles(detail["backlinks"]), std::vector<std::string>{"Quokka plan v2"});
  // This command takes its note under `id`, unlike note_get, which takes `noteId`. The wrong key
  // is reported as the required one missing.
  EXPECT_EQ(error("note_get_with_backlinks", {{"noteId", id}}),
            "invalid args `id` for command `note_get_with_backlinks`: command note_get_with_backlinks missing "
            "required key id");

  // Lists: the full-text path ranks, the filters apply, archived notes only on request.
  EXPECT_EQ(titles(ok("note_list", {{"query", "quokka"}})).size(), 2u);
  // The array form of the filters goes by position, and the third element is the pinned flag: the
  // same call finds nothing now and finds the plan once it is pinned. The object form used for
  // tagId names its keys and may leave the others out.
  EXPECT_EQ(titles(ok("notes_list", {{"filters", {"quokka", nullptr, true, nullptr}}})), std::vector<std::string>{});
  const auto pinned = ok("note_set_pinned", {{"id", id}, {"pinned", true}});
  EXPECT_EQ(pinned["isPinned"], true);
  EXPECT_EQ(titles(ok("notes_list", {{"filters", {"quokka", nullptr, true, nullptr}}})),
            std::vector<std::string>{"Quokka plan v2"});
  // The tag filter is trimmed like the stored tags, and a note holding the tag twice is listed
  // once.
  EXPECT_EQ(titles(ok("notes_list", {{"filters", {{"tagId", " t1 "}}}})), std::vector<std::string>{"Quokka plan v2"});
  EXPECT_EQ(error("note_set_pinned", {{"id", id}, {"pinned", nullptr}}),
            "invalid args `pinned` for command `note_set_pinned`: invalid type: null, expected a boolean");
  // By position all four elements are required, with null for an unused one; three are an argument
  // error.
  EXPECT_EQ(error("notes_list", {{"filters", {"a", nullptr, true}}}),
            "invalid args `filters` for command `notes_list`: invalid length 3, expected struct NoteListFilters "
            "with 4 elements");
  // No filters, null filters and an empty object all mean the same list.
  EXPECT_EQ(ok("notes_list"), ok("notes_list", {{"filters", nullptr}}));
  EXPECT_EQ(ok("notes_list"), ok("notes_list", {{"filters", json::object()}}));

  EXPECT_EQ(ok("note_archive", {{"noteId", id}}), json({{"ok", true}}));
  EXPECT_EQ(titles(ok("note_list", {{"query", "quokka plan"}})), std::vector<std::string>{});
  // Only the plan matches both words; the stub "Quokka facts" lacks the second, so one hit is
  // expected with archived notes included and none without.
  const auto with_archived = ok("note_list", {{"query", "quokka plan"}, {"includeArchived", true}});
  ASSERT_EQ(with_archived.size(), 1u);
  EXPECT_TRUE(with_archived[0]["archivedAt"].is_number());
  EXPECT_EQ(ok("note_restore", {{"noteId", id}}), json({{"ok", true}}));
  EXPECT_TRUE(ok("note_get", {{"noteId", id}})["archivedAt"].is_null());

  EXPECT_EQ(ok("note_delete_permanent", {{"noteId", id}}), json({{"ok", true}}));
  EXPECT_EQ(error("note_get", {{"noteId", id}}), "workspace_access_denied");
  // Deleting the plan removes its link but not the stub it pointed to, which still answers and now
  // has no backlinks.
  EXPECT_EQ(ok("note_get_with_backlinks", {{"id", facts}})["backlinks"], json::array());
  EXPECT_EQ(error("note_delete_permanent", {{"noteId", id}}), "workspace_access_denied");
}

TEST_F(NotesHeadless, SectionsAndFiling) {
  EXPECT_EQ(ok("note_sections_list"), json::array());
  const auto work = ok("note_section_create", {{"name", "  Work  "}});
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work.size(), 7u);
  const std::string sid = work["id"];
  // Names are compared after trimming and without regard to case, so "WORK" collides with "Work".
  EXPECT_EQ(error("note_section_create", {{"name", "WORK"}}), "A section with that name already exists.");
  EXPECT_EQ(error("note_section_create", {{"name", " "}}), "Section name is required.");
  ok("note_section_create", {{"name", "apple"}});

  // Renaming a section to its own name in another case is no collision and no change either: the
  // whole record comes back as it was, still spelled "Work".
  const auto same = ok("note_section_update", {{"sectionId", sid}, {"name", "work"}});
  EXPECT_EQ(same, work);
  EXPECT_EQ(ok("note_section_update", {{"sectionId", sid}, {"name", "Zebra"}})["name"], "Zebra");
  EXPECT_EQ(error("note_section_update", {{"sectionId", "nope"}, {"name", "x"}}), "workspace_access_denied");
  std::vector<std::string> names;
  for (const auto& s : ok("note_sections_list")) names.push_back(s["name"]);
  // The order ignores case. By bytes "Zebra" would come before "apple", as capitals sort ahead of
  // small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Zebra"}));

  const auto filed = ok("note_create", {{"title", "Filed"}, {"sectionId", " " + sid + " "}});
  EXPECT_EQ(filed["sectionId"], sid);
  EXPECT_EQ(error("note_create", {{"title", "x"}, {"sectionId", "nope"}}), "Selected section was not found.");

  EXPECT_EQ(ok("note_section_delete", {{"sectionId", sid}}), json({{"ok", true}}));
  // Deleting a section keeps its notes and clears their sectionId; "apple" is the one section
  // left.
  EXPECT_TRUE(ok("note_get", {{"noteId", filed["id"]}})["sectionId"].is_null());
  EXPECT_EQ(ok("note_sections_list").size(), 1u);
  EXPECT_EQ(error("note_section_delete", {{"sectionId", "nope"}}), "Section not found.");
  // The id of a deleted section is refused just like one that never existed.
  EXPECT_EQ(error("note_create", {{"sectionId", sid}}), "Selected section was not found.");
}

TEST_F(NotesHeadless, DailyNotes) {
  const auto first = ok("daily_note_get_or_create", {{"date", "2024-01-01"}});
  EXPECT_EQ(first["title"], "Daily - 2024-01-01");
  EXPECT_EQ(first["noteKind"], "daily");
  EXPECT_EQ(first["authorUserId"], "local");
  const auto again = ok("daily_note_get_or_create", {{"date", "2024-01-01"}});
  // The second call finds the note instead of making another. The found note comes back with an
  // empty author, where the creating call answered "local".
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["authorUserId"], "");
  // The text has the right shape but names no calendar day, and gets the format error all the
  // same.
  EXPECT_EQ(error("daily_note_get_or_create", {{"date", "2024-02-30"}}), "Date must be in YYYY-MM-DD format");

  // Without a date the append goes to today's note and makes it first, since nothing has created
  // it yet; asking for today's note afterwards must give the same id.
  const auto appended = ok("daily_note_append", {{"text", "  buy milk "}});
  const auto today = ok("daily_note_get_or_create");
  EXPECT_EQ(appended["id"], today["id"]);
  // The text is trimmed and added as a bullet of its own below the empty "-" the new note's Notes
  // heading starts with.
  EXPECT_TRUE(appended["bodyMd"].get<std::string>().ends_with("## Notes\n-\n- buy milk\n"));
  EXPECT_EQ(error("daily_note_append", {{"text", "  "}}), "Text is required.");
  EXPECT_NE(error("daily_note_append").find("missing required key text"), std::string::npos);
}

// A task has at most one note and a note at most one task, but the two sides behave differently:
// linking a task again replaces its note, while a note already taken by another task is refused.
TEST_F(NotesHeadless, TaskNoteLinks) {
  const std::string a = ok("task_create", {{"title", "Task A"}})["id"];
  const std::string b = ok("task_create", {{"title", "Task B"}})["id"];
  const std::string n = ok("note_create", {{"title", "Working note"}})["id"];
  const std::string m = ok("note_create", {{"title", "Other note"}})["id"];

  EXPECT_TRUE(ok("task_get_linked_note", {{"taskId", a}}).is_null());
  EXPECT_TRUE(ok("note_get_linked_task", {{"noteId", n}}).is_null());
  EXPECT_EQ(ok("task_link_note", {{"taskId", a}, {"noteId", m}}), json({{"taskId", a}, {"noteId", m}}));
  // Linking again replaces the task's note.
  EXPECT_EQ(ok("task_link_note", {{"taskId", a}, {"noteId", n}}), json({{"taskId", a}, {"noteId", n}}));
  EXPECT_EQ(ok("task_get_linked_note", {{"taskId", a}})["id"], n);
  // Replacing the link frees the first note.
  EXPECT_TRUE(ok("note_get_linked_task", {{"noteId", m}}).is_null());
  EXPECT_EQ(ok("note_get_linked_task", {{"noteId", n}})["id"], a);
  EXPECT_EQ(error("task_link_note", {{"taskId", b}, {"noteId", n}}), "This note is already linked to another task");
  EXPECT_EQ(error("task_link_note", {{"taskId", a}, {"noteId", "nope"}}), "workspace_access_denied");

  EXPECT_TRUE(ok("task_unlink_note", {{"taskId", a}}).is_null());
  EXPECT_TRUE(ok("task_get_linked_note", {{"taskId", a}}).is_null());
  // Unlinking a task that has no note is not an error. After it the note is free, so the other
  // task can take it.
  EXPECT_TRUE(ok("task_unlink_note", {{"taskId", a}}).is_null());
  EXPECT_EQ(ok("task_link_note", {{"taskId", b}, {"noteId", n}})["taskId"], b);

  // Deleting the note takes its link along; the task stays.
  ok("note_delete_permanent", {{"noteId", n}});
  EXPECT_TRUE(ok("task_get_linked_note", {{"taskId", b}}).is_null());
}

TEST_F(NotesHeadless, ScopedCreation) {
  // A scope needs a bound account: the per-user database of "abc".
  ok("db_use_user", {{"userId", "abc"}});
  // The scope is captured only after the account is bound, and stands for that selection of
  // account and database. note_create takes it together with a workspace id.
  const auto scope = ok("workspace_access_capture_scope", {{"expectedUserId", "abc"}});
  const auto made = ok("note_create", {{"title", "Scoped"}, {"expectedScope", {{"scope", scope}, {"workspaceId", "default"}}}});
  EXPECT_EQ(made["title"], "Scoped");
  EXPECT_EQ(made["workspaceId"], "default");
  EXPECT_EQ(ok("note_list"), json::array({made}));  // a per-user file has no samples

  struct Case {
    // The value sent as `expectedScope`, despite the name; the expected answer is `error`.
    json expected;
    std::string error;
  };
  json stale = scope;
  // One above the captured number is enough to make the scope stale, as the check is for the very
  // value that is current. The next copy does the same with the login generation alone.
  stale["expectedDbSelectionEpoch"] = scope["expectedDbSelectionEpoch"].get<std::uint64_t>() + 1;
  json other_auth = scope;
  other_auth["expectedAuthSessionGeneration"] = scope["expectedAuthSessionGeneration"].get<std::uint64_t>() + 1;
  // Besides the two stale copies: the workspace id is compared with case, so "Default" is not
  // "default"; the array form is read and then refused for its workspace; a scope without a
  // workspace fails as a bad argument, before any comparison.
  const Case cases[] = {
      {{{"scope", stale}, {"workspaceId", "default"}}, "note_scope_changed"},
      {{{"scope", other_auth}, {"workspaceId", "default"}}, "note_scope_changed"},
      {{{"scope", scope}, {"workspaceId", "Default"}}, "note_scope_changed"},
      {json::array({scope, "elsewhere"}), "note_scope_changed"},
      {{{"scope", scope}}, "invalid args `expectedScope` for command `note_create`: missing field `workspaceId`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("note_create", {{"title", "Never"}, {"expectedScope", c.expected}}), c.error) << c.expected.dump();
  }
  // Still one note: none of the refused calls left anything behind.
  EXPECT_EQ(ok("note_list").size(), 1u);
}

}  // namespace
}  // namespace tovemar::notes
