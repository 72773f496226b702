// Rendering: placeholder substitution, stored and built-in templates, and
// template_render's workspace and argument checks.
#include <gtest/gtest.h>

#include "features/templates/template_render.h"
#include "features/templates/templates.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::templates {
namespace {

using testing::exec_sql;
using testing::kWsA;
using V = std::vector<std::string>;

// The order shows in the titles: a title "{{date}}" stays as it is, since the date pass is already
// over, while "due YYYY-MM-DD" becomes "due 2025-03-07", since the literal pass comes after the
// title.
TEST(TemplatesRender, SubstitutionRunsDateThenTitleThenTheLiteralDate) {
  // The date is passed in, so these results don't depend on the clock. Placeholders match exactly:
  // other case, inner spaces or single braces are left alone.
  struct Case {
    const char* text;
    const char* title;
    const char* want;
  } cases[] = {
      {"Retro {{title}} {{date}}", "Retro", "Retro Retro 2025-03-07"},
      {"{{Date}} {{ date }} {date}", "x", "{{Date}} {{ date }} {date}"},
      {"Report YYYY-MM-DD", "x", "Report 2025-03-07"},
      {"{{title}}", "{{date}}", "{{date}}"},
      {"{{title}}", "due YYYY-MM-DD", "due 2025-03-07"},
      {"{{date}}{{date}}{{title}}{{title}}", "t", "2025-03-072025-03-07tt"},
      {"{{{{date}}}}", "t", "{{2025-03-07}}"},
      {"", "t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_template_placeholders(c.text, "2025-03-07", c.title), c.want) << c.text;
  }
}

// A missing title and one of blanks both fall back to the name. The format then gives "Retro
// Retro" and the date, the first word being fixed text and the second the name.
TEST(TemplatesRender, StoredTemplateUsesTheTitleOrItsName) {
  TemplateRecord t;
  t.name = "Retro";
  t.title_format = "Retro {{title}} {{date}}";
  t.body_md = "# {{title}}\nYYYY-MM-DD";
  // Rendering copies the tags unchanged; "Keep" would lose its capital if they were normalised
  // here.
  t.auto_tags = {"Keep", "as is"};
  const std::string today = time::local_today();
  for (const std::optional<std::string>& title : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    EXPECT_EQ(render_stored_template(t, title),
              (RenderedTemplate{"Retro Retro " + today, "# Retro\n" + today, {"Keep", "as is"}}));
  }
  // Trimming takes the outer blanks and keeps the one inside "Sprint 4".
  EXPECT_EQ(render_stored_template(t, "  Sprint 4 ").title, "Retro Sprint 4 " + today);
}

// The built-in texts exist a second time as system rows in the database. The last part compares
// the two, so a change to one of them alone fails here.
TEST(TemplatesRender, BuiltInTemplatesMatchTheSeededSystemOnes) {
  const std::string today = time::local_today();
  EXPECT_EQ(note_template_get(NoteTemplateKey::Blank, "ignored"), (RenderedTemplate{"New note", "", {}}));
  const auto daily = note_template_get(NoteTemplateKey::Daily, "ignored");
  EXPECT_EQ(daily, (RenderedTemplate{"Daily - " + today,
                                     "# Daily - " + today + "\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n",
                                     {"daily"}}));
  // The meeting title goes into the first line of the body and not into the note's title.
  const auto meeting = note_template_get(NoteTemplateKey::Meeting, "  Standup ");
  EXPECT_EQ(meeting.title, "Meeting - " + today);
  EXPECT_TRUE(meeting.body_md.starts_with("# Meeting - " + today + " - Standup\n\n## Agenda\n")) << meeting.body_md;
  EXPECT_EQ(meeting.tag_ids, V{"meeting"});
  // A blank title is replaced by the word "Meeting".
  EXPECT_TRUE(note_template_get(NoteTemplateKey::Meeting, " ").body_md.starts_with("# Meeting - " + today +
                                                                                     " - Meeting\n"));
  // A title is never searched for placeholders here.
  EXPECT_TRUE(note_template_get(NoteTemplateKey::Meeting, "{{date}}").body_md.starts_with(
      "# Meeting - " + today + " - {{date}}\n"));

  // The same texts as rendering the seeded system templates.
  const std::pair<NoteTemplateKey, const char*> seeded[] = {
      {NoteTemplateKey::Blank, "Blank"}, {NoteTemplateKey::Daily, "Daily"}, {NoteTemplateKey::Meeting, "Meeting"}};
  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // directory is removed.
  testing::TempDir dir;
  testing::copy_prepared_database(dir / "db.sqlite3");
  auto conn = testing::open_test_db(dir / "db.sqlite3");
  for (const auto& [key, name] : seeded) {
    // The select list is the shared constant, so that the row has the columns read_template_row
    // expects.
    auto stmt = conn.prepare(std::string("SELECT ") + std::string(kTemplateColumns) +
                             " FROM templates WHERE is_system = 1 AND name = ?1");
    // The && stops at the first step that fails, so nothing is bound or stepped on a statement
    // that wasn't prepared. A false result at the end means that the seeded row is missing.
    ASSERT_TRUE(stmt && stmt->bind(1, std::string_view(name)) && *stmt->step());
    const auto record = read_template_row(*stmt);
    ASSERT_TRUE(record);
    // No title is given on either side. The stored Meeting template then uses its name, which is
    // the same word as the built-in fallback, so the bodies agree.
    EXPECT_EQ(render_stored_template(*record, std::nullopt), note_template_get(key, std::nullopt)) << name;
  }
}

class TemplatesRenderCommand : public testing::BoundWorkspaceTest {
 protected:
  void SetUp() override {
    BoundWorkspaceTest::SetUp();
    catalog(kWsA, "accessible");
    exec_sql(conn, std::string("INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '") +
                       kWsA + "')");
  }
  // The expected workspace defaults to the active one, so a test names it only when it wants a
  // mismatch.
  Result<RenderedTemplate> render(std::optional<std::string> id, std::optional<NoteTemplateKey> key,
                                  std::optional<std::string> title = std::nullopt,
                                  const std::string& expected = kWsA) {
    return template_render(runtime, state, id, key, title, expected);
  }
};

TEST_F(TemplatesRenderCommand, ChecksTheWorkspaceThenPrefersTheId) {
  const std::string today = time::local_today();
  auto created = template_create(runtime, state, TemplateCreateInput{"Retro", "Retro {{title}}", "b", V{"x"}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = created->id;

  std::string upper = kWsA;
  // The cast to unsigned char is required, because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id is compared exactly, with no trimming and no folding of case. The Blank key would
  // render otherwise, so the refusal comes from the workspace.
  for (const std::string& expected : {std::string(" ") + kWsA, upper, std::string("default")}) {
    EXPECT_EQ(render(std::nullopt, NoteTemplateKey::Blank, std::nullopt, expected).error(), "workspace_access_denied")
        << expected;
  }
  EXPECT_EQ(render(std::nullopt, std::nullopt).error(), "Provide templateId or templateKey.");
  EXPECT_EQ(render("   ", std::nullopt).error(), "Provide templateId or templateKey.");
  // Unlike the expected workspace, the template id is trimmed. With no title, "Retro {{title}}"
  // takes the name and gives "Retro Retro".
  EXPECT_EQ(render(" " + id + " ", NoteTemplateKey::Daily)->title, "Retro Retro") << "the id wins over the key";
  EXPECT_EQ(render("  ", NoteTemplateKey::Daily)->title, "Daily - " + today);
  // System templates can't be rendered by id here; their texts are reached through the key.
  EXPECT_EQ(render("template-system-daily", std::nullopt).error(), "workspace_access_denied");
  // An id that isn't found is an error and doesn't fall back to the key.
  EXPECT_EQ(render("nope", NoteTemplateKey::Daily).error(), "workspace_access_denied");

  // Archiving doesn't stop rendering: the archived template still gives its title, body and tags.
  ASSERT_TRUE(template_delete(runtime, state, id));
  const auto archived = render(id, std::nullopt, "Sprint");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(*archived, (RenderedTemplate{"Retro Sprint", "b", {"x"}}));
}

}  // namespace
}  // namespace tovemar::templates
