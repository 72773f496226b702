// The sync cycle and the reset drain.
#include "sync/sync_cycle.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "session/backend_client.h"
#include "session/device_identity.h"
#include "session/token_commands.h"
#include "sync/acks.h"
#include "sync/outbox_store.h"
#include "sync/push_batch.h"
#include "sync/push_budget.h"
#include "sync/sync_http.h"
#include "sync/sync_records.h"
#include "sync/sync_state.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/guards.h"
#include "workspace_access/operation_token.h"

namespace tovemar::sync {

// Runs one push-and-pull exchange for a workspace and, during reset recovery, repeats such runs
// until the outbox has nothing left to send. A run checks settings, scope and session, builds a
// request from outbox rows, drops the lifecycle lock while the request is in flight, then retakes
// it and checks the operation token before writing anything from the answer. The sync lock comes
// first and the lifecycle lock second, and the sync lock stays held until the run returns.
// Outcomes such as a missing login, a rate limit or a needed reset come back as a status, while
// lock and parse failures come back as errors.
TOVEMAR_RECORD_DEFINE(SyncRunResult)

namespace {

using state::NativeWorkspaceOperationToken;
using LifecycleGuard = PoisonGuard<db::DatabaseFileLifecycle>;

// How far a run may go. Normal pushes and pulls; PushThenBootstrap sends the outbox but applies no
// pulled change and keeps the cursor; BootstrapNow ends the run before any request.
enum class Gate { Normal, PushThenBootstrap, BootstrapNow };

// Puts the guard into the caller's optional, so the caller can release it with reset() around slow
// work and take it again in the same variable. The optional must be empty on entry, because lock()
// runs before emplace would destroy an older guard.
Status lock_lifecycle(db::DatabaseState& state, std::optional<LifecycleGuard>& held) {
  auto guard = state.lifecycle->lock();
  if (!guard) return fail(db::database_file_lifecycle_lock_error(std::move(guard.error())));
  held.emplace(std::move(*guard));
  return {};
}

// The result fields every run fills the same way.
SyncRunResult base_result(std::string_view status, const std::string& workspace_id,
                          std::optional<std::string> cursor) {
  SyncRunResult r;
  r.status = std::string(status);
  r.workspace_id = workspace_id;
  r.new_cursor = std::move(cursor);
  r.has_more = false;
  return r;
}

void put_budget(SyncRunResult& r, const PushBudgetState& budget) {
  r.push_batch_limit = budget.push_batch_limit;
  r.budget_blocked = budget.blocked();
}

// Used for answers outside the 2xx range. Successful and offline results do not pass through here,
// so both fields keep their defaults there.
void put_code(SyncRunResult& r, std::uint16_t status) {
  r.status_code = status;
  r.http_status = status;
}

// Upserts the one row of the workspace. An existing row keeps the columns not named here, and any
// earlier error is cleared. It has to share the transaction that applies the pulled changes, or
// the cursor could move past changes that were never stored.
Status save_sync_success(db::Connection& conn, std::string_view workspace_id, std::string_view cursor) {
  static constexpr std::string_view kSql = R"(
INSERT INTO sync_state(workspace_id, cursor, last_sync_at, last_success_at, last_error, last_error_at)
VALUES (?1, ?2, ?3, ?4, NULL, NULL)
ON CONFLICT(workspace_id) DO UPDATE SET cursor = excluded.cursor,
                                        last_sync_at = excluded.last_sync_at,
                                        last_success_at = excluded.last_success_at,
                                        last_error = NULL,
                                        last_error_at = NULL)";
  // The lambda lets the TRY macros return the database error type; the line after it turns that
  // error into this function's own failure text.
  auto run = [&]() -> db::DbStatus {
    auto stmt = TRY(conn.prepare(kSql));
    TRY_VOID(stmt.bind_all(workspace_id, cursor, time::now_millis(), time::now_rfc3339()));
    return stmt.run();
  };
  if (auto done = run(); !done) return fail("DB sync state save failed: " + done.error().message);
  return {};
}

// A workspace with no sync_state row counts as not bootstrapped. Unsent work then decides the
// case: 2 pending and 1 sent rows make 3, so the run pushes first; 0 and 0 lead straight to the
// bootstrap.
Result<Gate> read_bootstrap_gate(db::Connection& conn, std::string_view workspace_id) {
  const auto state = TRY(read_sync_state(conn, workspace_id));
  if (state && state->bootstrap_status == "completed") return Gate::Normal;
  const auto partition = TRY(count_outbox_status_partitions(conn, workspace_id));
  return partition.pending + partition.sent > 0 ? Gate::PushThenBootstrap : Gate::BootstrapNow;
}

}  // namespace

