// Notes made from templates in a server workspace: the choice between id
// and key, the checks that refuse before anything is written, sections,
// tags and links of the new note.
#include <gtest/gtest.h>

#include "features/notes/store/daily_notes.h"
#include "features/notes/store/note_sections.h"
#include "features/templates/note_from_template.h"
#include "features/templates/templates.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::templates {
namespace {

using testing::exec_sql;
using testing::kWsA;
using testing::kWsB;
using testing::query_int;
using testing::query_value;
using V = std::vector<std::string>;
using OptText = std::optional<std::string>;

// Workspace A is active and B is accessible too. A refusal of something from B therefore comes
// from B not being active, and not from missing access.
class TemplatesNoteCreation : public testing::BoundWorkspaceTest {
 protected:
  void SetUp() override {
    BoundWorkspaceTest::SetUp();
    catalog(kWsA, "accessible");
    catalog(kWsB, "accessible");
    activate(kWsA);
  }
  // Writes the setting that the commands read, so the switch holds from the next command on; that
  // is how a test puts a template in B.
  void activate(const std::string& workspace) {
    exec_sql(conn, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '" + workspace + "')");
  }
  // The title format is fixed, so a note titled X comes out as "X notes". Tags default to an empty
  // list, while nullopt passes no tags at all. A failed creation is recorded and gives an empty
  // id.
  std::string make_template(const std::string& name, const std::string& body, std::optional<V> tags = V{}) {
    auto t = template_create(runtime, state, TemplateCreateInput{name, "{{title}} notes", body, std::move(tags)});
    EXPECT_TRUE(t) << t.error();
    return t ? t->id : "";
  }
  // Files the section in A whichever workspace is active.
  std::string make_section(const std::string& name) {
    auto s = notes::note_section_create_on(conn, kWsA, name);
    EXPECT_TRUE(s) << s.error();
    return s ? s->id : "";
  }
  Result<notes::NoteRecord> create(OptText id, std::optional<NoteTemplateKey> key, OptText title = std::nullopt,
                                   OptText section = std::nullopt) {
    return note_create_from_template(runtime, state, id, key, title, section);
  }
  // Counts the notes of every workspace, stub notes for links included, so a stray write anywhere
  // shows.
  std::int64_t notes_count() { return query_int(conn, "SELECT COUNT(*) FROM notes"); }
};

TEST_F(TemplatesNoteCreation, StoredTemplateWinsOverTheKey) {
  // No note called Plan exists, so the link in the body has to create its target.
  const std::string id = make_template("Retro", "# {{title}}\nSee [[Plan]]", V{" Team "});
  // The id is trimmed before the lookup and beats the Daily key. The title is trimmed too: "
  // Sprint 4 " gives "Sprint 4 notes".
  const auto note = create(" " + id + " ", NoteTemplateKey::Daily, " Sprint 4 ");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->title, "Sprint 4 notes");
  EXPECT_EQ(note->body_md, "# Sprint 4\nSee [[Plan]]");
  EXPECT_EQ(note->tag_ids, V{"team"});
  EXPECT_EQ(note->workspace_id, kWsA);
  EXPECT_EQ(note->author_user_id, "local");
  EXPECT_FALSE(note->is_pinned);
  EXPECT_FALSE(note->is_private);
  EXPECT_FALSE(note->section_id);
  EXPECT_FALSE(note->note_kind);
  EXPECT_EQ(note->created_at, note->updated_at);
  // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(note->id.size(), 36u);
  // Its links are extracted: a stub note for the missing title.
  EXPECT_EQ(query_value(conn, "SELECT n.title FROM note_links l JOIN notes n ON n.id = l.to_note_id "
                              "WHERE l.from_note_id = '" + note->id + "'"),
            "Plan");
  // Neither the template, the note nor its stub puts anything in the outbox.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM outbox"), 0);

  // Without a title, {{title}} takes the template's name, and missing tags are stored as "[]" and
  // not as NULL.
  const auto plain = create(make_template("Plain", "", std::nullopt), std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->title, "Plain notes") << "no title: the template's name";
  EXPECT_EQ(query_value(conn, "SELECT tag_ids FROM notes WHERE id = '" + plain->id + "'"), "[]");
}

