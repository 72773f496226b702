// System template seed and normalisation.
#include "features/notes/store/system_templates.h"

#include <cstdint>
#include <string>

#include "util/time.h"

namespace tovemar::notes {

namespace {

constexpr std::string_view kLocalUser = "local";

struct SystemTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view title_format;
  std::string_view body_md;
  std::string_view auto_tags;
};

constexpr SystemTemplate kSystemTemplates[] = {
    {kSystemTemplateBlankId, "Blank", "New note", "", "[]"},
    {kSystemTemplateDailyId, "Daily", "Daily - {{date}}",
     "# Daily - {{date}}\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n", R"(["daily"])"},
    {kSystemTemplateMeetingId, "Meeting", "Meeting - {{date}}",
     "# Meeting - {{date}} - {{title}}\n\n## Agenda\n-\n\n## Notes\n-\n\n## Action items\n- [ ]\n",
     R"(["meeting"])"},
};

Status run(db::Connection& conn, std::string_view sql, std::string_view failure_prefix) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::string(failure_prefix) + stmt.error().message);
  if (auto r = stmt->bind(1, kLocalUser); !r) return fail(std::string(failure_prefix) + r.error().message);
  if (auto r = stmt->run(); !r) return fail(std::string(failure_prefix) + r.error().message);
  return {};
}

}  // namespace

Status system_templates_seed(db::Connection& conn) {
  constexpr std::string_view kInsert = R"sql(
INSERT OR IGNORE INTO templates (id, user_id, name, is_system, title_format, body_md, auto_tags, created_at, updated_at)
VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?7)
)sql";
  const std::int64_t now = time::now_millis();
  for (const auto& t : kSystemTemplates) {
    auto stmt = conn.prepare(kInsert);
    if (!stmt) return fail("DB system template seed failed: " + stmt.error().message);
    auto bound = stmt->bind_all(t.id, kLocalUser, t.name, t.title_format, t.body_md, t.auto_tags, now);
    if (!bound) return fail("DB system template seed failed: " + bound.error().message);
    if (auto r = stmt->run(); !r) return fail("DB system template seed failed: " + r.error().message);
  }
  return {};
}

Status system_templates_normalize(db::Connection& conn) {
  // Only rows that differ are written: rewriting the settled rows made every
  // start a write transaction with its journal and flushes.
  TRY_VOID(run(conn, R"sql(
UPDATE templates SET workspace_id = '', archived_at = NULL, archived_by_user_id = NULL, deleted_at = NULL
WHERE user_id = ?1 AND is_system = 1
  AND (workspace_id IS NOT '' OR archived_at IS NOT NULL OR archived_by_user_id IS NOT NULL OR deleted_at IS NOT NULL)
)sql",
               "DB system template normalize failed: "));
  // System templates are never pushed to the backend.
  TRY_VOID(run(conn, R"sql(
DELETE FROM outbox
WHERE entity = 'template' AND entity_id IN (SELECT id FROM templates WHERE user_id = ?1 AND is_system = 1)
)sql",
               "DB system template outbox cleanup failed: "));
  return system_templates_seed(conn);
}

}  // namespace tovemar::notes
