// What one sync run reports: a status word, the HTTP facts of the answer,
// the counts, the cursor, the push budget the outcome leaves and when to try
// again. Every outcome that is not a broken invariant is one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/traits.h"
#include "state/scope_tokens.h"

namespace tovemar::sync {

namespace run_status {
// Defines the status words of a sync run and the record that carries one of them together with the
// run's details. The status is held as plain text, so the spelling of these constants is what code
// and JSON readers compare. The field table at the end binds each member of the record to its JSON
// name.
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kNeedsLogin = "needs_login";
inline constexpr std::string_view kBootstrapRequired = "bootstrap_required";
// Unlike its neighbours this word is in camel case. The text itself is the value, so respelling it
// would break comparisons with the old form.
inline constexpr std::string_view kStaleScope = "staleScope";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kNeedsRefresh = "needs_refresh";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kResetRequired = "reset_required";
}  // namespace run_status

// Optional members tell "not known" apart from a real zero, false or empty text. The status and
// the workspace id are plain strings and start out empty, so whoever builds a result has to fill
// them in.
struct SyncRunResult {
  std::string status;
  std::optional<state::NativeWorkspaceOperationToken> reset_operation;  // left out when none
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> error_code;
  std::optional<std::string> retryable_reason;
  std::optional<std::int64_t> push_batch_limit;
  std::optional<bool> budget_blocked;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> server_time;
  std::string workspace_id;
  // The counts are plain integers starting at 0, so a run that ends before any exchange reports
  // zeros without setting them.
  std::int64_t pushed = 0;
  std::int64_t acked_applied = 0;
  std::int64_t acked_duplicate = 0;
  std::int64_t acked_rejected = 0;
  std::int64_t pulled_changes = 0;
  std::optional<std::string> new_cursor;
  std::optional<bool> has_more;
  std::optional<std::string> message;
  std::optional<std::int64_t> retry_after_ms;
  std::optional<std::string> used_access_token_fingerprint;
};
// Members and JSON names are paired by hand here, so a new member needs its own entry to be part
// of the record. Only resetOperation is marked omit_empty.
TOVEMAR_RECORD(SyncRunResult, field("status", &SyncRunResult::status),
               field("resetOperation", &SyncRunResult::reset_operation).omit_empty(),
               field("statusCode", &SyncRunResult::status_code), field("errorCode", &SyncRunResult::error_code),
               field("retryableReason", &SyncRunResult::retryable_reason),
               field("pushBatchLimit", &SyncRunResult::push_batch_limit),
               field("budgetBlocked", &SyncRunResult::budget_blocked),
               field("httpStatus", &SyncRunResult::http_status), field("serverTime", &SyncRunResult::server_time),
               field("workspaceId", &SyncRunResult::workspace_id), field("pushed", &SyncRunResult::pushed),
               field("ackedApplied", &SyncRunResult::acked_applied),
               field("ackedDuplicate", &SyncRunResult::acked_duplicate),
               field("ackedRejected", &SyncRunResult::acked_rejected),
               field("pulledChanges", &SyncRunResult::pulled_changes),
               field("newCursor", &SyncRunResult::new_cursor), field("hasMore", &SyncRunResult::has_more),
               field("message", &SyncRunResult::message), field("retryAfterMs", &SyncRunResult::retry_after_ms),
               field("usedAccessTokenFingerprint", &SyncRunResult::used_access_token_fingerprint))
TOVEMAR_RECORD_DECLARE(SyncRunResult)

}  // namespace tovemar::sync
