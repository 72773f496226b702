/*
 * Gives Google API callers a client, base addresses and error keys. Building a client copies the
 * current time-out into it, and send applies that to each request before passing it to net::send.
 * The test override is the one piece of shared state, kept atomic so that threads may read it
 * during a change.
 */
#include "features/communications/google_http.h"

#include <atomic>
#include <cstdlib>

#include "features/communications/provider_accounts.h"
#include "db/settings.h"
#include "util/text.h"

namespace tovemar::communications {

namespace {

// Milliseconds; 0 is the production bound.
std::atomic<std::int64_t> g_timeout_override{0};

std::string base_from_env(const char* name, std::string_view fallback) {
  if (const char* configured = std::getenv(name)) {
    // A value of only spaces or slashes ends up empty and counts as unset.
    std::string url = text::trimmed(configured);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) return url;
  }
  return std::string(fallback);
}

}  // namespace

tovemar::Expected<net::HttpResponse, net::HttpError> GoogleHttpClient::send(net::HttpRequest request) const {
  // Overrides whatever time-out and CA file the caller put in its copy of the request.
  request.timeout = timeout_;
  request.ca_file.reset();
  return net::send(request);
}

Result<GoogleHttpClient> build_google_http_client() {
  // Read once here, so a later change does not reach clients already built.
  const std::int64_t override_ms = g_timeout_override.load();
  return GoogleHttpClient(override_ms > 0 ? std::chrono::milliseconds(override_ms) : kGoogleRequestTimeout);
}

void set_google_http_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_timeout_override.store(timeout ? timeout->count() : 0);
}

bool is_offline_error(const net::HttpError& error) { return error.timed_out || error.connect_failed; }

std::string offline_aware_error_key(const net::HttpError& error, std::string_view offline_key,
                                    std::string_view failed_key) {
  return std::string(is_offline_error(error) ? offline_key : failed_key);
}

std::string gmail_api_base_url() { return base_from_env("TOVEMAR_GMAIL_API_URL", kDefaultGmailApiUrl); }

std::string google_calendar_api_base_url() {
  return base_from_env("TOVEMAR_GOOGLE_CALENDAR_API_URL", kDefaultGoogleCalendarApiUrl);
}

std::string ui_locale_or_default(db::Connection& conn) {
  auto locale = db::read_ui_locale_setting(conn);
  if (!locale || !*locale) return "en";
  return **locale;
}

}  // namespace tovemar::communications
