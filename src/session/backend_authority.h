// The authority checks of the JSON pass-through command: a request made for a
// signed-in session, database and workspace scope is refused before sending,
// and its answer withheld after receiving, once any of them has changed. A
// mail-status answer that still belongs to the session is recorded.
//
// Locks are taken only around the checks and the recording, never across the
// exchange, in the order of util/lock_ranks.h.
#pragma once

#include <expected>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "platform/app.h"
#include "session/backend_client.h"
#include "util/result.h"

namespace tovemar::session {

inline constexpr std::string_view kClientOperationRetired = "client_operation_retired";

using AuthorityCheck = tovemar::Expected<void, UpdateFeedError>;

// Passes while the authority is current: its generation (and its scope's) is
// the auth session generation, its scope still matches the bound account, the
// selection and the active file, the stored session belongs to the bound
// account, and its mail epoch (when it carries one) is the lifecycle's. Every
// refusal, poisoned locks included: RequestFailed "client_operation_retired".
AuthorityCheck check_backend_authority(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                       const BackendHttpAuthority& authority);

// The authority a request is held to: the complete one the interface passed
// for explicit credentials (a token, or the refresh path), else the present
// generation alone; the mail epoch only for mail and calendar paths. It must
// pass the check.
tovemar::Expected<BackendHttpAuthority, UpdateFeedError> resolve_backend_http_authority(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const BackendHttpRequestInput& input);

// The blocking body: check, send, check again (a completed account deletion
// is delivered regardless), record a mail-status answer.
tovemar::Expected<BackendHttpResponse, UpdateFeedError> backend_http_request(state::AppRuntimeState& runtime,
                                                                         db::DatabaseState& state,
                                                                         const BackendHttpAuthority& authority,
                                                                         const BackendHttpRequestInput& input,
                                                                         const BackendClientOptions& options = {});

// The asynchronous body: resolve on the calling task, then hand the blocking
// body to the blocking pool with a copy of the state (it fetches the runtime
// state through `app`). A job that does not complete: "Backend HTTP worker
// failed.".
tovemar::Expected<platform::BlockingJob<tovemar::Expected<BackendHttpResponse, UpdateFeedError>>, UpdateFeedError>
backend_http_request_task(const platform::AppHandle& app, state::AppRuntimeState& runtime, db::DatabaseState& state,
                          BackendHttpRequestInput input, const BackendClientOptions& options = {});

}  // namespace tovemar::session
