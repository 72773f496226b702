// Mail epoch advance for a workspace about to be purged.
#include "workspace_access/mail_epoch.h"

#include "db/settings.h"
#include "util/text.h"

namespace tovemar::workspace_access {

Status advance_mail_epoch(db::DatabaseFileLifecycle& lifecycle) {
  if (lifecycle.mail_epoch == db::DatabaseFileLifecycle::kMax) return fail(std::string(kMailScopeChangedCode));
  ++lifecycle.mail_epoch;
  lifecycle.mail_page_sessions.clear();
  return {};
}

Status advance_mail_epoch_for_workspace(state::AppRuntimeState& runtime, db::DatabaseFileLifecycle& lifecycle,
                                        db::Connection& conn, std::string_view workspace_id) {
  auto guard = runtime.auth_commit_guard.lock();
  if (!guard) return fail(std::string(kMailScopeChangedCode));
  const auto setting = TRY(db::settings_get(conn, "active_workspace_id"));
  // The setting is read as the drafts read it: trimmed, blank meaning "default".
  const std::string active =
      setting && !text::trim(*setting).empty() ? text::trimmed(*setting) : std::string("default");
  if (active != workspace_id) return {};
  return advance_mail_epoch(lifecycle);
}

}  // namespace tovemar::workspace_access
