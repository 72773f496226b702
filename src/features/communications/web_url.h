// The part of URL parsing that links found in e-mails need: absolute http
// and https addresses parsed and written back the way browsers do, so that
// a link shown to the user and the address it opens are the same text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovemar::communications {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;  // ASCII: a lower-case domain, dotted IPv4, or [IPv6]
  std::optional<int> port;  // none for the scheme's default port
  std::string path;  // starts with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize() const;
};

// Parses an absolute http or https URL (the scheme in any case). Anything
// else, and every input the browser rules refuse (no host, a bad port, a
// forbidden host character, a host that does not convert to ASCII), is none.
std::optional<WebUrl> parse_web_url(std::string_view input);

}  // namespace tovemar::communications
