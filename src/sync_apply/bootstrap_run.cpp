// The bootstrap run, its page request and its commands.
#include "sync_apply/bootstrap_run.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "net/http_client.h"
#include "session/backend_client.h"
#include "session/draft_retirement.h"
#include "session/token_commands.h"
#include "sync_apply/bootstrap_apply.h"
#include "sync_apply/bootstrap_state.h"
#include "sync/sync_cycle.h"
#include "sync/sync_http.h"
#include "sync/sync_state.h"
#include "sync_recovery/sweep.h"
#include "util/text.h"
#include "workspace_access/guards.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/rejoin.h"

namespace tovemar::sync_apply {

namespace {

using state::NativeWorkspaceOperationToken;
using state::WorkspaceRejoinGrant;
using LifecycleGuard = PoisonGuard<db::DatabaseFileLifecycle>;

// Brings a server workspace's rows into the local database by gathering a paged snapshot over HTTP
// and applying it once the last page is in. Both commands fill a BootstrapRunInput and enter the
// same run, which writes on the strength of either an operation token or a rejoin grant. The start
// phase settles that right, the account and the marker guard, the page loop gathers rows, and the
// apply phase checks database, account and right again because the lifecycle lock was given up in
// between. Once the guard exists, leaving with it armed makes its destructor clean up the marker,
// so exits that must leave the row alone disarm it first.
constexpr std::string_view kDefaultWorkspaceRefused = "Default local workspace does not support backend bootstrap.";
constexpr std::string_view kBootstrapLoginRequired = "Login required for sync bootstrap.";

// Fields outside these four, such as imported_counts and used_access_token_fingerprint, are set by
// the caller on the returned value.
SyncBootstrapResult result(std::string_view status, std::string workspace_id,
                           std::optional<std::string> cursor = std::nullopt,
                           std::optional<std::string> message = std::nullopt) {
  SyncBootstrapResult r;
  r.status = std::string(status);
  r.workspace_id = std::move(workspace_id);
  r.cursor = std::move(cursor);
  r.message = std::move(message);
  return r;
}

// Expects held to be empty: the new lock is taken before emplace would drop an old one, so a
// caller that still holds the lock would be locking twice.
Status lock_lifecycle(db::DatabaseState& state, std::optional<LifecycleGuard>& held) {
  auto guard = state.lifecycle->lock();
  if (!guard) return fail(db::database_file_lifecycle_lock_error(std::move(guard.error())));
  held.emplace(std::move(*guard));
  return {};
}

// The run's right to write into the workspace: its operation token, or the
// rejoin grant.
struct Authority {
  // Set for an ordinary run. authority_is_current dereferences it whenever grant is null, so one
  // of the two must be filled before that call.
  std::optional<NativeWorkspaceOperationToken> token;
  // Points into the run's input, which has to outlive this struct.
  const WorkspaceRejoinGrant* grant = nullptr;
};

// A rejoin has to pass both grant checks. An error from either one is folded into false, so the
// caller sees a stale scope and not the error text.
bool authority_is_current(state::AppRuntimeState& runtime, db::DatabaseState& state, db::Connection& conn,
                          const db::DatabaseFileLifecycle& lifecycle, const Authority& authority) {
  if (authority.grant) {
    return workspace_access::require_rejoin_grant(runtime, conn, *authority.grant).has_value() &&
           workspace_access::require_rejoin_bootstrap_ready(runtime, state, lifecycle, conn, *authority.grant)
               .has_value();
  }
  return workspace_access::operation_token_is_current(state, conn, lifecycle, *authority.token);
}

// A missing row needs a bootstrap, and so does a status other than "completed", such as the
// "in_progress" left by an interrupted run or the "failed" written by the guard.
Result<bool> bootstrap_needed(db::Connection& conn, std::string_view workspace_id, bool force) {
  if (force) return true;
  const auto stored = TRY(sync::read_sync_state(conn, workspace_id));
  return !stored || stored->bootstrap_status != "completed";
}

// The first row of a list whose workspace differs, for the arrays whose rows
// carry one.
template <class Row>
bool all_in(const std::vector<Row>& rows, std::string_view workspace_id) {
  return std::ranges::all_of(rows, [&](const Row& r) { return r.workspace_id == workspace_id; });
}
// Empty lists pass. A row list added to the snapshot type has to be added here too, or its rows
// reach the apply step without the workspace check.
bool rows_belong_to(const SyncBootstrapSnapshotV1& s, std::string_view ws) {
  return all_in(s.tasks, ws) && all_in(s.notes, ws) && all_in(s.note_sections, ws) && all_in(s.tags, ws) &&
         all_in(s.templates, ws) && all_in(s.invoices, ws) && all_in(s.booking_settings, ws) &&
         all_in(s.booking_questions, ws) && all_in(s.booking_links, ws) && all_in(s.booking_availability_slots, ws) &&
         all_in(s.confirmed_bookings, ws) && all_in(s.booking_answers, ws) && all_in(s.hiring_sessions, ws) &&
         all_in(s.hiring_workflow_steps, ws) && all_in(s.job_postings, ws) && all_in(s.intake_form_templates, ws) &&
         all_in(s.candidate_records, ws) && all_in(s.intake_submissions, ws) && all_in(s.match_evaluations, ws) &&
         all_in(s.clarification_answers, ws);
}

}  // namespace

// Zero and negative limits become 1, and 5000 becomes 2000. Only a missing limit gives the
// default.
std::int64_t bootstrap_page_size(const std::optional<std::int64_t>& limit) {
  if (!limit) return kBootstrapDefaultPageSize;
  return std::clamp<std::int64_t>(*limit, 1, kBootstrapMaxPageSize);
}

// Makes no request itself, so a hand-built response is enough to exercise it. The 401 test comes
// first because the run answers that status by putting the earlier marker back, while other
// failures leave the guard armed.
BootstrapPageOutcome classify_bootstrap_answer(const net::HttpResponse& answer) {
  BootstrapPageOutcome out;
  out.status = answer.status;
  if (answer.status == 401) {
    out.kind = BootstrapPageOutcome::Kind::Unauthorized;
    return out;
  }
  if (answer.status >= 200 && answer.status <= 299) {
    auto page = read_bootstrap_page(answer.body);
    if (!page) {
      out.kind = BootstrapPageOutcome::Kind::Unreadable;
      out.message = std::string(kBootstrapParseFailed) + page.error();
      return out;
    }
    out.kind = BootstrapPageOutcome::Kind::Page;
    out.cursor = sync::cursor_text_from_json(page->cursor);
    // An outcome without a next token is what ends the page loop.
    if (page->next_page_token) out.next_page_token = text::normalize_optional_text(*page->next_page_token);
    out.page = std::move(*page);
    return out;
  }
  out.kind = BootstrapPageOutcome::Kind::FailedStatus;
  const auto body = sync::parse_sync_error_body(answer.body);
  // The message is chosen in order: the update-required text, then the server's own error, then a
  // generic one. A 503 whose body yields neither gives "Sync bootstrap failed (503)."
  auto message = sync::classify_sync_update_required(body.error, body.message);
  if (!message && !body.error.empty()) message = body.error;
  out.message = message ? *message : fmt::format("Sync bootstrap failed ({}).", answer.status);
  return out;
}

// Turns one GET into an outcome and reports transport trouble as a kind, not as an error. The
// timeout covers this one request, so a run of many pages can last far longer.
BootstrapPageOutcome fetch_bootstrap_page(std::string_view base_url, std::string_view access_token,
                                          std::string_view workspace_id, std::int64_t page_size,
                                          const std::optional<std::string>& page_token,
                                          std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = "GET";
  std::string url = session::join_backend_url(base_url, "/sync/bootstrap");
  url += "?workspaceId=" + net::percent_encode(workspace_id) + "&limit=" + std::to_string(page_size);
  if (page_token) {
    const std::string token = text::trimmed(*page_token);
    // A blank token is left out, which makes the request the same as the one for the first page.
    // Encoding keeps characters such as "&" or "+" inside the value.
    if (!token.empty()) url += "&pageToken=" + net::percent_encode(token);
  }
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"},
                     {"X-Sync-Version", "3"},
                     {"Authorization", "Bearer " + std::string(access_token)}};
  request.timeout = timeout;
  // Redirects are not followed, so the bearer token is not carried on to another address. A 302
  // handed to the classifier counts as a failed status.
  request.max_redirects = 0;
  auto answer = net::send(request);
  if (!answer) {
    BootstrapPageOutcome out;
    out.kind = BootstrapPageOutcome::Kind::TransportFailure;
    out.message = answer.error().stage == net::HttpError::Stage::Client
                      ? "HTTP client build failed: " + answer.error().text()
                      : session::format_request_error("Sync bootstrap request failed", answer.error());
    return out;
  }
  return classify_bootstrap_answer(*answer);
}