Status ensure_sync_scope_unchanged(db::DatabaseState& state, db::Connection& conn,
                                   const db::DatabaseFileLifecycle& lifecycle, std::string_view workspace_id,
                                   const std::optional<NativeWorkspaceOperationToken>& expected) {
  if (!expected) return {};
  const auto settings = TRY(db::read_sync_settings(conn));
  // The two workspace comparisons catch different changes: the active workspace moving away from
  // the run's, and a token that was captured for some other workspace.
  if (!settings.sync_enabled || settings.active_workspace_id != workspace_id ||
      expected->workspace_id != workspace_id ||
      !workspace_access::operation_token_is_current(state, conn, lifecycle, *expected)) {
    return fail(std::string(kScopeChangedDuringReset));
  }
  return {};
}

Result<SyncRunResult> run_sync_cycle(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                     const std::optional<std::string>& workspace_arg,
                                     const std::optional<std::string>& backend_url, bool manual_retry,
                                     const std::optional<NativeWorkspaceOperationToken>& expected) {
  // A. Preparation.
  auto sync_lock = runtime.sync_lock.lock();
  // Held until the function returns, also during the request, so two runs on the same runtime
  // cannot read and push the same outbox rows side by side.
  if (!sync_lock) return fail(std::string(kSyncLockPoisoned));
  std::optional<LifecycleGuard> life;
  TRY_VOID(lock_lifecycle(state, life));
  auto opened = TRY(db::open_active_database_for_sync(*state.active_path, *state.maintenance));
  auto& conn = opened.connection;
  const auto settings = TRY(db::read_sync_settings(conn));
  // A given argument wins even when it is blank: "  " trims to nothing and becomes "default",
  // without falling back to the active workspace.
  std::string workspace_id = text::trimmed(workspace_arg ? *workspace_arg : settings.active_workspace_id);
  if (workspace_id.empty()) workspace_id = "default";

  if (!settings.sync_enabled) {
    auto r = base_result(run_status::kDisabled, workspace_id, std::nullopt);
    // base_result set has_more to false. Clearing it leaves the question open, since no request
    // was made.
    r.has_more.reset();
    r.message = std::string(kSyncPaused);
    return r;
  }
  TRY_VOID(ensure_sync_scope_unchanged(state, conn, **life, workspace_id, expected));
  // The default workspace ends here with an ok status and cursor "0", before the session is read,
  // so it needs no login. The disabled check comes earlier, so paused sync is reported first.
  if (workspace_id == "default") {
    auto r = base_result(run_status::kOk, workspace_id, "0");
    r.message = std::string(kLocalOnlySkipped);
    return r;
  }
  // Captured under the same lifecycle lock the database was opened under, so it describes what the
  // first pass reads. Later checks compare against this token, while the expected token belongs to
  // the caller and may be older than this run.
  const auto token = TRY(workspace_access::capture_operation_token(state, conn, **life, workspace_id));
  auto session = TRY(session::auth_load_tokens(state));
  if (!session) {
    auto r = base_result(run_status::kNeedsLogin, workspace_id, std::nullopt);
    r.message = std::string(kLoginRequired);
    return r;
  }
  // The caller's address wins, then the one stored with the session, then the built-in default.
  // Blank text counts as absent at each step.
  std::string base_url = text::trimmed(backend_url.value_or(""));
  if (base_url.empty()) base_url = text::trimmed(session->api_base_url.value_or(""));
  if (base_url.empty()) base_url = session::default_backend_base_url();
  // A session without a device id gets one from the database, and the id is stored back with the
  // user id and refresh token read above. An empty answer means the stored session changed in
  // between, so the run asks for a login instead of pushing.
  if (text::is_blank(session->device_id)) {
    const std::string device_id = TRY(session::sync_get_or_create_device_id(conn));
    auto updated =
        TRY(session::token_store_update_for_user(state, session->user_id, session->refresh_token, device_id));
    if (!updated) {
      auto r = base_result(run_status::kNeedsLogin, workspace_id, std::nullopt);
      r.message = std::string(kSessionChanged);
      return r;
    }
    session = std::move(updated);
  }
  const std::string actor =
      session->user_id && !text::is_blank(*session->user_id) ? *session->user_id : std::string("local");

  auto stored_cursor = read_sync_cursor(conn, workspace_id);
  if (!stored_cursor) return fail("DB sync cursor read failed: " + stored_cursor.error().message);
  // A missing or blank cursor starts from the initial one. The text form is what results report;
  // the number parsed from it goes into the request.
  const std::string cursor_text = *stored_cursor && !text::is_blank(**stored_cursor)
                                      ? **stored_cursor
                                      : std::string(kInitialSyncCursor);
  const std::int64_t cursor_number = parse_cursor_number(cursor_text);

  const Gate gate = TRY(read_bootstrap_gate(conn, workspace_id));
  if (gate == Gate::BootstrapNow) return base_result(run_status::kBootstrapRequired, workspace_id, cursor_text);
  // Without a completed bootstrap even a successful push reports that a bootstrap is required.
  // sync_reset_drain accepts that status for this reason.
  const std::string_view done_status = gate == Gate::Normal ? run_status::kOk : run_status::kBootstrapRequired;

  const PushBudgetState stored_budget = TRY(read_push_budget_state(conn, workspace_id));
  const auto start_head = TRY(read_outbox_head_mutation_id(conn, workspace_id));
  // The run works with the effective budget but keeps stored_budget as read. Later saves compare
  // with the stored one, so an adjustment made here can still reach the database.
  const EffectivePushBudget budget = effective_push_budget(stored_budget, start_head, manual_retry);

  // Carried across passes. It counts mutations the backend singled out and, once an answer is
  // applied, rows found unusable on this side.
  std::int64_t rejections = 0;
  // Keyed by id, so a row that fails again on a later pass is still counted once. Its rows are
  // marked in the database only when a successful answer is applied.
  std::map<std::string, std::string> invalid;  // mutation id -> message
  // The first rejection message found by the run; the assignments below do not replace it with a
  // later one.
  std::optional<std::string> notice;

  // A result of the run's own cursor, with the effective budget and counts.
  auto answered = [&](std::string_view status, std::int64_t pushed) {
    auto r = base_result(status, workspace_id, cursor_text);
    put_budget(r, budget.state);
    r.pushed = pushed;
    r.acked_rejected = rejections;
    return r;
  };

  // The token was captured a moment ago under the lifecycle lock the first
  // pass still holds, so the file and its path cannot have moved since; only
  // a pass after the lock was dropped checks them again. (The workspace's
  // access, which another process may change, is read again inside the
  // transaction that applies the answer.)
  bool lock_held_since_capture = true;
  while (true) {
    // B. One pass, under the lifecycle lock.
    if (!lock_held_since_capture && !workspace_access::operation_token_is_current(state, conn, **life, token)) {
      return base_result(run_status::kStaleScope, workspace_id, cursor_text);
    }
    lock_held_since_capture = false;
    TRY_VOID(ensure_sync_scope_unchanged(state, conn, **life, workspace_id, expected));
    // Read again on each pass, so a row the previous pass removed is not sent a second time and
    // later rows can move up.
    const auto batch = TRY(read_outbox_batch(conn, workspace_id, budget.batch_limit));
    bool head_in_batch = false;
    if (budget.state.head_mutation_id) {
      for (const auto& row : batch) {
        if (row.mutation_id == *budget.state.head_mutation_id) head_in_batch = true;
      }
    }
    std::vector<SyncPushMutationV1> wire;
    // Runs parallel to wire and names the outbox row behind each mutation, because one row can
    // expand into several. If row A expands into two and row B into one, it holds A, A, B, and a
    // backend index of 2 leads to B.
    std::vector<std::optional<std::string>> positions;
    // Shared by the expansions of one pass and empty again on the next, since every pass builds
    // its request from scratch.
    std::set<std::string> created_tag_ids;
    for (const auto& row : batch) {
      auto mapped = map_outbox_mutation_for_push(row);
      // A row that cannot be mapped or expanded is noted and left out; the rest of the batch still
      // goes.
      if (std::holds_alternative<PushIncompatible>(mapped)) {
        invalid[row.mutation_id] = std::string(kIncompatibleMutation);
        continue;
      }
      if (auto* failed = std::get_if<PushFailed>(&mapped)) {
        invalid[row.mutation_id] = std::string(kMutationSkipped) + failed->error;
        continue;
      }
      auto expanded =
          expand_tag_references(conn, workspace_id, std::move(std::get<SyncPushMutationV1>(mapped)), created_tag_ids);
      if (!expanded) {
        invalid[row.mutation_id] = std::string(kMutationSkipped) + expanded.error();
        continue;
      }
      for (auto& m : *expanded) {
        wire.push_back(std::move(m));
        positions.push_back(row.mutation_id);
      }
    }
    // Taken from wire and not from batch, so it holds the ids really sent and leaves out rows
    // found invalid above.
    std::set<std::string> pushed_ids;
    for (const auto& m : wire) pushed_ids.insert(m.mutation_id);
    const auto pushed = static_cast<std::int64_t>(wire.size());
    // A request is built even when wire is empty, because the same exchange also pulls changes and
    // lets the invalid rows be settled.
    std::string body = sync_request_body_json(session->device_id, workspace_id, wire, cursor_number);
    // The settings are read once more right before the request, so a pause made since the run
    // began keeps the batch on the device.
    if (!TRY(db::read_sync_settings(conn)).sync_enabled) {
      auto r = base_result(run_status::kDisabled, workspace_id, std::nullopt);
      r.has_more.reset();
      r.message = std::string(kSyncPaused);
      return r;
    }
    // Lets other work take the lifecycle lock while the request waits on the network. From here on
    // the workspace or file may change, so the token is checked each time the lock is retaken.
    life.reset();

    auto answer = post_sync_request(base_url, session->access_token, std::move(body));

    // C. The answer.
    if (!answer) {
      // A missing answer does not prove that the backend saw nothing. The outbox is left as it
      // was, so the same rows are offered again on a later run.
      auto r = answered(run_status::kOffline, pushed);
      r.message = answer.error();
      r.retry_after_ms = kDefaultRetryAfterMs;
      return r;
    }
    const std::uint16_t http = answer->status;
    if (http == 429) {
      auto r = answered(run_status::kRateLimited, pushed);
      put_code(r, http);
      r.message = std::string(kRateLimited);
      // This delay comes from the Retry-After header, while the retryable error below reads its
      // delay from the JSON body.
      r.retry_after_ms = parse_retry_after_header(answer->headers).value_or(kDefaultRetryAfterMs);
      return r;
    }
    if (http == 401) {
      auto r = answered(run_status::kNeedsRefresh, pushed);
      put_code(r, http);
      r.message = notice;
      // Identifies the refused token without putting the token itself into the result.
      r.used_access_token_fingerprint = text::sha256_hex(session->access_token);
      return r;
    }

    if (http >= 200 && http <= 299) {
      // D. A successful answer, applied in one transaction on a new
      // connection to the file the run started on.
      auto response = read_sync_response(answer->body);
      // Parsing comes before the lock and the transaction, so a malformed answer changes nothing
      // and the rows stay queued.
      if (!response) return fail("Sync response parse failed: " + response.error());
      const std::string new_cursor = cursor_text_from_json(response->pull.next_cursor);
      TRY_VOID(lock_lifecycle(state, life));
      auto apply_conn = TRY(db::open_database_connection(opened.path));
      if (!workspace_access::operation_token_is_current(state, apply_conn, **life, token)) {
        return base_result(run_status::kStaleScope, workspace_id, cursor_text);
      }
      // An immediate transaction takes SQLite's write lock at once, so no other process can change
      // the access read on the next line before the commit.
      auto tx = TRY(db::begin_immediate_secure_delete(apply_conn));
      TRY_VOID(workspace_access::require_workspace_access(apply_conn, **life, workspace_id));
      // If nothing was sent, the exchange says nothing about the tracked head, even when its row
      // was in the batch but proved invalid.
      if (pushed == 0) head_in_batch = false;
      // These rejections share the transaction with the acks and the cursor, so they are committed
      // together or not at all.
      for (const auto& [mutation_id, message] : invalid) {
        const bool removed =
            TRY(mark_outbox_rejected(apply_conn, workspace_id, actor, mutation_id, AckOutcome::Invalid, message));
        if (removed && !notice) notice = message;
        ++rejections;
      }
      const auto counts = TRY(apply_sync_ack(apply_conn, workspace_id, actor, response->ack, pushed_ids, notice));
      std::int64_t pulled = 0;
      // Before the bootstrap, pulled changes are ignored and the cursor stays put. Saving the new
      // cursor without applying its changes would skip them for good.
      if (gate == Gate::Normal) {
        for (const auto& change : response->pull.changes) {
          TRY_VOID(apply_pulled_change(apply_conn, workspace_id, actor, change));
          ++pulled;
        }
        TRY_VOID(save_sync_success(apply_conn, workspace_id, new_cursor));
      }
      const auto head = TRY(read_outbox_head_mutation_id(apply_conn, workspace_id));
      // The head is read after acks and rejections have been applied, so the budget is settled
      // against what is now first in the outbox. The save is skipped only when the result equals
      // the stored budget.
      const PushBudgetState settled = settle_push_budget_after_exchange(budget.state, head, head_in_batch);
      if (settled != stored_budget) TRY_VOID(save_push_budget_state(apply_conn, workspace_id, settled));
      if (auto c = tx.commit(); !c) {
        return fail(db::db_error_code_with_context(c.error(), "DB sync transaction commit failed"));
      }
      auto r = base_result(done_status, workspace_id, gate == Gate::Normal ? new_cursor : cursor_text);
      r.server_time = response->server_time;
      put_budget(r, settled);
      r.has_more = gate == Gate::Normal ? response->pull.has_more : false;
      r.pushed = pushed;
      r.acked_applied = counts.applied;
      r.acked_duplicate = counts.duplicate;
      r.acked_rejected = counts.rejected + rejections;
      r.pulled_changes = pulled;
      r.message = notice;
      return r;
    }

    // E. An error answer.
    const std::string& error_body = answer->body;
    const SyncErrorBody parsed = parse_sync_error_body(error_body);
    TRY_VOID(lock_lifecycle(state, life));
    if (!workspace_access::operation_token_is_current(state, conn, **life, token)) {
      return base_result(run_status::kStaleScope, workspace_id, cursor_text);
    }
    const std::optional<std::string> error_code =
        parsed.error.empty() ? std::nullopt : std::optional<std::string>(parsed.error);

    if (const auto reason = classify_retryable_sync_error(http, parsed.error, parsed.message)) {
      const auto head = TRY(read_outbox_head_mutation_id(conn, workspace_id));
      const PushBudgetState next = update_push_budget(budget.state, head, *reason, pushed, time::now_millis());
      // A transaction is opened only when the budget really changes; no outbox row is touched on
      // this path.
      if (next != stored_budget) {
        auto tx = TRY(db::begin_immediate_secure_delete(conn));
        if (!workspace_access::require_workspace_access(conn, **life, workspace_id)) {
          return base_result(run_status::kStaleScope, workspace_id, cursor_text);
        }
        TRY_VOID(save_push_budget_state(conn, workspace_id, next));
        if (auto c = tx.commit(); !c) {
          return fail(db::db_error_code_with_context(c.error(), "DB sync budget transaction commit failed"));
        }
      }
      auto r = answered(run_status::kError, pushed);
      put_code(r, http);
      // Overwrites the budget answered() filled in, so the caller sees the limit as it stands
      // after this failure.
      put_budget(r, next);
      r.error_code = error_code;
      r.retryable_reason = reason;
      r.message = std::string(kWillRetry);
      r.retry_after_ms = parse_retry_after_ms(error_body).value_or(kDefaultRetryAfterMs);
      return r;
    }

    if (is_invalid_push_batch_error(http, parsed.error)) {
      const auto index = read_sync_error_details(error_body);
      // The index counts wire mutations and comes from the backend, so it is checked against
      // pushed before use; the reader has already ruled out negatives. With 3 mutations sent, 2 is
      // accepted, while 3 falls through to the general error at the end.
      if (index && *index < pushed && positions[static_cast<std::size_t>(*index)]) {
        const std::string mutation_id = *positions[static_cast<std::size_t>(*index)];
        const std::string message = parsed.message.value_or(std::string(kMutationRejectedByBackend));
        const AckOutcome outcome =
            classify_rejection_reason(error_code, parsed.message, AckOutcome::DeterministicTerminal);
        const bool removed =
            TRY(reject_outbox_mutation_in_transaction(conn, workspace_id, actor, mutation_id, outcome, message));
        if (removed && !notice) notice = message;
        ++rejections;
        // Each pass that gets here adds one rejection, so the 32nd ends the run instead of posting
        // again. has_more is true so the caller knows that work remains.
        if (rejections >= kMaxInvalidMutationPasses) {
          auto r = answered(done_status, pushed);
          put_code(r, http);
          r.error_code = error_code;
          r.has_more = true;
          r.message = std::string(kSkippedInvalid);
          return r;
        }
        // Dropping and retaking the lock gives a waiting thread a chance to get in between passes,
        // which is why the next pass checks the token again.
        life.reset();
        TRY_VOID(lock_lifecycle(state, life));
        continue;
      }
    }

    if (parsed.error == "sync_reset_required") {
      auto reset = parse_sync_reset_response(error_body);
      // A body that cannot be read as a reset answer counts as one without acks; the reset itself
      // is still reported.
      const std::vector<SyncAckResponseV1> acks = reset ? std::move(reset->ack) : std::vector<SyncAckResponseV1>{};
      AckCounts counts;
      // Acks sent along with a reset settle rows the backend has already dealt with. The cursor
      // and the budget are not written here.
      if (!acks.empty()) {
        auto reset_conn = TRY(db::open_database_connection(opened.path));
        if (!workspace_access::operation_token_is_current(state, reset_conn, **life, token)) {
          return base_result(run_status::kStaleScope, workspace_id, cursor_text);
        }
        auto tx = TRY(db::begin_immediate_secure_delete(reset_conn));
        TRY_VOID(workspace_access::require_workspace_access(reset_conn, **life, workspace_id));
        counts = TRY(apply_sync_ack(reset_conn, workspace_id, actor, acks, pushed_ids, notice));
        if (auto c = tx.commit(); !c) {
          return fail(db::db_error_code_with_context(c.error(), "DB sync reset ack transaction commit failed"));
        }
      }
      auto r = answered(gate == Gate::Normal ? run_status::kResetRequired : run_status::kBootstrapRequired, pushed);
      put_code(r, http);
      r.error_code = error_code;
      // Hands out this run's token, the same type sync_reset_drain takes as its expected scope.
      r.reset_operation = token;
      r.message = parsed.message;
      r.acked_applied = counts.applied;
      r.acked_duplicate = counts.duplicate;
      r.acked_rejected = counts.rejected + rejections;
      return r;
    }

    auto r = answered(run_status::kError, pushed);
    put_code(r, http);
    r.error_code = error_code;
    r.message = classify_sync_update_required(parsed.error, parsed.message);
    // Used only when the answer held no text at all; status 500 gives "Sync request failed (500)."
    if (!r.message) r.message = fmt::format("Sync request failed ({}).", http);
    r.retry_after_ms = kDefaultRetryAfterMs;
    return r;
  }
}

