// Pending sends: the interface registers each send it hands to the mailbox
// provider, records the provider's outcome on it and acknowledges the
// outcome it saw. The list of one mailbox, user and backend is kept as one
// settings row, so it survives closed windows and restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kMailPendingStorageFailed = "mail_pending_storage_failed";
inline constexpr std::string_view kMailPendingCapacity = "mail_pending_capacity";
inline constexpr std::string_view kMailPendingResultChanged = "mail_pending_result_changed";
inline constexpr std::size_t kPendingSendCapacity = 20;
inline constexpr std::int64_t kPendingCreatedAtWindowMs = 60'000;

// "communications.pendingSend.v1:" + local account id + ":" + the SHA-256
// of the compact JSON text ["owner","origin"].
Result<std::string> pending_send_settings_key(std::string_view account_id, std::string_view owner_id,
                                              std::string_view backend_origin);

// The address trimmed and stripped of every trailing "/".
std::string normalize_backend_origin(std::string_view base_url);

// The five pending kinds ("pendingPut", "pendingList", "pendingRemove",
// "pendingResult", "pendingAcknowledge") on the caller's connection; the
// caller holds the lifecycle lock and the auth commit guard. Answers the
// list as a JSON array. `now_ms` is the clock of the created-at window.
Result<json::Value> apply_pending_send_operation(db::DatabaseState& state, db::Connection& conn,
                                                 const json::Value& operation, bool skip_created_at_window);

// The clock of the pending sends and the draft operations, in milliseconds
// since the Unix epoch; tests pin it (an empty one puts the wall clock back).
std::int64_t mail_clock_now();
void set_mail_clock_for_testing(std::function<std::int64_t()> clock);

}  // namespace tovemar::communications
