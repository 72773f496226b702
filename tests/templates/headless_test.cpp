// The template, tag and archive marker commands through tovemar-headless:
// a template's life from creation to restore, rendering, the built-in
// templates, tag names, the archive marker in a server workspace, and the
// argument errors the entries answer before any operation runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "util/time.h"

namespace tovemar::templates {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;

// The inserts that follow use this same id for the catalogue row, the active workspace setting,
// the outbox row and the tag; a different id in one of them would hide that row from the commands.
constexpr const char* kWs = testing::kServerWorkspace;

// Commands go to a separate process as JSON, while rows that no command here can make are written
// straight into the database through user_db(). The process is started anew for every test, so
// templates from one test don't count in another.
class TemplatesHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // A fatal failure during launch would not by itself end SetUp. The macro turns it into a return,
  // and GoogleTest then skips the test body, so no test uses a host that didn't start.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(host = launch()); }
  json ok(const std::string& cmd, const json& args = json::object()) { return tovemar::testing::ok(*host, cmd, args); }
  std::string error(const std::string& cmd, const json& args = json::object()) {
    return tovemar::testing::error(*host, cmd, args);
  }
  // Keeps the order of the answer, so comparing the result with a list checks the sorting as well
  // as the content.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["name"]);
    return out;
  }
  // A per-user database (never seeded) whose active workspace is a server
  // workspace the account may use.
  void use_server_workspace() {
    // The switch of user comes before the inserts, because the rows have to be in the database
    // that the process works on from here.
    ASSERT_EQ(ok("db_use_user", {{"userId", "abc"}}), json({{"ok", true}}));
    const auto db = user_db();
    // Both rows are needed: the catalogue row makes the workspace accessible to account abc, and
    // the setting makes it the active one. OR REPLACE covers a setting that already exists.
    testing::exec_sql(db, std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                      "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                              kWs + "', 'accessible', 1, 0);"
                                    "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '" +
                              kWs + "')");
  }

  std::unique_ptr<HeadlessProcess> host;
};