Result<SyncRunResult> sync_run_once(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                    const std::optional<std::string>& workspace_id,
                                    const std::optional<std::string>& backend_url,
                                    const std::optional<bool>& manual_retry,
                                    const std::optional<NativeWorkspaceOperationToken>& expected) {
  return run_sync_cycle(runtime, state, workspace_id, backend_url, manual_retry.value_or(false), expected);
}

Result<Unit> sync_reset_drain(state::AppRuntimeState& runtime, db::DatabaseState& state,
                              const std::string& workspace_id, const std::optional<std::string>& backend_url,
                              const NativeWorkspaceOperationToken& expected) {
  std::optional<LifecycleGuard> life;
  TRY_VOID(lock_lifecycle(state, life));
  auto opened = TRY(db::open_active_database_for_sync(*state.active_path, *state.maintenance));
  auto& conn = opened.connection;
  TRY_VOID(ensure_sync_scope_unchanged(state, conn, **life, workspace_id, expected));
  // run_sync_cycle takes this lock itself, so it has to be free before the loop starts. Scope
  // changes from here on are caught by passing the expected token into each run.
  life.reset();

  constexpr int kMaxAttempts = 1000;
  for (int attempts = 0; attempts < kMaxAttempts;) {
    // A sample of up to 25 unsent rows, taken before the run so that progress can be measured
    // against it afterwards.
    const auto probe = TRY(read_outbox_batch(conn, workspace_id, 25));
    if (probe.empty()) return Unit{};
    if (runtime.exit_requested.load()) return fail("Reset recovery stopped while closing the app.");
    const auto result = TRY(run_sync_cycle(runtime, state, workspace_id, backend_url, false, expected));
    // A run that still needs a bootstrap or a reset may have settled rows through its acks, so
    // both count as usable. Other statuses, such as offline or rate limited, end the drain.
    if (result.status != run_status::kOk && result.status != run_status::kBootstrapRequired &&
        result.status != run_status::kResetRequired) {
      return fail(result.message.value_or("Reset drain stopped: " + result.status));
    }
    ++attempts;
    // One sampled row that is no longer pending or sent is enough. If all 25 are still waiting,
    // another run would likely repeat the same exchange, so the drain stops.
    bool progressed = false;
    for (const auto& row : probe) {
      auto still = [&]() -> db::DbResult<bool> {
        auto stmt = TRY(conn.prepare_cached(
            "SELECT 1 FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2 AND status IN ('pending', 'sent')"));
        TRY_VOID(stmt->bind_all(workspace_id, row.mutation_id));
        return stmt->step();
      }();
      if (!still) return fail("DB reset progress read failed: " + still.error().message);
      if (!*still) progressed = true;
    }
    if (!progressed) return fail("Reset drain made no progress. Retry recovery after resolving the sync error.");
  }
  // Reached after the last allowed attempt, which may itself have emptied the outbox, so the count
  // decides between success and failure.
  const auto partition = TRY(count_outbox_status_partitions(conn, workspace_id));
  if (partition.pending + partition.sent > 0) {
    return fail("Reset drain attempt limit reached. Retry recovery to continue.");
  }
  return Unit{};
}

}  // namespace tovemar::sync
