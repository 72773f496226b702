/*
 * Fetches a feed document for the interface and turns each failure into a kind with a message.
 * fetch_update_feed checks the URL, sends the request and returns the body as text without parsing
 * it. Failures before the answer's head go to classify_feed_send_error, which sorts them by curl
 * code and by words in the error chain; the other failures get their kind on the spot.
 */
#include "features/updater/feed_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "net/http_client.h"
#include "util/text.h"

namespace tovemar::updater {

TOVEMAR_RECORD_DEFINE(FetchUpdateFeedInput)
TOVEMAR_RECORD_DEFINE(UpdateFeedResult)

namespace {

using session::UpdateFeedError;
using namespace std::chrono_literals;

// Both word lists must stay in lower case, because they are searched for in a lowered copy of the
// chain.
constexpr std::array<std::string_view, 4> kDnsWords = {"dns", "no such host", "name or service not known",
                                                       "failed to lookup address information"};
constexpr std::array<std::string_view, 4> kTlsWords = {"tls", "certificate", "handshake", "ssl"};
constexpr std::array<int, 2> kDnsCodes = {CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY};
constexpr std::array<int, 10> kTlsCodes = {CURLE_SSL_CONNECT_ERROR,    CURLE_PEER_FAILED_VERIFICATION,
                                           CURLE_SSL_CERTPROBLEM,      CURLE_SSL_CIPHER,
                                           CURLE_SSL_CACERT_BADFILE,   CURLE_SSL_ISSUER_ERROR,
                                           CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS,
                                           CURLE_SSL_CRL_BADFILE,      CURLE_USE_SSL_FAILED};

bool mentions(std::string_view lower, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != lower.npos; });
}

bool one_of(int code, std::span<const int> codes) { return std::find(codes.begin(), codes.end(), code) != codes.end(); }

UpdateFeedError feed_error(std::string_view kind, std::string message) { return {std::string(kind), std::move(message)}; }

}  // namespace

UpdateFeedError classify_feed_send_error(const net::HttpError& error) {
  if (session::is_connection_reset_error(error)) {
    return feed_error(session::kNetworkBlocked, "Connection was reset by network policy");
  }
  const std::string chain = session::format_error_chain(error);
  const std::string lower = text::ascii_lower(chain);
  // Tested before DNS and TLS so that a lookup or handshake that ran out of time counts as a
  // timeout. A chain saying "Resolving timed out" with CURLE_OPERATION_TIMEDOUT gives Timeout, not
  // Dns.
  if (error.timed_out || error.curl_code == CURLE_OPERATION_TIMEDOUT || lower.find("timed out") != lower.npos) {
    return feed_error(feed_kinds::kTimeout, "Update feed request timed out: " + chain);
  }
  if (one_of(error.curl_code, kDnsCodes) || mentions(lower, kDnsWords)) {
    return feed_error(feed_kinds::kDns, "DNS resolution failed: " + chain);
  }
  if (one_of(error.curl_code, kTlsCodes) || mentions(lower, kTlsWords)) {
    return feed_error(feed_kinds::kTls, "TLS handshake failed: " + chain);
  }
  return feed_error(session::kRequestFailed, "Update feed request failed: " + chain);
}

tovemar::Expected<UpdateFeedResult, UpdateFeedError> fetch_update_feed(const FetchUpdateFeedInput& input) {
  const auto url = text::normalize_optional_text(input.url);
  if (!url) return std::unexpected(feed_error(feed_kinds::kParseError, "Update feed URL is required."));
  // The parsed parts are not used further; the request goes out with the trimmed text itself.
  if (auto parsed = net::parse_url_checked(*url); !parsed) {
    return std::unexpected(feed_error(feed_kinds::kParseError, "Invalid update feed URL: " + parsed.error()));
  }
  // The 20 s total is the sum of the 10 s allowed for the head and the 10 s for the body.
  net::HttpRequest request{.url = *url,
                           .headers = {{"User-Agent", std::string(kFeedUserAgent)}, {"Accept", "application/json"}},
                           .timeout = 20s,
                           .max_redirects = 10,
                           .head_timeout = 10s,
                           .body_timeout = 10s,
                           .max_body_bytes = kMaxFeedBytes};
  auto response = net::send(request);
  if (!response) {
    const auto& e = response.error();
    if (e.stage == net::HttpError::Stage::Client) {
      return std::unexpected(feed_error(session::kRequestFailed, "HTTP client build failed: " + e.text()));
    }
    // The head had arrived by then, so a failure at this stage is reported as an unreadable feed,
    // whatever interrupted the body, and skips the classifier.
    if (e.stage == net::HttpError::Stage::Body) {
      return std::unexpected(
          feed_error(feed_kinds::kParseError, "Failed reading update feed payload: " + session::format_error_chain(e)));
    }
    return std::unexpected(classify_feed_send_error(e));
  }
  // A 204 passes this test, unlike in check_for_update where it means no offer, and its empty body
  // then ends as a ParseError below.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        feed_error(feed_kinds::kHttpStatus, "Update feed request failed with status " + std::to_string(response->status)));
  }
  // Converted before the blank test because the text is handed on in a JSON field, which has to be
  // valid UTF-8.
  std::string body = text::lossy_utf8(response->body);
  if (text::is_blank(body)) return std::unexpected(feed_error(feed_kinds::kParseError, "Update feed response was empty."));
  return UpdateFeedResult{std::move(body)};
}

}  // namespace tovemar::updater
