// Reading the active workspace and the one-time legacy workspace back-fill.
#include "db/active_workspace.h"

#include <fmt/format.h>

#include "db/default_workspace.h"
#include "db/settings.h"
#include "util/text.h"

namespace tovemar::db {

namespace {

// Settings key written only after every back-fill step has succeeded; from then on the back-fill
// returns early, whichever workspace is active.
constexpr std::string_view kLegacyBackfillDone = "legacy_backfill_done";

struct BackfillStep {
  std::string_view sql;
  std::string_view failure;
};

// System templates keep the empty workspace: they belong to every workspace,
// and moving them would hide them everywhere else.
constexpr BackfillStep kBackfillSteps[] = {
    {R"sql(UPDATE tasks SET workspace_id = ?1 WHERE workspace_id = '')sql", "DB task workspace backfill failed"},
    {R"sql(UPDATE notes SET workspace_id = ?1 WHERE workspace_id = '')sql", "DB note workspace backfill failed"},
    {R"sql(UPDATE templates SET workspace_id = ?1 WHERE workspace_id = '' AND is_system = 0)sql",
     "DB template workspace backfill failed"},
    {R"sql(UPDATE tags SET workspace_id = ?1 WHERE workspace_id = '')sql", "DB tag workspace backfill failed"},
    {R"sql(UPDATE outbox SET workspace_id = ?1 WHERE workspace_id = '')sql", "DB outbox workspace backfill failed"},
};

// Failures to prepare, bind and run share the step's own prefix, so the message names the kind of
// row: "DB tag workspace backfill failed: " and then the database's text.
Status run_backfill_step(Connection& conn, const BackfillStep& step, std::string_view workspace_id) {
  auto stmt = conn.prepare(step.sql);
  if (!stmt) return fail(fmt::format("{}: {}", step.failure, stmt.error().message));
  if (auto r = stmt->bind(1, workspace_id); !r) return fail(fmt::format("{}: {}", step.failure, r.error().message));
  if (auto r = stmt->run(); !r) return fail(fmt::format("{}: {}", step.failure, r.error().message));
  return {};
}

}  // namespace

Result<SyncSettingsRead> read_sync_settings(Connection& conn) {
  TRY_VOID(ensure_default_workspace(conn));
  SyncSettingsRead out;
  if (const auto enabled = TRY(settings_get(conn, "sync_enabled"))) {
    out.sync_enabled = parse_bool_setting(*enabled, false);
  }
  const auto active = TRY(settings_get(conn, "active_workspace_id"));
  const std::string_view trimmed = active ? text::trim(*active) : std::string_view();
  // `trimmed` looks into `active`, so the id is copied into a string of its own before `active`
  // goes away. A value of two spaces trims to nothing and gives the default id.
  out.active_workspace_id = trimmed.empty() ? std::string(kDefaultWorkspaceId) : std::string(trimmed);
  return out;
}

// Asking for the id can write to the database, and a failed back-fill fails the whole call even
// though the id was read.
Result<std::string> active_workspace_id(Connection& conn) {
  const auto settings = TRY(read_sync_settings(conn));
  std::string id = text::trimmed(settings.active_workspace_id);
  TRY_VOID(backfill_legacy_workspace_ids(conn, id));
  return id;
}

Status backfill_legacy_workspace_ids(Connection& conn, std::optional<std::string_view> workspace_id) {
  if (!workspace_id) return {};
  const std::string_view id = text::trim(*workspace_id);
  // An empty id would rewrite '' to '' and then set the flag, leaving those rows without a
  // workspace for good.
  if (id.empty()) return {};
  if (const auto done = TRY(settings_get(conn, kLegacyBackfillDone)); done && parse_bool_setting(*done, false)) {
    return {};
  }
  // Stops at the first failure with the flag still unset, so the next call starts over. Repeating
  // a step is harmless: rows it has already moved no longer have '' and are not matched again.
  for (const auto& step : kBackfillSteps) TRY_VOID(run_backfill_step(conn, step, id));
  return settings_set(conn, kLegacyBackfillDone, "true");
}

}  // namespace tovemar::db
