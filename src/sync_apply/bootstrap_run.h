// The paged bootstrap of one server workspace: checks and the in-progress
// marker under the sync and lifecycle locks, pages fetched from GET
// "/sync/bootstrap" under the sync lock alone, then the collected snapshot
// applied in one transaction. Expected refusals are results; failures of
// storage, locks, scope checks and unreadable pages are error strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "net/http_client.h"
#include "state/scope_tokens.h"
#include "sync_apply/bootstrap_page.h"
#include "util/result.h"

namespace tovemar::sync_apply {

inline constexpr std::int64_t kBootstrapDefaultPageSize = 500;
inline constexpr std::int64_t kBootstrapMaxPageSize = 2000;
// The backend is trusted to end its pages; a token seen twice or more pages
// than this would otherwise keep the command thread fetching forever.
inline constexpr std::int64_t kBootstrapMaxPages = 10'000;
inline constexpr std::string_view kBootstrapParseFailed = "Sync bootstrap parse failed: ";
inline constexpr std::string_view kBootstrapTokenRepeated = "Sync bootstrap page token repeated.";
inline constexpr std::string_view kBootstrapPageLimit = "Sync bootstrap page limit reached.";
inline constexpr std::string_view kBootstrapSessionChanged = "Session changed during sync bootstrap.";

struct BootstrapRunInput {
  std::optional<std::string> workspace_id;
  std::optional<std::string> backend_url;
  std::optional<std::int64_t> limit;
  bool force = false;
  std::optional<state::NativeWorkspaceOperationToken> expected_operation;
  // Set for the bootstrap that completes a rejoin.
  std::optional<state::WorkspaceRejoinGrant> grant;
};

Result<SyncBootstrapResult> run_sync_bootstrap(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const BootstrapRunInput& input);

// The commands.
Result<SyncBootstrapResult> sync_bootstrap_run(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const std::optional<std::string>& workspace_id,
                                               const std::optional<std::string>& backend_url,
                                               const std::optional<std::int64_t>& limit, bool force,
                                               const std::optional<state::NativeWorkspaceOperationToken>&
                                                   expected_operation);
Result<SyncBootstrapResult> workspace_access_rejoin_bootstrap_run(state::AppRuntimeState& runtime,
                                                                  db::DatabaseState& state,
                                                                  const state::WorkspaceRejoinGrant& grant,
                                                                  const std::optional<std::string>& backend_url,
                                                                  const std::optional<std::int64_t>& limit);

// One page exchange and its outcome.
struct BootstrapPageOutcome {
  enum class Kind : std::uint8_t { TransportFailure, Unauthorized, Page, Unreadable, FailedStatus };
  Kind kind = Kind::TransportFailure;
  std::string message;  // transport failure, unreadable page, failed status
  std::uint16_t status = 0;
  std::optional<SyncBootstrapResponseV1> page;
  std::string cursor;
  std::optional<std::string> next_page_token;
};
BootstrapPageOutcome fetch_bootstrap_page(std::string_view base_url, std::string_view access_token,
                                          std::string_view workspace_id, std::int64_t page_size,
                                          const std::optional<std::string>& page_token,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(15'000));
// The answer of one exchange classified (also used by tests).
BootstrapPageOutcome classify_bootstrap_answer(const net::HttpResponse& answer);

// 500 without a limit; otherwise held to 1..2000.
std::int64_t bootstrap_page_size(const std::optional<std::int64_t>& limit);

}  // namespace tovemar::sync_apply
