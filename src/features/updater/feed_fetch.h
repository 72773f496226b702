// Fetching an update feed document by URL for the interface: the text back
// unparsed, or a failure whose kind tells its class.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "json/traits.h"
#include "session/backend_client.h"
#include "util/result.h"

namespace tovemar::net {
struct HttpError;
}

namespace tovemar::updater {

struct FetchUpdateFeedInput {
  std::string url;
};
TOVEMAR_RECORD(FetchUpdateFeedInput, field("url", &FetchUpdateFeedInput::url))
TOVEMAR_RECORD_DECLARE(FetchUpdateFeedInput)

struct UpdateFeedResult {
  std::string json_text;
};
TOVEMAR_RECORD(UpdateFeedResult, field("jsonText", &UpdateFeedResult::json_text))
TOVEMAR_RECORD_DECLARE(UpdateFeedResult)

namespace feed_kinds {
inline constexpr std::string_view kParseError = "ParseError";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kDns = "Dns";
inline constexpr std::string_view kTls = "Tls";
inline constexpr std::string_view kHttpStatus = "HttpStatus";
}  // namespace feed_kinds

inline constexpr std::string_view kFeedUserAgent = "Tovemar-Desktop-Updater/0.1";

// A feed is a few hundred bytes of JSON; no real one comes near this. A
// longer body is refused as an unreadable feed once this much has arrived,
// so an endless or huge answer never grows the process.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;

// The class of a request that failed before its answer's head: libcurl's
// result code first, then the words of the error's chain.
session::UpdateFeedError classify_feed_send_error(const net::HttpError& error);

// GET of the trimmed URL (10 s to the head, 10 s for the body, at most 10
// redirects, http and https only).
tovemar::Expected<UpdateFeedResult, session::UpdateFeedError> fetch_update_feed(const FetchUpdateFeedInput& input);

}  // namespace tovemar::updater