// One template, id, is carried through the whole test, and its state matters at each step: live,
// edited, archived, then restored. Moving a step changes the list counts and the rendered texts
// after it.
TEST_F(TemplatesHeadless, TemplateLifeAndRendering) {
  // The local date, because that is the date rendering puts in; a UTC date would differ from it
  // for part of the day in most time zones.
  const std::string today = time::local_today();
  // The padded name is trimmed to "Retro". Both tags become "team" after trimming and
  // lower-casing, so one is kept.
  const auto created = ok("template_create", {{"input", {{"name", " Retro "}, {"titleFormat", "Retro {{title}}"},
                                                         {"bodyMd", "# {{title}} {{date}}"},
                                                         {"autoTags", {" Team", "team"}}}}});
  const std::string id = created["id"];
  // The id and the creation time can't be known beforehand and are taken from the answer. Setting
  // updatedAt to createdAt still proves that a new template gets one stamp for both.
  EXPECT_EQ(created, (json{{"id", id}, {"workspaceId", "default"}, {"createdByUserId", "local"},
                           {"archivedByUserId", nullptr}, {"name", "Retro"}, {"isSystem", false},
                           {"titleFormat", "Retro {{title}}"}, {"bodyMd", "# {{title}} {{date}}"},
                           {"autoTags", {"team"}}, {"createdAt", created["createdAt"]},
                           {"updatedAt", created["createdAt"]}, {"version", 0}, {"archivedAt", nullptr},
                           {"deletedAt", nullptr}}));
  // The three system templates are there before anything is created, and they come ahead of the
  // workspace's own.
  EXPECT_EQ(names(ok("template_list")), (std::vector<std::string>{"Blank", "Daily", "Meeting", "Retro"}));

  // The input may also be an array, read by position: name, title format, body, tags. Null tags
  // become an empty list.
  const auto array_form = ok("template_create", {{"input", {"Standup", "S {{date}}", "", nullptr}}});
  EXPECT_EQ(array_form["autoTags"], json::array());
  // Creation shares its conflict text with restoring, hence the advice about restoring in an
  // answer to template_create.
  EXPECT_EQ(error("template_create", {{"input", {{"name", "Retro"}, {"titleFormat", "x"}, {"bodyMd", ""}}}}),
            "A template named \"Retro\" already exists. Rename before restoring.");

  EXPECT_EQ(ok("template_update", {{"templateId", id}, {"patch", {{"bodyMd", "{{title}}!"}}}})["bodyMd"],
            "{{title}}!");
  // An empty patch is a valid edit that keeps the stored values, here the body set one step
  // earlier.
  EXPECT_EQ(ok("template_update", {{"templateId", id}, {"patch", json::object()}})["bodyMd"], "{{title}}!");
  // The system template belongs to another workspace value than the active one, so the workspace
  // check answers before the rule about system templates is reached.
  EXPECT_EQ(error("template_update", {{"templateId", "template-system-daily"}, {"patch", json::object()}}),
            "workspace_access_denied");
  // Deleting only archives: the row stays, can still be listed and rendered, and can be restored.
  const auto archived = ok("template_delete", {{"templateId", id}});
  EXPECT_TRUE(archived["archivedAt"].is_number());
  EXPECT_EQ(archived["archivedByUserId"], "local");
  // Four are the three system templates and Standup; the archived Retro makes the fifth when
  // archived ones are asked for.
  EXPECT_EQ(names(ok("template_list", {{"includeArchived", false}})).size(), 4u);
  EXPECT_EQ(names(ok("template_list", {{"includeArchived", true}})).size(), 5u);

  // An archived template renders; rendering checks the workspace first.
  EXPECT_EQ(ok("template_render", {{"templateId", id}, {"title", " Sprint "}, {"expectedWorkspaceId", "default"}}),
            (json{{"title", "Retro Sprint"}, {"bodyMd", "Sprint!"}, {"tagIds", {"team"}}}));
  // The expected workspace is compared with case, so "Default" is not "default". The key is valid,
  // which leaves the workspace as the one reason to refuse.
  EXPECT_EQ(error("template_render", {{"templateKey", "daily"}, {"expectedWorkspaceId", "Default"}}),
            "workspace_access_denied");
  // An empty id counts as no id, so without a key there is nothing to render.
  EXPECT_EQ(error("template_render", {{"templateId", ""}, {"expectedWorkspaceId", "default"}}),
            "Provide templateId or templateKey.");
  // Null for templateId or title means the same as leaving it out, so the key decides.
  EXPECT_EQ(ok("template_render", {{"templateId", nullptr}, {"title", nullptr}, {"templateKey", "daily"},
                                   {"expectedWorkspaceId", "default"}})["title"],
            "Daily - " + today);
  // Archiving blocks new notes although the same template rendered a moment ago.
  EXPECT_EQ(error("note_create_from_template", {{"templateId", id}}), "Template is archived and cannot create notes.");
  // The restore has to come before the next step, which makes a note from this template.
  EXPECT_EQ(ok("template_restore", {{"templateId", id}})["archivedAt"], nullptr);

  // Notes from a stored template and from each built-in key.
  const auto from_stored = ok("note_create_from_template", {{"templateId", id}, {"templateKey", "daily"},
                                                            {"title", "Sprint"}, {"sectionId", nullptr}});
  EXPECT_EQ(from_stored["title"], "Retro Sprint");
  EXPECT_EQ(from_stored["tagIds"], json({"team"}));
  // Prefixes are enough here, since the daily and meeting titles end in the current date.
  const std::pair<const char*, const char*> keys[] = {{"blank", "New note"}, {"daily", "Daily - "},
                                                      {"meeting", "Meeting - "}};
  for (const auto& [key, title] : keys) {
    // A templateId of blanks counts as absent, so the key is used and the id is not looked up.
    const auto note = ok("note_create_from_template", {{"templateKey", key}, {"templateId", " "}});
    EXPECT_TRUE(note["title"].get<std::string>().starts_with(title)) << note;
    // Even the daily key makes an ordinary note without a kind.
    EXPECT_EQ(note["noteKind"], nullptr);
  }
  EXPECT_EQ(error("note_create_from_template", json::object()), "Provide templateId or templateKey.");

  // The given title goes, trimmed, into the heading of the body; the note's own title stays
  // "Meeting - " and the date.
  EXPECT_EQ(ok("note_template_get", {{"templateKey", "meeting"}, {"title", " Standup "}}),
            (json{{"title", "Meeting - " + today},
                  {"bodyMd", "# Meeting - " + today +
                                 " - Standup\n\n## Agenda\n-\n\n## Notes\n-\n\n## Action items\n- [ ]\n"},
                  {"tagIds", {"meeting"}}}));
  EXPECT_EQ(ok("note_template_get", {{"templateKey", "blank"}, {"title", "x"}}),
            (json{{"title", "New note"}, {"bodyMd", ""}, {"tagIds", json::array()}}));
}