// Ties the phases together. The order of the locals matters: they are destroyed in reverse, so the
// sync lock outlives the guard and the marker cleanup still runs under it.
Result<SyncBootstrapResult> run_sync_bootstrap(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const BootstrapRunInput& input) {
  const bool rejoin = input.grant.has_value();
  // Start.
  auto sync_lock = runtime.sync_lock.lock();
  if (!sync_lock) return fail(std::string(sync::kSyncLockPoisoned));
  // Checked before the database is opened, so a closing app gets "blocked" without touching
  // storage. The settings are unread at this point, hence the plain "default" when no id was
  // passed.
  if (runtime.exit_requested.load()) {
    std::string ws = text::trimmed(input.workspace_id.value_or(""));
    return result("blocked", ws.empty() ? std::string("default") : ws);
  }
  // Declared before the lifecycle hold so that it is released after it:
  // releasing an armed guard takes the lifecycle lock.
  std::optional<BootstrapStateGuard> guard;
  std::optional<LifecycleGuard> life;
  TRY_VOID(lock_lifecycle(state, life));
  auto opened = TRY(db::open_active_database_for_sync(*state.active_path, *state.maintenance));
  auto& conn = opened.connection;
  const auto settings = TRY(db::read_sync_settings(conn));
  // A passed id wins over the active workspace even when it is blank: "  " trims to "", becomes
  // "default" and is refused below. The active workspace is used only when no id was passed.
  std::string workspace_id = text::trimmed(input.workspace_id ? *input.workspace_id : settings.active_workspace_id);
  if (workspace_id.empty()) workspace_id = "default";
  TRY_VOID(sync::ensure_sync_scope_unchanged(state, conn, **life, workspace_id, input.expected_operation));
  if (workspace_id == "default") return result("error", workspace_id, std::nullopt, std::string(kDefaultWorkspaceRefused));

  Authority authority;
  if (!rejoin) {
    TRY(workspace_access::require_workspace_access(conn, **life, workspace_id));
    authority.token = TRY(workspace_access::capture_operation_token(state, conn, **life, workspace_id));
    // Work already completed ends here with "ok" and no import counts. The answer carries the
    // bootstrap cursor, or the general sync cursor when no bootstrap cursor is stored.
    if (!TRY(bootstrap_needed(conn, workspace_id, input.force))) {
      const auto stored = TRY(sync::read_sync_state(conn, workspace_id));
      std::optional<std::string> cursor;
      if (stored) cursor = stored->bootstrap_cursor ? stored->bootstrap_cursor : std::optional(stored->cursor);
      return result("ok", workspace_id, cursor);
    }
  } else {
    // The id was trimmed above and the grant's was not, so the two must match exactly. Admission
    // comes after this test and works on the same grant.
    if (input.grant->workspace_id != workspace_id) return fail(std::string(workspace_access::kAccessDenied));
    TRY_VOID(workspace_access::admit_rejoin_bootstrap(runtime, state, **life, conn, *input.grant));
    authority.grant = &*input.grant;
  }
  // The path is read again because the connection belongs to the file found at opening. No marker
  // has been written yet, so returning leaves the sync row as it was.
  if (TRY(db::active_database_path(state)) != opened.path) {
    return result("error", workspace_id, std::nullopt, std::string(kBootstrapSessionChanged));
  }
  const auto start_record = TRY(session::auth_load_tokens(state));
  if (!start_record) return result("needs_login", workspace_id, std::nullopt, std::string(kBootstrapLoginRequired));
  // A record without a usable user id runs as "local". For a rejoin that value must still equal
  // the account named in the grant.
  const std::string user_id = start_record->user_id && !text::is_blank(*start_record->user_id)
                                  ? *start_record->user_id
                                  : std::string("local");
  // These refusals come before the marker is written, so a blocked run does not turn a stored
  // status into "failed". The two counts follow the sweep and therefore see what it left behind. A
  // rejoin skips them and has its account compared instead.
  if (!rejoin) {
    if (!TRY(sweep_recovery_before_bootstrap(runtime, conn, workspace_id, user_id))) {
      return result("blocked", workspace_id);
    }
    if (TRY(count_unsettled_outbox_rows(conn, workspace_id)) > 0) return result("blocked", workspace_id);
    if (TRY(sync_recovery::count_recovery_items_without_snapshot(conn, workspace_id)) > 0) {
      return result("blocked", workspace_id);
    }
  } else if (user_id != input.grant->scope.expected_account_user_id) {
    return fail(std::string(workspace_access::kAccessDenied));
  }
  // From here on an early return has a marker to clean up, which the armed guard does in its
  // destructor. The rejoin flag makes that cleanup delete the marker instead of recording a
  // failure.
  guard.emplace(TRY(read_bootstrap_prior_state(conn, opened.path, workspace_id, **life, state.lifecycle, rejoin)));
  // Given up before the network phase, so slow pages do not keep the database file locked.
  life.reset();

  // The first non-blank address wins: the caller's, then the one stored with the tokens, then the
  // built-in default.
  std::string base_url = text::trimmed(input.backend_url.value_or(""));
  if (base_url.empty()) base_url = text::trimmed(start_record->api_base_url.value_or(""));
  if (base_url.empty()) base_url = session::default_backend_base_url();
  const std::int64_t page_size = bootstrap_page_size(input.limit);

  // Pages.
  std::optional<std::string> run_cursor;
  std::optional<std::string> page_token;
  std::set<std::string> seen_tokens;
  std::int64_t pages = 0;
  // Rows stay in memory until the last page is in, so a failure on page 7 leaves none of the first
  // six pages in the tables.
  SyncBootstrapSnapshotV1 collected;
  while (true) {
    // Repeated before each fetch, so a changed scope stops the run between pages. A rejoin passes
    // no expected operation and relies on the authority check before the apply.
    if (input.expected_operation) {
      TRY_VOID(lock_lifecycle(state, life));
      TRY_VOID(sync::ensure_sync_scope_unchanged(state, conn, **life, workspace_id, input.expected_operation));
      life.reset();
    }
    // Tested before the fetch: page 10,000 may still be requested, and the run stops if another
    // one is due after it.
    if (pages == kBootstrapMaxPages) {
      return result("error", workspace_id, run_cursor, std::string(kBootstrapPageLimit));
    }
    auto outcome = fetch_bootstrap_page(base_url, start_record->access_token, workspace_id, page_size, page_token);
    ++pages;
    switch (outcome.kind) {
      case BootstrapPageOutcome::Kind::TransportFailure:
        return result("offline", workspace_id, run_cursor, std::move(outcome.message));
      case BootstrapPageOutcome::Kind::Unauthorized: {
        // Hashes the token this run sent, not whatever the token store holds by now.
        const std::string fingerprint = text::sha256_hex(start_record->access_token);
        TRY_VOID(lock_lifecycle(state, life));
        if (!authority_is_current(runtime, state, conn, **life, authority)) {
          // The right to this workspace is gone, so the guard must not write to its row either.
          guard->armed = false;
          life.reset();
          return result("staleScope", workspace_id, run_cursor);
        }
        // The restore takes the lifecycle lock itself, so it has to be free before the call.
        life.reset();
        // A successful restore disarms the guard. After a failed one it is still armed, and its
        // destructor makes its own attempt at cleanup.
        if (auto restored = restore_bootstrap_prior_state(*guard, conn); !restored) {
          return result("error", workspace_id, run_cursor, restored.error());
        }
        auto r = result("needs_refresh", workspace_id, run_cursor);
        r.used_access_token_fingerprint = fingerprint;
        return r;
      }
      case BootstrapPageOutcome::Kind::Unreadable:
        return fail(std::move(outcome.message));
      case BootstrapPageOutcome::Kind::FailedStatus:
        return result("error", workspace_id, run_cursor, std::move(outcome.message));
      case BootstrapPageOutcome::Kind::Page:
        break;
    }
    auto& page = *outcome.page;
    // The page's own id and its rows are both checked before anything is appended, so a foreign
    // page cannot mix into the collected snapshot.
    if (page.workspace_id != workspace_id) {
      return result("error", workspace_id, run_cursor, "Sync bootstrap response workspace mismatch.");
    }
    if (!rows_belong_to(page.snapshot, workspace_id)) {
      return result("error", workspace_id, run_cursor, "Sync bootstrap response contained rows from another workspace.");
    }
    // The first page fixes the cursor and later pages must repeat it, which keeps the pages to one
    // server position. With "41" on page one and "42" on page two the run stops and reports "41".
    if (!run_cursor) {
      run_cursor = outcome.cursor;
    } else if (*run_cursor != outcome.cursor) {
      return result("error", workspace_id, run_cursor, "Sync bootstrap cursor changed between pages.");
    }
    append_snapshot(collected, std::move(page.snapshot));
    // Comes after the append, so the rows of the last page are kept.
    if (!outcome.next_page_token) break;
    // Compares with the whole run's tokens and not just the previous one: the sequence A, B, A
    // stops at the third page, before A is requested again.
    if (!seen_tokens.insert(*outcome.next_page_token).second) {
      return result("error", workspace_id, run_cursor, std::string(kBootstrapTokenRepeated));
    }
    page_token = std::move(outcome.next_page_token);
  }

  // Apply.
  TRY_VOID(lock_lifecycle(state, life));
  if (TRY(db::active_database_path(state)) != opened.path) {
    // The active database is a different one now, so the marker in the earlier file is left as it
    // stands.
    guard->armed = false;
    life.reset();
    return result("error", workspace_id, run_cursor, std::string(kBootstrapSessionChanged));
  }
  const auto now_record = TRY(session::auth_load_tokens(state));
  // The comparison takes the user id and refresh token from the start of the run. A different
  // sign-in must not receive rows fetched for the earlier one.
  if (!now_record || !session::token_record_matches_user(*now_record, start_record->user_id,
                                                         start_record->refresh_token)) {
    guard->armed = false;
    life.reset();
    return result("needs_login", workspace_id, run_cursor, std::string(kBootstrapSessionChanged));
  }
  // The apply gets its own connection to the path opened at the start, and the scope and authority
  // checks below read through it as well.
  auto apply_conn = TRY(db::open_database_connection(opened.path));
  if (auto unchanged = sync::ensure_sync_scope_unchanged(state, apply_conn, **life, workspace_id, input.expected_operation);
      !unchanged) {
    // The guard stays armed on this path, so its cleanup still runs after the return.
    life.reset();
    return fail(unchanged.error());
  }
  if (!authority_is_current(runtime, state, apply_conn, **life, authority)) {
    guard->armed = false;
    life.reset();
    return result("staleScope", workspace_id, run_cursor);
  }
  std::optional<BootstrapRejoin> rejoin_input;
  // Keeps references to the runtime state and the held lifecycle, so the lock must not be released
  // before the apply returns.
  if (rejoin) rejoin_input.emplace(BootstrapRejoin{*input.grant, runtime, state, **life});
  auto counts = apply_bootstrap_snapshot(apply_conn, workspace_id, user_id, collected, run_cursor.value_or("0"),
                                         rejoin_input);
  // Closed while the lock is still held, so this connection is no longer open on the file once
  // others may take the lock.
  apply_conn.close();
  life.reset();
  if (counts) {
    // Left armed, the guard would mark an ordinary run "failed" on the way out although its rows
    // were imported.
    guard->armed = false;
    auto r = result("ok", workspace_id, run_cursor);
    r.imported_counts = *counts;
    return r;
  }
  // Refusals by the apply step are recognised by their text, so it has to return these same
  // constants for the run to give a status instead of an error.
  if (counts.error() == workspace_access::kRejoinBootstrapStale) {
    guard->armed = false;
    return result("staleScope", workspace_id, run_cursor);
  }
  if (counts.error() == kBootstrapBlockedByLocalChanges) {
    // The guard's destructor stores this code beside "failed". In a rejoin it deletes the marker,
    // and the code is not stored.
    guard->error_code = std::string(kLocalChangesBlockedCode);
    return result("blocked", workspace_id, run_cursor);
  }
  return fail(counts.error());
}

// Runs without a grant, so the access check, the operation token and the local-change checks
// apply.
Result<SyncBootstrapResult> sync_bootstrap_run(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const std::optional<std::string>& workspace_id,
                                               const std::optional<std::string>& backend_url,
                                               const std::optional<std::int64_t>& limit, bool force,
                                               const std::optional<NativeWorkspaceOperationToken>& expected_operation) {
  return run_sync_bootstrap(runtime, state,
                            BootstrapRunInput{workspace_id, backend_url, limit, force, expected_operation, std::nullopt});
}

// Takes the workspace from the grant. The false for force has no effect, because a rejoin does not
// ask whether a bootstrap is needed.
Result<SyncBootstrapResult> workspace_access_rejoin_bootstrap_run(state::AppRuntimeState& runtime,
                                                                  db::DatabaseState& state,
                                                                  const WorkspaceRejoinGrant& grant,
                                                                  const std::optional<std::string>& backend_url,
                                                                  const std::optional<std::int64_t>& limit) {
  return run_sync_bootstrap(runtime, state,
                            BootstrapRunInput{grant.workspace_id, backend_url, limit, false, std::nullopt, grant});
}

}  // namespace tovemar::sync_apply
