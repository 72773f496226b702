// The wire side of a sync run: the one POST "/sync" exchange and the readers
// that turn an answer into the facts the cycle decides on. No database work
// and no locks here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "sync/sync_records.h"
#include "util/result.h"

namespace tovemar::sync {

inline constexpr std::string_view kSyncRequestContext = "Sync request failed";
inline constexpr std::string_view kUpdateRequiredKey = "sync.updateRequiredDescription";
inline constexpr std::int64_t kDefaultRetryAfterMs = 2000;

// The request of one run, exactly: Content-Type, X-Sync-Version "3",
// X-Sync-Push-Before-Reset "1" and the bearer token, no other header, no
// redirect followed (the bearer never travels on), 15 seconds for the whole
// exchange. A bearer is refused before sending unless the URL is https or
// plain http to a loopback host. Any HTTP status is an answer.
tovemar::Expected<net::HttpResponse, std::string> post_sync_request(
    std::string_view base_url, std::string_view access_token, std::string body,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(15'000));

struct SyncErrorBody {
  std::string error;  // empty when absent
  std::optional<std::string> message;
};

SyncErrorBody parse_sync_error_body(std::string_view body);
// The wire position of the failed mutation: `failedIndex`, else the first
// issue whose path is push.mutations.<n>.
std::optional<std::int64_t> read_sync_error_details(std::string_view body);
// `retryAfterMs` of the body when above 0.
std::optional<std::int64_t> parse_retry_after_ms(std::string_view body);
// Whole seconds of a "retry-after" header, held to 2000..120000 ms.
std::optional<std::int64_t> parse_retry_after_header(const std::vector<net::HttpHeader>& headers);
std::optional<std::string> classify_retryable_sync_error(std::uint16_t status, std::string_view error,
                                                         const std::optional<std::string>& message);
bool is_invalid_push_batch_error(std::uint16_t status, std::string_view error);
std::optional<std::string> classify_sync_update_required(std::string_view error,
                                                         const std::optional<std::string>& message);
// "Sync reset response parse failed: <reader text>".
Result<SyncResetResponseV1> parse_sync_reset_response(std::string_view body);

}  // namespace tovemar::sync