// The texts are compared whole, as they name both the argument and the command. A null, a missing
// key and an unknown value each have their own wording.
TEST_F(TemplatesHeadless, ArgumentErrors) {
  // Pairs of the expected message and the arguments that cause it. "Daily" fails because keys are
  // matched with case.
  const std::pair<std::string, json> cases[] = {
      {"invalid args `templateKey` for command `note_template_get`: invalid type: null, expected string or map",
       json{{"templateKey", nullptr}}},
      {"invalid args `templateKey` for command `note_template_get`: command note_template_get missing required key "
       "templateKey",
       json::object()},
      {"invalid args `templateKey` for command `note_template_get`: unknown variant `Daily`, expected one of "
       "`blank`, `daily`, `meeting`",
       json{{"templateKey", "Daily"}}},
  };
  for (const auto& [want, args] : cases) EXPECT_EQ(error("note_template_get", args), want) << args.dump();
  EXPECT_EQ(error("template_render", {{"templateKey", "daily"}}),
            "invalid args `expectedWorkspaceId` for command `template_render`: command template_render missing "
            "required key expectedWorkspaceId");
  // autoTags is left out as well, but it is optional, so titleFormat is the field reported.
  EXPECT_EQ(error("template_create", {{"input", {{"name", "x"}, {"bodyMd", ""}}}}),
            "invalid args `input` for command `template_create`: missing field `titleFormat`");
  // In the array form the optional tags can't be dropped: three elements are refused, while four
  // with a null at the end were accepted above.
  EXPECT_EQ(error("template_create", {{"input", {"x", "y", ""}}}),
            "invalid args `input` for command `template_create`: invalid length 3, expected struct "
            "TemplateCreateInput with 4 elements");
  // A null patch is not an empty one. No template "x" was created, so the answer also shows that
  // the arguments are read before the lookup.
  EXPECT_EQ(error("template_update", {{"templateId", "x"}, {"patch", nullptr}}),
            "invalid args `patch` for command `template_update`: invalid type: null, expected struct "
            "TemplateUpdateInput");
  EXPECT_EQ(error("local_tag_names_resolve", {{"input", json::object()}}),
            "invalid args `input` for command `local_tag_names_resolve`: missing field `tagIds`");
  // The outer array is the input by position, and its one element is the list of ids. " a " and
  // "a" trim to one key, the empty id is dropped, and names without a tag map to themselves.
  EXPECT_EQ(ok("local_tag_names_resolve", {{"input", json::array({json::array({" a ", "a", "", "b"})})}}),
            (json{{"a", "a"}, {"b", "b"}}));
}

// The default workspace is tested first because nothing switches back after
// use_server_workspace(). From then on, the marker is set, becomes visible through a queued
// change, and is cleared.
TEST_F(TemplatesHeadless, ArchiveMarkerAndTagNamesInAServerWorkspace) {
  EXPECT_EQ(ok("workspace_archive_state_get"), nullptr);
  EXPECT_EQ(error("workspace_archive_state_set", {{"archivedAt", "2025-01-01"}}),
            "Default workspace cannot be archived.");
  // Clearing where no marker exists is no error and answers null.
  EXPECT_EQ(ok("workspace_archive_state_clear"), nullptr);

  use_server_workspace();
  // The date is trimmed before the check, so blanks alone count as missing.
  EXPECT_EQ(error("workspace_archive_state_set", {{"archivedAt", "  "}}), "archivedAt is required");
  const auto set = ok("workspace_archive_state_set", {{"archivedAt", "2025-01-01T00:00:00Z"},
                                                      {"archivedByUserId", "abc"}});
  // Stops here if the id is not a string, because the conversion on the next line would throw.
  ASSERT_TRUE(set["tagId"].is_string()) << set;
  const std::string tag_id = set["tagId"];
  // A new marker has server version 0, and its creation and update stamps are equal.
  EXPECT_EQ(set, (json{{"tagId", tag_id}, {"serverVersion", 0}, {"created", true}, {"createdAt", set["updatedAt"]},
                       {"updatedAt", set["updatedAt"]}}));
  EXPECT_EQ(ok("workspace_archive_state_get"), nullptr) << "not queued yet";
  // The interface queues the marker's change itself (the outbox command of
  // the sync area); put its row in place as that command would.
  const auto db = user_db();
  // entity_id ties the queued change to the marker's tag. The payload is empty, so the date read
  // back next comes from what the set command stored and not from this row.
  testing::exec_sql(db, std::string("INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, "
                                    "entity_id, payload_json, client_ts, created_at, updated_at) VALUES ('m1', 'd', "
                                    "'") + kWs + "', 'tag', 'update', '" + tag_id + "', '{}', 1, 1, 1)");
  EXPECT_EQ(ok("workspace_archive_state_get"), (json{{"tagId", tag_id}, {"archivedAt", "2025-01-01T00:00:00Z"},
                                                     {"archivedByUserId", "abc"}, {"serverVersion", 0}}));
  // Clearing answers with the same tag id, and the marker then reads as null although the outbox
  // row is still there.
  const auto cleared = ok("workspace_archive_state_clear");
  EXPECT_EQ(cleared["tagId"], tag_id);
  EXPECT_EQ(cleared["createdAt"], nullptr);
  EXPECT_EQ(ok("workspace_archive_state_get"), nullptr);

  // Tag names: live tags of this workspace by id, anything else as given.
  const std::string live = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  testing::exec_sql(db, "INSERT INTO tags(id, workspace_id, name, created_at, updated_at) VALUES ('" + live + "', '" +
                            kWs + "', 'Alpha', 1, 1)");
  // The padded id is trimmed and finds Alpha. "Plain" is no tag id, and the tag of the cleared
  // marker gets no name, so both come back unchanged.
  EXPECT_EQ(ok("local_tag_names_resolve", {{"input", {{"tagIds", {" " + live, "Plain", tag_id}}}}}),
            (json{{live, "Alpha"}, {"Plain", "Plain"}, {tag_id, tag_id}}));
}

}  // namespace
}  // namespace tovemar::templates
