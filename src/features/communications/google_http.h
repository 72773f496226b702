// What every Gmail, Calendar and lease call shares: the blocking HTTP client
// with its 20-second bound (a new one per call, never pooled), the choice
// between an "offline" and a "failed" message key for a request that got no
// answer, the Google API hosts, and the interface locale of texts built
// natively.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "net/http_client.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::chrono::milliseconds kGoogleRequestTimeout{20000};
inline constexpr std::string_view kDefaultGmailApiUrl = "https://gmail.googleapis.com";
inline constexpr std::string_view kDefaultGoogleCalendarApiUrl = "https://www.googleapis.com";

// One exchange at a time over net::send: TLS verified against the system
// store, credentials only over https or to a loopback host.
class GoogleHttpClient {
 public:
  explicit GoogleHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The request goes with this client's time-out.
  tovemar::Expected<net::HttpResponse, net::HttpError> send(net::HttpRequest request) const;

 private:
  std::chrono::milliseconds timeout_;
};

// A client that cannot be built: "communications.account.providerUnavailable".
Result<GoogleHttpClient> build_google_http_client();

// Tests lower the bound (none puts the 20 seconds back).
void set_google_http_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

// Connection failures and time-outs: the request never got to the peer or
// was not answered in time.
bool is_offline_error(const net::HttpError& error);
// The offline key for such a failure, the failed key for any other.
std::string offline_aware_error_key(const net::HttpError& error, std::string_view offline_key,
                                    std::string_view failed_key);

// The Gmail and Calendar API hosts (callers append "/gmail/v1/..." and
// "/calendar/v3/..."): TOVEMAR_GMAIL_API_URL and
// TOVEMAR_GOOGLE_CALENDAR_API_URL when set (trailing "/" removed), else the
// published Google hosts.
std::string gmail_api_base_url();
std::string google_calendar_api_base_url();

// "en" or "sv" from the stored interface locale; "en" when it is missing or
// cannot be read.
std::string ui_locale_or_default(db::Connection& conn);

}  // namespace tovemar::communications
