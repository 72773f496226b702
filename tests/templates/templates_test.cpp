// The template commands on a per-user database whose active workspace is a
// server workspace: creation and its name rules, the list, edits, archive
// and restore, the entity checks and the lookup by id.
#include <gtest/gtest.h>

#include "features/templates/templates.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::templates {
namespace {

using testing::exec_sql;
using testing::kWsA;
using testing::kWsB;
using testing::query_int;
using testing::query_rows;
using testing::query_value;
using V = std::vector<std::string>;

// The tests call the commands directly and use conn to set up rows and to check what was stored.
// Both workspaces are accessible and A is active at the start.
class TemplatesCommands : public testing::BoundWorkspaceTest {
 protected:
  void SetUp() override {
    BoundWorkspaceTest::SetUp();
    catalog(kWsA, "accessible");
    catalog(kWsB, "accessible");
    activate(kWsA);
  }
  // Later commands act on the workspace written here, so the order of activate() and create()
  // decides who owns a template.
  void activate(const std::string& workspace) {
    exec_sql(conn, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '" + workspace + "')");
  }
  // The format and the body are fixed, and the edit test relies on "body". On failure the test is
  // marked as failed and goes on with an empty record.
  TemplateRecord create(const std::string& name, std::optional<V> tags = std::nullopt) {
    auto r = template_create(runtime, state, TemplateCreateInput{name, "{{title}}", "body", std::move(tags)});
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r.value_or(TemplateRecord{});
  }
  // Expects a refusal and returns its text; an unexpected success fails the test and gives an
  // empty string. The body is empty on purpose, which is allowed.
  std::string create_error(const std::string& name, const std::string& title_format = "T") {
    auto r = template_create(runtime, state, TemplateCreateInput{name, title_format, "", std::nullopt});
    EXPECT_FALSE(r) << name;
    return r ? "" : r.error();
  }
  // Names in the order of the list, so the comparisons check the sorting too.
  V listed(bool include_archived) {
    auto r = template_list(runtime, state, include_archived);
    EXPECT_TRUE(r) << r.error();
    V out;
    for (const auto& t : r.value_or(std::vector<TemplateRecord>{})) out.push_back(t.name);
    return out;
  }
  // Creating, editing and restoring share this text. The name in it is the trimmed one, so "
  // Weekly " is reported as "Weekly".
  std::string conflict(const std::string& name) {
    return "A template named \"" + name + "\" already exists. Rename before restoring.";
  }
};

TEST_F(TemplatesCommands, CreateTrimsNormalisesAndGuardsNames) {
  // " Work", "work " and "WORK" all become "work" and the first place is kept; the empty tag goes.
  // "Ünïcode" keeps its capital, because only ASCII letters are lowered.
  const auto weekly = create("  Weekly \t", V{" Work", "work ", "", "WORK", "Home", "Ünïcode"});
  EXPECT_EQ(weekly.name, "Weekly");
  EXPECT_EQ(weekly.workspace_id, kWsA);
  EXPECT_EQ(weekly.created_by_user_id, "local");
  EXPECT_FALSE(weekly.archived_by_user_id);
  EXPECT_FALSE(weekly.is_system);
  EXPECT_EQ(weekly.title_format, "{{title}}");
  EXPECT_EQ(weekly.auto_tags, (V{"work", "home", "Ünïcode"}));
  EXPECT_EQ(weekly.version, 0);
  EXPECT_EQ(weekly.created_at, weekly.updated_at);
  EXPECT_FALSE(weekly.archived_at);
  EXPECT_FALSE(weekly.deleted_at);
  EXPECT_EQ(weekly.id.size(), 36u);
  // Tags are stored as compact JSON text, with letters outside ASCII written as they are.
  EXPECT_EQ(query_value(conn, "SELECT auto_tags FROM templates WHERE id = '" + weekly.id + "'"),
            R"(["work","home","Ünïcode"])");

  // The name is trimmed before it is compared, so padding doesn't get round the conflict.
  EXPECT_EQ(create_error(" Weekly "), conflict("Weekly"));
  EXPECT_EQ(create_error(" \n "), "Template name is required");
  EXPECT_EQ(create_error("X", "  "), "titleFormat is required");
  EXPECT_EQ(create("weekly").name, "weekly") << "names compare with case";
  EXPECT_TRUE(create("Blank").id.size()) << "a custom template may share a system template's name";
  activate(kWsB);
  // Names have to be unique within one workspace only: A already has a Weekly.
  EXPECT_EQ(create("Weekly").workspace_id, kWsB);
  EXPECT_EQ(create("Plain").auto_tags, V{});

  // Nothing is queued and no version moves.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM outbox"), 0);
  // Covers every row of the table, the system templates included.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM templates WHERE server_version <> 0 OR version <> 0"), 0);
}

TEST_F(TemplatesCommands, ListShowsSystemFirstThenTheWorkspacesOwn) {
  // Created out of alphabetical order, so the sorted list can't be the order of insertion.
  create("beta");
  const auto alpha = create("Alpha");
  create("Weekly");
  // Both names begin with "Aaa" and would sort ahead of the workspace's own, so a row of another
  // workspace or a deleted one would stand out.
  exec_sql(conn, std::string("INSERT INTO templates(id, workspace_id, name, title_format, body_md, created_at, "
                             "updated_at) VALUES ('other', '") + kWsB + "', 'Aaa other', 'T', '', 1, 1), "
                 "('gone', '" + kWsA + "', 'Aaa gone', 'T', '', 1, 1)");
  exec_sql(conn, "UPDATE templates SET deleted_at = 3 WHERE id = 'gone'");
  // A system template that synchronisation left in the workspace "default"
  // still shows; one left in a server workspace does not.
  exec_sql(conn, "UPDATE templates SET workspace_id = 'default' WHERE id = 'template-system-daily'");
  exec_sql(conn, std::string("UPDATE templates SET workspace_id = '") + kWsA +
                     "' WHERE id = 'template-system-meeting'");
  // The workspace's own templates sort without regard to case: beta stands between Alpha and
  // Weekly, where a comparison by bytes would put it last. Meeting is missing because it was moved
  // into a server workspace.
  EXPECT_EQ(listed(false), (V{"Blank", "Daily", "Alpha", "beta", "Weekly"}));
  ASSERT_TRUE(template_delete(runtime, state, alpha.id));
  EXPECT_EQ(listed(false), (V{"Blank", "Daily", "beta", "Weekly"}));
  EXPECT_EQ(listed(true), (V{"Blank", "Daily", "Alpha", "beta", "Weekly"}));
  // Leaving the flag out means the same as false: the archived Alpha isn't among the four.
  EXPECT_EQ(template_list(runtime, state, std::nullopt)->size(), 4u);
}

// In a patch, nullopt keeps the stored value, while a value that is given must pass the same
// checks as on creation.
TEST_F(TemplatesCommands, UpdateKeepsWhatThePatchLeavesOut) {
  const auto t = create("Retro", V{"a"});
  create("Other");
  // The patch fields are positional: name, title format, body, tags. edit({"  "}) therefore sets
  // the name alone.
  auto edit = [&](TemplateUpdateInput patch) { return template_update(runtime, state, t.id, patch); };
  const auto same = edit({});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->name, "Retro");
  EXPECT_EQ(same->body_md, "body");
  EXPECT_EQ(same->auto_tags, V{"a"});
  // Greater or equal, since the edit can fall in the same clock tick as the creation.
  EXPECT_GE(same->updated_at, t.updated_at);

