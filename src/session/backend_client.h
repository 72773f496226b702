// The backend request layer: how a request to the maker's backend is built
// (URL joining, the fixed headers, the time-out chosen from the path, the
// redirect rule of the mail paths), sent, and answered (status, decoded body,
// retry-after), and how a failure to send reads to the interface. Also the
// request records of the two pass-through commands and the exchange they run
// once their authority has been checked.
//
// Requests block their thread; any HTTP status is an answer, only failures to
// send or to read are errors. Nothing is kept between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "json/value.h"
#include "net/http_client.h"
#include "platform/runtime.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::session {

// ---------------------------------------------------------------------------
// Records

// The rejection of both request operations (and of the updater's feed fetch,
// with kinds of its own): {"kind", "message"}.
struct UpdateFeedError {
  std::string kind;
  std::string message;
  friend bool operator==(const UpdateFeedError&, const UpdateFeedError&) = default;
};
TOVEMAR_RECORD(UpdateFeedError, field("kind", &UpdateFeedError::kind), field("message", &UpdateFeedError::message))
TOVEMAR_RECORD_DECLARE(UpdateFeedError)
// The pass-through commands call it by this name.
using BackendHttpError = UpdateFeedError;

inline constexpr std::string_view kRequestFailed = "RequestFailed";
inline constexpr std::string_view kNetworkBlocked = "NetworkBlocked";

struct BackendHttpResponse {
  std::uint16_t status = 0;
  json::Value body;
  std::optional<std::int64_t> retry_after_ms;  // written as null when absent
};
TOVEMAR_RECORD(BackendHttpResponse, field("status", &BackendHttpResponse::status),
               field("body", &BackendHttpResponse::body),
               field("retryAfterMs", &BackendHttpResponse::retry_after_ms))
TOVEMAR_RECORD_DECLARE(BackendHttpResponse)

struct BackendBinaryResponse {
  std::uint16_t status = 0;
  json::Value body;
  std::vector<std::uint8_t> bytes;  // a JSON array of 0..255
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
};
TOVEMAR_RECORD(BackendBinaryResponse, field("status", &BackendBinaryResponse::status),
               field("body", &BackendBinaryResponse::body), field("bytes", &BackendBinaryResponse::bytes),
               field("contentType", &BackendBinaryResponse::content_type),
               field("contentDisposition", &BackendBinaryResponse::content_disposition))
TOVEMAR_RECORD_DECLARE(BackendBinaryResponse)

// The authority a pass-through request is held to.
struct BackendHttpAuthority {
  std::uint64_t generation = 0;
  std::optional<state::NativeWorkspaceScopeToken> scope;
  std::optional<std::uint64_t> mail_epoch;
  friend bool operator==(const BackendHttpAuthority&, const BackendHttpAuthority&) = default;
};
TOVEMAR_RECORD(BackendHttpAuthority, field("generation", &BackendHttpAuthority::generation),
               field("scope", &BackendHttpAuthority::scope), field("mailEpoch", &BackendHttpAuthority::mail_epoch))
TOVEMAR_RECORD_DECLARE(BackendHttpAuthority)

inline bool not_preserved() { return false; }

// The argument `input` of backend_http_request and backend_http_binary_request.
struct BackendHttpRequestInput {
  std::string base_url;
  std::string path;
  std::string method;
  std::optional<json::Value> body;  // null means none
  std::optional<std::string> accept;
  std::optional<std::string> access_token;
  std::optional<BackendHttpAuthority> initiating_authority;
  bool preserve_completed_response = false;
};
TOVEMAR_RECORD(BackendHttpRequestInput, field("baseUrl", &BackendHttpRequestInput::base_url),
               field("path", &BackendHttpRequestInput::path), field("method", &BackendHttpRequestInput::method),
               field("body", &BackendHttpRequestInput::body), field("accept", &BackendHttpRequestInput::accept),
               field("accessToken", &BackendHttpRequestInput::access_token),
               field("initiatingAuthority", &BackendHttpRequestInput::initiating_authority),
               field("preserveCompletedResponse", &BackendHttpRequestInput::preserve_completed_response)
                   .or_else(not_preserved))
TOVEMAR_RECORD_DECLARE(BackendHttpRequestInput)

// ---------------------------------------------------------------------------
// Building blocks