TEST_F(TemplatesNoteCreation, KeyMakesAnOrdinaryNote) {
  const std::string today = time::local_today();
  // An id of blanks is treated as absent, so the key is used. The daily template has no place for
  // a title, so the one given doesn't appear.
  const auto daily = create("   ", NoteTemplateKey::Daily, "ignored");
  ASSERT_TRUE(daily) << daily.error();
  EXPECT_EQ(daily->title, "Daily - " + today);
  EXPECT_EQ(daily->tag_ids, V{"daily"});
  EXPECT_FALSE(daily->note_kind);
  EXPECT_FALSE(daily->note_date);
  // The star unwraps the result of the search; what is tested is the optional note inside it,
  // which is empty when there is none for today.
  EXPECT_FALSE(*notes::daily_note_find(conn, kWsA, today)) << "not the daily note of today";
  // As the templated note is not taken for today's daily note, this call has to create another one
  // with its own id.
  const auto real = notes::daily_note_get_or_create_on(conn, kWsA, "local", std::nullopt);
  ASSERT_TRUE(real) << real.error();
  EXPECT_NE(real->id, daily->id);

  const auto meeting = create(std::nullopt, NoteTemplateKey::Meeting, " Standup ");
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_TRUE(meeting->body_md.starts_with("# Meeting - " + today + " - Standup\n")) << meeting->body_md;
}

// Several cases are wrong in two ways at once, so the error returned shows which check runs first.
TEST_F(TemplatesNoteCreation, RefusalsWriteNothing) {
  const std::string archived = make_template("Old", "");
  ASSERT_TRUE(template_delete(runtime, state, archived));
  // Templates are created in the active workspace, so B has to be active for this one and A again
  // before the cases run.
  activate(kWsB);
  const std::string theirs = make_template("Theirs", "");
  activate(kWsA);
  const std::string live_section = make_section("Work");
  const std::string dead_section = make_section("Gone");
  // A deleted section keeps its row and is marked by deleted_at, so the section check has to look
  // at more than the id.
  exec_sql(conn, "UPDATE note_sections SET deleted_at = 5 WHERE id = '" + dead_section + "'");
  exec_sql(conn, std::string("INSERT INTO note_sections(id, workspace_id, name, created_at, updated_at) VALUES "
                             "('elsewhere', '") + kWsB + "', 'Elsewhere', 1, 1)");
  // Taken after the setup, so that a difference later can come only from the refused calls.
  const std::int64_t before = notes_count();

  struct Case {
    OptText id;
    std::optional<NoteTemplateKey> key;
    OptText section;
    const char* error;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "Provide templateId or templateKey."},
      {" ", std::nullopt, std::nullopt, "Provide templateId or templateKey."},
      // The template check comes before any template or section is read.
      {theirs, NoteTemplateKey::Blank, "elsewhere", "workspace_access_denied"},
      {"nope", std::nullopt, "elsewhere", "workspace_access_denied"},
      {"template-system-daily", std::nullopt, std::nullopt, "workspace_access_denied"},
      {archived, std::nullopt, live_section, "Template is archived and cannot create notes."},
      {std::nullopt, NoteTemplateKey::Blank, dead_section, "Selected section was not found."},
      {std::nullopt, NoteTemplateKey::Blank, "elsewhere", "Selected section was not found."},
  };
  for (const auto& c : cases) {
    const auto r = create(c.id, c.key, std::nullopt, c.section);
    ASSERT_FALSE(r) << c.id.value_or("-");
    EXPECT_EQ(r.error(), c.error) << c.id.value_or("-") << " " << c.section.value_or("-");
  }
  EXPECT_EQ(notes_count(), before);

  // The template that was refused while archived works again after the restore. The section id is
  // trimmed like the template id.
  ASSERT_TRUE(template_restore(runtime, state, archived));
  const auto filed = create(archived, std::nullopt, std::nullopt, " " + live_section + " ");
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(filed->section_id, live_section);
  // A section of blanks means no section, where an unknown id would be an error.
  const auto unfiled = create(std::nullopt, NoteTemplateKey::Blank, std::nullopt, "  ");
  ASSERT_TRUE(unfiled) << unfiled.error();
  EXPECT_FALSE(unfiled->section_id);
  EXPECT_EQ(unfiled->title, "New note");

  // Access is checked even for a built-in key, which reads no stored template. This stays last,
  // because the workspace refuses from here on.
  catalog(kWsA, "retired");
  EXPECT_EQ(create(std::nullopt, NoteTemplateKey::Blank).error(), "workspace_access_denied");
}

}  // namespace
}  // namespace tovemar::templates
