// Entries of the session commands: the stored tokens, the auth session and
// its clears, the device id and the backend pass-through.
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "ipc/entries.h"
#include "session/auth_session.h"
#include "session/backend_authority.h"
#include "session/device_identity.h"
#include "session/token_commands.h"

namespace tovemar::ipc {

namespace {

using state::AppRuntimeState;
using db::DatabaseState;
using session::AuthSessionClearResult;
using session::AuthSessionExpectation;

// The four clears run one routine; the two plain ones answer {"ok": true}
// whatever it reports, but still reject with its error.
Result<OkResult> clear_stored_session(AppRuntimeState& runtime, DatabaseState& state) {
  // No expectation is passed, so the clear is not tied to a particular session, and the last flag
  // marks it as not voluntary. The detailed result is dropped, while an error returns from here
  // before the OkResult below is reached.
  TRY(session::auth_session_clear(runtime, state, std::nullopt, false));
  return OkResult{};
}

// Hands the caller's expectation to the shared routine and returns its detailed result unchanged,
// so the caller can see what the clear reported.
Result<AuthSessionClearResult> clear_session_if_current(AppRuntimeState& runtime, DatabaseState& state,
                                                        AuthSessionExpectation expected) {
  return session::auth_session_clear(runtime, state, expected, false);
}

// Differs from the function above only in the final flag, which is true here to mark the clear as
// voluntary.
Result<AuthSessionClearResult> clear_session_voluntarily_if_current(AppRuntimeState& runtime, DatabaseState& state,
                                                                    AuthSessionExpectation expected) {
  return session::auth_session_clear(runtime, state, expected, true);
}

// The entry opens the active database itself; the connection is closed
// before the answer goes out.
Result<std::string> device_id_of_active_database(DatabaseState& state) {
  // If the database cannot be opened, the error is returned here and no device id is looked up or
  // created.
  auto conn = TRY(db::open_active_database(state));
  return session::sync_get_or_create_device_id(conn);
}

// The handle is accepted to fill its binder's place and then ignored. The task is built from the
// request alone, so it receives neither the runtime nor the database state.
auto backend_http_binary_request_body(const platform::AppHandle&, session::BackendHttpRequestInput input) {
  return session::backend_http_binary_request_task(std::move(input));
}

// Unlike the binary variant, this one passes the handle and both states along with the request.
auto backend_http_request_body(const platform::AppHandle& app, AppRuntimeState& runtime, DatabaseState& state,
                               session::BackendHttpRequestInput input) {
  return session::backend_http_request_task(app, runtime, state, std::move(input));
}

}  // namespace

// Local wrappers stand in wherever the session function's parameters do not match what the binders
// supply; the other entries register the session function directly.
void register_session_entries(Dispatcher& d) {
  d.sync("auth_load_tokens", session::auth_load_tokens, State<DatabaseState>("dbState"));
  d.sync("auth_save_tokens", session::auth_save_tokens, State<DatabaseState>("dbState"),
         Arg<session::TokenStoreUpsertInput>("input"));
  // This command and auth_session_clear below are two names for the same wrapper, so a change to
  // it alters both.
  d.sync("auth_clear_tokens", clear_stored_session, State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"));
  d.sync("auth_session_get", session::auth_session_get, State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"));
  d.sync("auth_session_upsert", session::auth_session_upsert, AppArg("appHandle"), State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"), Arg<session::AuthSessionUpsertInput>("input"),
         Arg<std::optional<std::vector<std::string>>>("forcedRetirementDigests"));
  d.sync("auth_session_refresh_commit", session::auth_session_refresh_commit, State<DatabaseState>("dbState"),
         Arg<session::AuthSessionRefreshCommitInput>("input"));
  d.sync("auth_session_clear", clear_stored_session, State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"));
  // The expectation is a required key here, so a caller who has none must use one of the plain
  // clears.
  d.sync("auth_session_clear_if_current", clear_session_if_current, State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"), Arg<AuthSessionExpectation>("expected"));
  d.sync("auth_session_clear_voluntarily_if_current", clear_session_voluntarily_if_current,
         State<AppRuntimeState>("runtime"), State<DatabaseState>("dbState"), Arg<AuthSessionExpectation>("expected"));
  d.sync("sync_get_or_create_device_id", device_id_of_active_database, State<DatabaseState>("dbState"));
  d.async("backend_http_request", backend_http_request_body, AppArg("appHandle"), State<AppRuntimeState>("runtime"),
          State<DatabaseState>("dbState"), Arg<session::BackendHttpRequestInput>("input"));
  // The handle is bound under `app` here but under `appHandle` in the entry above.
  d.async("backend_http_binary_request", backend_http_binary_request_body, AppArg("app"),
          Arg<session::BackendHttpRequestInput>("input"));
}

}  // namespace tovemar::ipc