// The request both operations take, as the caller gave it. Sending trims the
// base URL (blank: "Backend URL is required.") and drops its trailing "/",
// puts "/" before a path without one (the path is otherwise used as given),
// trims the method (an HTTP token, case kept) and the token (blank: none).
struct BackendRequest {
  std::string base_url;
  std::string path;
  std::string method;
  std::optional<json::Value> body;
  std::optional<std::string> accept;  // binary request only
  std::optional<std::string> access_token;
};
BackendRequest backend_request_from_input(const BackendHttpRequestInput& input);

enum class BackendTimeoutClass : std::uint8_t { Standard, Ai, Mail };

// The durations of the three classes; tests shorten them.
struct BackendTimeouts {
  std::chrono::milliseconds standard{15'000};
  std::chrono::milliseconds ai{60'000};
  std::chrono::milliseconds mail{90'000};
};

struct BackendClientOptions {
  BackendTimeouts timeouts;
  // Wall clock in milliseconds since the epoch, for HTTP-date retry-after.
  std::function<std::int64_t()> now_millis;
  // Tests with their own certificate authority; never set by the application.
  std::optional<std::filesystem::path> ca_file;
  // Tests giving a name that is not loopback to a loopback listener
  // ("host:port:address"); never set by the application.
  std::vector<std::string> resolve_for_tests;
};

std::string join_backend_url(std::string_view base_url, std::string_view path);

// TOVEMAR_BACKEND_URL when set and not blank, else the build's default; both
// trimmed and without trailing "/".
std::string default_backend_base_url();

BackendTimeoutClass backend_timeout_class(std::string_view path);
// 90, 60 or 15 seconds.
int backend_timeout_for_path(std::string_view path);

// Milliseconds from a "retry-after" value: whole seconds or an HTTP date
// (0 once it has passed); none for anything else.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_millis);

// Blank: {}; JSON: the value; anything else: {"message": the whole text}.
json::Value decode_backend_body(std::string_view text);

// The client error and its causes joined by " | ".
std::string format_error_chain(const net::HttpError& error);
bool is_connection_reset_error(const net::HttpError& error);
// "Connection was reset by network policy" for a reset, otherwise
// "<context>: <the client error's display text>".
std::string format_request_error(std::string_view context, const net::HttpError& error);
// The rejection of a request that was not sent or not answered.
UpdateFeedError classify_backend_send_error(const net::HttpError& error);

// ---------------------------------------------------------------------------
// The exchanges

tovemar::Expected<BackendHttpResponse, UpdateFeedError> send_backend_request(BackendRequest request,
                                                                         const BackendClientOptions& options = {});
tovemar::Expected<BackendBinaryResponse, UpdateFeedError> send_backend_binary_request(
    BackendRequest request, const BackendClientOptions& options = {});

// ---------------------------------------------------------------------------
// The pass-through commands. backend_http_request checks its authority
// before and after the exchange; the exchange itself is this one.
tovemar::Expected<BackendHttpResponse, UpdateFeedError> backend_http_exchange(const BackendHttpRequestInput& input,
                                                                          const BackendClientOptions& options = {});
// The binary command: no authority, `initiatingAuthority` and
// `preserveCompletedResponse` are ignored.
tovemar::Expected<BackendBinaryResponse, UpdateFeedError> backend_http_binary_request(
    const BackendHttpRequestInput& input, const BackendClientOptions& options = {});

// Rejections of a blocking job that did not complete.
inline constexpr std::string_view kBackendHttpWorkerFailed = "Backend HTTP worker failed.";
UpdateFeedError backend_http_worker_failed();
UpdateFeedError backend_binary_worker_failed(const platform::JoinError& error);

// The asynchronous body of the binary command: the exchange as work for the
// blocking pool; nothing waits for it on the runtime's worker threads.
platform::BlockingJob<tovemar::Expected<BackendBinaryResponse, UpdateFeedError>> backend_http_binary_request_task(
    BackendHttpRequestInput input, const BackendClientOptions& options = {});

// Rules of the JSON command that do not need session state.
// A token that is not blank, or the refresh path, needs a complete
// `initiatingAuthority`.
bool uses_explicit_credentials(const BackendHttpRequestInput& input);
// The mail epoch is checked only for mail and calendar paths.
bool mail_epoch_applies(std::string_view path);
// GET of exactly "/communications/mail/status".
bool is_mail_status_request(std::string_view method, std::string_view path);
// A completed account deletion that is delivered even when the session ended.
bool is_preserved_account_deletion(const BackendHttpRequestInput& input, const BackendHttpResponse& response);
// Trimmed, trailing "/" removed.
std::string normalize_backend_base_url(std::string_view url);
bool same_backend_base_url(std::string_view a, std::string_view b);

}  // namespace tovemar::session
