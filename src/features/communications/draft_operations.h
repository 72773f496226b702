// The draft operations of the mail store: every change a compose window
// makes to its draft, the listings, and the send handshake that freezes a
// draft, records what the provider answered and keeps the pending-send list
// consistent with it. A draft is never overwritten when its stored revision
// moved on since the window last saw it.
#pragma once

#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/lifecycle_state.h"
#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kMailDraftLocked = "mail_draft_locked";
inline constexpr std::string_view kMailDraftConflict = "mail_draft_conflict";
// A retry may be granted until this long after the draft was frozen.
inline constexpr std::int64_t kDraftRetryWindowMs = 86'400'000;

// The fourteen kinds "draftList" … "draftAcknowledgeReceipt".
bool is_draft_operation_kind(std::string_view kind);

// One draft operation on the mail store's connection, with the lifecycle
// lock and the auth commit guard held by the caller.
Result<json::Value> apply_draft_operation(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                          db::Connection& conn, db::DatabaseFileLifecycle& lifecycle,
                                          std::string_view kind, const json::Value& operation);

// "draftDetach": the account loses its binding in the selected mail scope
// (its revision entry), so no draft operation accepts it until the backend
// reports it again. Nothing is written to the database.
Result<json::Value> detach_draft_account(db::DatabaseState& state, db::DatabaseFileLifecycle& lifecycle,
                                         const json::Value& operation);

}  // namespace tovemar::communications
