// Making the mail scopes captured for a workspace stale before its data goes.
#pragma once

#include <string_view>

#include "state/runtime_state.h"
#include "db/sqlite.h"
#include "util/result.h"
#include "db/lifecycle_state.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kMailScopeChangedCode = "mail_scope_changed";

// The mail epoch grows by one and the mail page sessions are emptied, so
// every fence and page chain captured before is stale. At the largest value
// nothing changes and the advance fails with "mail_scope_changed". The caller
// holds the lifecycle lock.
Status advance_mail_epoch(db::DatabaseFileLifecycle& lifecycle);

// Under the auth commit guard: when the workspace is the active one (the
// setting, absent or blank meaning "default"), the mail epoch grows by one
// and the mail page sessions are emptied; otherwise nothing. A poisoned
// guard or an exhausted epoch: "mail_scope_changed"; a settings read failure
// its own text. The caller holds the lifecycle lock.
Status advance_mail_epoch_for_workspace(state::AppRuntimeState& runtime, db::DatabaseFileLifecycle& lifecycle,
                                        db::Connection& conn, std::string_view workspace_id);

}  // namespace tovemar::workspace_access
