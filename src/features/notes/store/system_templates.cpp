// System template seed and normalisation.
#include "features/notes/store/system_templates.h"

#include <cstdint>
#include <string>

#include "db/statements.h"
#include "util/time.h"

namespace tovemar::notes {

namespace {

// Keeps the built-in templates present and in their settled state. Normalising first clears
// workspace, archive and delete marks on system rows, then drops their outbox entries, and ends by
// seeding whatever is missing. Both entry points can be repeated: once the rows are settled, a
// further run changes no template.
constexpr std::string_view kLocalUser = "local";

struct SystemTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view title_format;
  std::string_view body_md;
  // Already JSON array text, ready for the column, so an entry without tags needs "[]" and not an
  // empty string.
  std::string_view auto_tags;
};

// Placeholders such as {{date}} are stored as written; nothing here fills them in.
constexpr SystemTemplate kSystemTemplates[] = {
    {kSystemTemplateBlankId, "Blank", "New note", "", "[]"},
    {kSystemTemplateDailyId, "Daily", "Daily - {{date}}",
     "# Daily - {{date}}\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n", R"(["daily"])"},
    {kSystemTemplateMeetingId, "Meeting", "Meeting - {{date}}",
     "# Meeting - {{date}} - {{title}}\n\n## Agenda\n-\n\n## Notes\n-\n\n## Action items\n- [ ]\n",
     R"(["meeting"])"},
};

}  // namespace

Status system_templates_seed(db::Connection& conn) {
  // OR IGNORE skips a row that already exists, so changing a text in the table above does not
  // alter templates seeded earlier.
  constexpr std::string_view kInsert = R"sql(
INSERT OR IGNORE INTO templates (id, user_id, name, is_system, title_format, body_md, auto_tags, created_at, updated_at)
VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?7)
)sql";
  const std::int64_t now = time::now_millis();
  for (const auto& t : kSystemTemplates) {
    TRY_VOID(db::execute(conn, kInsert, db::prefixed{"DB system template seed failed: "}, t.id, kLocalUser, t.name,
                         t.title_format, t.body_md, t.auto_tags, now));
  }
  return {};
}

// `IS NOT ''` is also true for NULL, so a NULL workspace is reset to ''; `<> ''` would pass over
// such rows.
Status system_templates_normalize(db::Connection& conn) {
  // Only rows that differ are written: rewriting the settled rows made every
  // start a write transaction with its journal and flushes.
  TRY_VOID(db::execute(conn, R"sql(
UPDATE templates SET workspace_id = '', archived_at = NULL, archived_by_user_id = NULL, deleted_at = NULL
WHERE user_id = ?1 AND is_system = 1
  AND (workspace_id IS NOT '' OR archived_at IS NOT NULL OR archived_by_user_id IS NOT NULL OR deleted_at IS NOT NULL)
)sql",
                       db::prefixed{"DB system template normalize failed: "}, kLocalUser));
  // System templates are never pushed to the backend.
  TRY_VOID(db::execute(conn, R"sql(
DELETE FROM outbox
WHERE entity = 'template' AND entity_id IN (SELECT id FROM templates WHERE user_id = ?1 AND is_system = 1)
)sql",
                       db::prefixed{"DB system template outbox cleanup failed: "}, kLocalUser));
  // Comes last, so a failure in either step above returns before anything is inserted.
  return system_templates_seed(conn);
}

}  // namespace tovemar::notes
