// Authority checks and mail-status recording of backend_http_request.
#include "session/backend_authority.h"

#include "session/token_commands.h"
#include "workspace_access/mail_status.h"
#include "workspace_access/scope.h"

namespace tovemar::session {

namespace {

// Holds each backend request to the session state it was started for. An authority is resolved
// from the input, checked before the exchange and checked again before the answer is delivered,
// and a mismatch yields the one refusal built here. The checks compare generation, scope, bound
// account and mail epoch while the lifecycle and auth commit guards are held, in that order. A
// mail-status request also carries a ticket, so that its answer is recorded only for the session
// that asked.
std::unexpected<UpdateFeedError> retired() {
  return std::unexpected(UpdateFeedError{std::string(kRequestFailed), std::string(kClientOperationRetired)});
}

// What a mail-status request remembers to record its answer.
struct MailStatusTicket {
  std::string base_url;  // trimmed, without trailing "/"
  std::uint64_t request_number = 0;
  std::string access_token;  // as given
};

// The caller holds the lifecycle guard. The scope carries its own generation, which must agree as
// well as the database and workspace it names.
bool scope_is_current(db::DatabaseState& state, const workspace_access::DatabaseFileLifecycle& lifecycle,
                      const state::NativeWorkspaceScopeToken& scope, std::uint64_t generation) {
  return workspace_access::scope_token_matches(state, lifecycle, scope) &&
         scope.expected_auth_session_generation == generation;
}

// Records the answer when the session it was asked for is still the stored
// one, with the same token and base address.
AuthorityCheck record_mail_status(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                  const BackendHttpAuthority& authority, const MailStatusTicket& ticket,
                                  const json::Value& body) {
  auto lifecycle_guard = state.lifecycle->lock();
  if (!lifecycle_guard) return retired();
  auto auth_guard = runtime.auth_commit_guard.lock();
  if (!auth_guard) return retired();
  auto& lifecycle = **lifecycle_guard;
  const std::uint64_t generation = runtime.auth_session_generation.load();
  // An outdated authority is no error here: the answer is just not recorded. An authority without
  // a mail epoch is also left out, since an empty optional differs from any number. Only poisoned
  // locks and an unreadable token store refuse.
  if (authority.generation != generation || authority.mail_epoch != lifecycle.mail_epoch || !authority.scope ||
      !scope_is_current(state, lifecycle, *authority.scope, generation)) {
    return {};
  }
  const auto stored = auth_load_tokens(state);
  if (!stored) return retired();
  if (!*stored) return {};
  const TokenStoreRecord& session = **stored;
  // The access token must match character for character, while the base addresses are compared
  // after trimming and removing trailing slashes.
  if (session.access_token != ticket.access_token || !session.api_base_url ||
      !same_backend_base_url(*session.api_base_url, ticket.base_url) || !session.user_id) {
    return {};
  }
  workspace_access::read_mail_status_accounts(lifecycle, ticket.request_number, authority.generation,
                                              *session.user_id, ticket.base_url, body);
  return {};
}

}  // namespace

AuthorityCheck check_backend_authority(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                       const BackendHttpAuthority& authority) {
  // Both guards are held to the end, so generation, stored session and epoch are compared as one
  // state. Callers must hold neither of them.
  auto lifecycle_guard = state.lifecycle->lock();
  if (!lifecycle_guard) return retired();
  auto auth_guard = runtime.auth_commit_guard.lock();
  if (!auth_guard) return retired();
  auto& lifecycle = **lifecycle_guard;
  const std::uint64_t generation = runtime.auth_session_generation.load();
  // With a scope, the stored session must also exist, have a user and belong to the bound account.
  // Without one, only the generation is compared, so such a request can also pass when nobody is
  // signed in.
  if (authority.scope) {
    const auto stored = auth_load_tokens(state);
    if (!stored || !*stored || !(*stored)->user_id) return retired();
    if (lifecycle.bound_account_user_id != (*stored)->user_id) return retired();
    if (authority.generation != generation) return retired();
    if (!scope_is_current(state, lifecycle, *authority.scope, generation)) return retired();
  } else if (authority.generation != generation) {
    return retired();
  }
  // An authority without an epoch skips this comparison.
  if (authority.mail_epoch && *authority.mail_epoch != lifecycle.mail_epoch) return retired();
  return {};
}

tovemar::Expected<BackendHttpAuthority, UpdateFeedError> resolve_backend_http_authority(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const BackendHttpRequestInput& input) {
  BackendHttpAuthority resolved;
  // Explicit credentials are never paired with the present state: an input with a token but no
  // complete initiating authority is refused, because the token may belong to an earlier session.
  // An input without credentials takes the present generation, and no scope.
  if (uses_explicit_credentials(input)) {
    const auto& given = input.initiating_authority;
    if (!given || !given->scope || !given->mail_epoch) return retired();
    resolved = *given;
  } else {
    resolved.generation = runtime.auth_session_generation.load();
  }
  // Dropped before the check, so that a change of mail epoch does not retire other requests. A
  // call to "/auth/refresh" must bring an epoch to be accepted above, yet is not held to its
  // value.
  if (!mail_epoch_applies(input.path)) resolved.mail_epoch.reset();
  if (auto checked = check_backend_authority(runtime, state, resolved); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return resolved;
}

tovemar::Expected<BackendHttpResponse, UpdateFeedError> backend_http_request(state::AppRuntimeState& runtime,
                                                                         db::DatabaseState& state,
                                                                         const BackendHttpAuthority& authority,
                                                                         const BackendHttpRequestInput& input,
                                                                         const BackendClientOptions& options) {
  if (auto checked = check_backend_authority(runtime, state, authority); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  std::optional<MailStatusTicket> ticket;
  if (is_mail_status_request(input.method, input.path)) {
    // The number is drawn under the lifecycle guard and before the exchange, so it follows the
    // order of asking and not the order in which answers arrive. A request without a token gets no
    // ticket, and its answer is not recorded.
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return retired();
    // The counter wraps at its largest value; only equality matters.
    if (input.access_token) {
      ticket = MailStatusTicket{normalize_backend_base_url(input.base_url),
                                ++(*lifecycle)->mail_status_request_counter, *input.access_token};
    }
  }

  auto answer = backend_http_exchange(input, options);
  // Must stay ahead of the second check, which would withhold the confirmation if the session
  // changed during the exchange.
  if (answer && is_preserved_account_deletion(input, *answer)) return answer;
  // Runs after a failed exchange too: if the session has changed, the caller gets the refusal and
  // not the transport error.
  if (auto checked = check_backend_authority(runtime, state, authority); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // Only a plain 200 is recorded; other statuses are passed on as they are. If the recording
  // refuses, the answer is withheld.
  if (ticket && answer && answer->status == 200) {
    if (auto recorded = record_mail_status(runtime, state, authority, *ticket, answer->body); !recorded) {
      return std::unexpected(std::move(recorded).error());
    }
  }
  return answer;
}

tovemar::Expected<platform::BlockingJob<tovemar::Expected<BackendHttpResponse, UpdateFeedError>>, UpdateFeedError>
backend_http_request_task(const platform::AppHandle& app, state::AppRuntimeState& runtime, db::DatabaseState& state,
                          BackendHttpRequestInput input, const BackendClientOptions& options) {
  using Outcome = tovemar::Expected<BackendHttpResponse, UpdateFeedError>;
  // Resolved before the job exists, so the request is tied to the state at the time of the call
  // and not to whatever holds when a worker picks it up.
  auto authority = resolve_backend_http_authority(runtime, state, input);
  if (!authority) return std::unexpected(std::move(authority).error());
  // The job owns all it needs, as it can run after this call has returned. The lambda is mutable
  // because backend_http_request takes its database state copy by non-const reference.
  return platform::BlockingJob<Outcome>{
      [app, copy = db::DatabaseState(state), authority = std::move(*authority), input = std::move(input),
       options]() mutable -> Outcome {
        auto runtime_state = app->state<state::AppRuntimeState>("AppRuntimeState");
        return backend_http_request(*runtime_state, copy, authority, input, options);
      },
      [](const platform::JoinError&) -> Outcome { return std::unexpected(backend_http_worker_failed()); }};
}

}  // namespace tovemar::session