  EXPECT_EQ(edit({"  "}).error(), "Template name is required");
  EXPECT_EQ(edit({std::nullopt, " "}).error(), "titleFormat is required");
  EXPECT_EQ(edit({" Other "}).error(), conflict("Other"));
  // Checked after three refused edits: none of them changed the stored name.
  EXPECT_EQ(query_value(conn, "SELECT name FROM templates WHERE id = '" + t.id + "'"), "Retro");

  // An empty body is a real value and replaces "body". The title format is trimmed, and " B " and
  // "b" come down to one tag.
  const auto changed = edit({" Retro 2 ", " {{date}} ", "", V{" B ", "b"}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->name, "Retro 2");
  EXPECT_EQ(changed->title_format, "{{date}}");
  EXPECT_EQ(changed->body_md, "");
  EXPECT_EQ(changed->auto_tags, V{"b"});

  // An archived template can be edited and stays archived.
  ASSERT_TRUE(template_delete(runtime, state, t.id));
  const auto archived = edit({std::nullopt, std::nullopt, "new body"});
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_TRUE(archived->archived_at);
  EXPECT_EQ(archived->body_md, "new body");
}

TEST_F(TemplatesCommands, DeleteArchivesAndRestoreGuardsTheName) {
  const auto first = create("Weekly");
  // Archived by hand with the stamp 1, so that a fresh stamp from the clock can be told from the
  // old one.
  exec_sql(conn, "UPDATE templates SET archived_at = 1 WHERE id = '" + first.id + "'");
  const auto deleted = template_delete(runtime, state, first.id);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_GT(*deleted->archived_at, 1) << "archiving again re-stamps";
  EXPECT_EQ(deleted->archived_by_user_id, "local");
  // One stamp serves as both the archive time and the update time.
  EXPECT_EQ(deleted->archived_at, deleted->updated_at);

  // A new live Weekly is allowed beside the archived one, which then cannot
  // come back under that name.
  const auto second = create("Weekly");
  // The name check runs against live templates at the time of the restore, and a refusal leaves
  // the template archived, as the next line confirms.
  EXPECT_EQ(template_restore(runtime, state, first.id).error(), conflict("Weekly"));
  EXPECT_EQ(query_value(conn, "SELECT archived_at IS NOT NULL FROM templates WHERE id = '" + first.id + "'"), "1");
  // Restoring a live template is accepted, and its own row doesn't count as a conflict with its
  // name.
  const auto live = template_restore(runtime, state, second.id);
  ASSERT_TRUE(live) << live.error();
  EXPECT_FALSE(live->archived_at);
  // Archiving the second Weekly frees the name, and the same restore that was refused above now
  // succeeds.
  ASSERT_TRUE(template_delete(runtime, state, second.id));
  const auto restored = template_restore(runtime, state, first.id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(restored->archived_at);
  EXPECT_FALSE(restored->archived_by_user_id);
}

// The checks run in a fixed order: the workspace first, then deletion, then the rule about system
// templates. Each id used here stops at a different one.
TEST_F(TemplatesCommands, EntityChecksAndSystemTemplates) {
  const auto mine = create("Mine");
  activate(kWsB);
  const auto theirs = create("Theirs");
  activate(kWsA);
  // Inserted as a deleted row in A, so it passes the workspace check and fails on deletion.
  exec_sql(conn, std::string("INSERT INTO templates(id, workspace_id, name, title_format, body_md, created_at, "
                             "updated_at, deleted_at) VALUES ('tomb', '") + kWsA + "', 'Tomb', 'T', '', 1, 1, 2)");
  // Moved into the active workspace, because otherwise the workspace check would refuse it before
  // the system rule could answer.
  exec_sql(conn, std::string("UPDATE templates SET workspace_id = '") + kWsA + "' WHERE id = 'template-system-daily'");

  using Op = std::function<Result<TemplateRecord>(const std::string&)>;
  // The verb also completes the expected message, as in "System templates cannot be edited."
  const std::pair<const char*, Op> ops[] = {
      {"edited", [&](const std::string& id) { return template_update(runtime, state, id, {}); }},
      {"deleted", [&](const std::string& id) { return template_delete(runtime, state, id); }},
      {"restored", [&](const std::string& id) { return template_restore(runtime, state, id); }},
  };
  for (const auto& [verb, op] : ops) {
    // An unknown id and one from another workspace get the same answer. The last id is a real one
    // with a space in front: these commands don't trim ids, unlike rendering and creating notes.
    for (const std::string& id : {std::string("nope"), theirs.id, std::string("template-system-blank"),
                                 " " + mine.id}) {
      EXPECT_EQ(op(id).error(), "workspace_access_denied") << verb << " " << id;
    }
    EXPECT_EQ(op("tomb").error(), "Template not found") << verb;
    EXPECT_EQ(op("template-system-daily").error(), std::string("System templates cannot be ") + verb + ".");
  }

  // Kept for the end, because a retired workspace refuses even its own list and templates.
  catalog(kWsA, "retired");
  EXPECT_EQ(template_list(runtime, state, false).error(), "workspace_access_denied");
  EXPECT_EQ(create_error("New"), "workspace_access_denied");
  EXPECT_EQ(template_delete(runtime, state, mine.id).error(), "workspace_access_denied");
}

TEST_F(TemplatesCommands, LookupByIdSeesSystemAndActiveWorkspaceTemplates) {
  const auto mine = create("Mine");
  activate(kWsB);
  const auto theirs = create("Theirs");
  activate(kWsA);
  exec_sql(conn, "UPDATE templates SET workspace_id = 'default' WHERE id = 'template-system-daily'");
  // B is accessible but not active, so a system template placed there can't be found from A.
  exec_sql(conn, std::string("UPDATE templates SET workspace_id = '") + kWsB +
                     "' WHERE id = 'template-system-meeting'");
  for (const std::string& id : {mine.id, std::string("template-system-blank"), std::string("template-system-daily")}) {
    const auto found = template_get_by_id(conn, id);
    EXPECT_TRUE(found) << id << ": " << found.error();
  }
  // The lookup has one answer for anything it can't see, where the editing commands refuse with
  // workspace_access_denied.
  for (const std::string& id : {theirs.id, std::string("template-system-meeting"), std::string("nope")}) {
    EXPECT_EQ(template_get_by_id(conn, id).error(), "Template not found") << id;
  }
  const auto blank = template_get_by_id(conn, "template-system-blank");
  EXPECT_TRUE(blank->is_system);
  EXPECT_FALSE(blank->created_by_user_id);
  // Written in the declared order, every key present.
  const auto text = json::to_text(*blank);
  ASSERT_TRUE(text);
  // A seeded system template has an empty workspace id and no creator, and the missing creator is
  // written as null and not left out.
  EXPECT_TRUE(text->starts_with(R"({"id":"template-system-blank","workspaceId":"","createdByUserId":null,)")) << *text;
  EXPECT_TRUE(text->ends_with(R"("version":0,"archivedAt":null,"deletedAt":null})")) << *text;

  // SQLite lets a column hold a value of another type. A blob as creator and text as archive time
  // read as absent, and version still reads 0, so such a row can be loaded.
  exec_sql(conn, "UPDATE templates SET created_by_user_id = x'41', server_version = 'x', archived_at = 'y' "
                 "WHERE id = '" + mine.id + "'");
  const auto lenient = template_get_by_id(conn, mine.id);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_FALSE(lenient->created_by_user_id);
  EXPECT_EQ(lenient->version, 0);
  EXPECT_FALSE(lenient->archived_at);
  // The creation time is not optional, so a wrong type there fails the whole lookup instead of
  // giving a default.
  exec_sql(conn, "UPDATE templates SET created_at = 'x' WHERE id = '" + mine.id + "'");
  const auto broken = template_get_by_id(conn, mine.id);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("DB template lookup failed: ")) << broken.error();
}

TEST(TemplatesAutoTags, Normalisation) {
  EXPECT_EQ(normalize_template_auto_tags(std::nullopt), V{});
  EXPECT_EQ(normalize_template_auto_tags(V{" Work", "work ", "", "WORK", "Home"}), (V{"work", "home"}));
  // The no-break space and the ideographic space are trimmed like ordinary blanks. "Ä" and "ä"
  // stay two tags, as letters outside ASCII aren't folded, and the second "Ä" is dropped as a
  // duplicate.
  EXPECT_EQ(normalize_template_auto_tags(V{"\u00a0Ä\u3000", "ä", "Ä"}), (V{"Ä", "ä"}));
}

}  // namespace
}  // namespace tovemar::templates
