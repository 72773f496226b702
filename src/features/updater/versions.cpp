/*
 * Orders release versions and makes failure texts fit to store or show. Redaction splits the text
 * at white space, sets the punctuation around each token apart, replaces paths and address
 * queries, then joins the pieces with single spaces and caps the length.
 */
#include "features/updater/versions.h"

#include <vector>

#include "config/app_config.h"
#include "util/text.h"

namespace tovemar::updater {

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto left = config::parse_semver(text::trim(a));
  const auto right = config::parse_semver(text::trim(b));
  if (!left || !right) return std::nullopt;
  return config::compare_semver(*left, *right);
}

// A version that does not parse gives no order and so never counts as newer.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto order = compare_versions(candidate, current);
  return order && *order > 0;
}

namespace {

// In characters, not bytes, with the closing ellipsis included.
constexpr std::size_t kDetailLimit = 300;

// Views into the caller's text; joined in order, the three parts give back the raw token.
struct Token {
  std::string_view lead;
  std::string_view core;
  std::string_view trail;
};

bool is_lead_char(char c) { return c == '"' || c == '\'' || c == '(' || c == '<' || c == '[' || c == '{'; }
bool is_trail_char(char c) {
  return c == '"' || c == '\'' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';' || c == '>' || c == ']' ||
         c == '}';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes that are not valid UTF-8 count as part of a token, so they never split one.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto d = text::decode_utf8(text, at);
    const bool white = d.valid && text::is_white_space(d.cp);
    if (white && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
    at += d.len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Lead is taken first, so a lone quote mark ends up there and leaves core and trail empty.
Token split_token(std::string_view token) {
  std::size_t lead = 0;
  while (lead < token.size() && is_lead_char(token[lead])) ++lead;
  std::string_view rest = token.substr(lead);
  std::size_t trail = rest.size();
  while (trail > 0 && is_trail_char(rest[trail - 1])) --trail;
  return Token{token.substr(0, lead), rest.substr(0, trail), rest.substr(trail)};
}

bool is_web_address(std::string_view core) {
  const std::string lower = ascii_lower(core);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The user folder names match anywhere in the token, so log=/home/x counts as a path too.
bool starts_path(std::string_view core) {
  const std::string lower = ascii_lower(core);
  if (lower.starts_with("file://")) return true;
  if (core.starts_with("\\\\")) return true;
  if (lower.find("\\users\\") != std::string::npos || lower.find("/users/") != std::string::npos ||
      lower.find("/home/") != std::string::npos) {
    return true;
  }
  return core.size() >= 3 && is_ascii_letter(core[0]) && core[1] == ':' && (core[2] == '/' || core[2] == '\\');
}

// Cuts at whichever mark comes first: a?k=1#top becomes a?<query-redacted>, and the fragment goes
// with the query.
std::string redact_web_address(std::string_view core) {
  const auto cut = core.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(core);
  std::string out(core.substr(0, cut));
  out += core[cut] == '?' ? "?<query-redacted>" : "#<fragment-redacted>";
  return out;
}

}  // namespace

std::string redact_update_detail(std::string_view text) {
  std::vector<Token> tokens;
  for (const auto raw : split_white_space(text)) tokens.push_back(split_token(raw));

  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const Token& t = tokens[i];
    // Tested before paths, so an address containing /home/ keeps its path and loses only query or
    // fragment.
    if (is_web_address(t.core)) {
      out.push_back(std::string(t.lead) + redact_web_address(t.core) + std::string(t.trail));
      ++i;
    } else if (starts_path(t.core)) {
      std::size_t k = i;
      // A path may contain spaces, so it runs on to the last later token with a slash, swallowing
      // those between. C:\Program Files\app.log: denied becomes <path-redacted>: denied. Opening
      // punctuation, a web address or an empty core stops the search.
      for (std::size_t j = i + 1; j < tokens.size(); ++j) {
        const Token& next = tokens[j];
        if (next.core.empty() || !next.lead.empty() || is_web_address(next.core)) break;
        if (next.core.find_first_of("/\\") != std::string_view::npos) k = j;
      }
      out.push_back(std::string(t.lead) + "<path-redacted>" + std::string(tokens[k].trail));
      i = k + 1;
    } else {
      out.push_back(std::string(t.lead) + std::string(t.core) + std::string(t.trail));
      ++i;
    }
  }

  std::string joined;
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (n > 0) joined += ' ';
    joined += out[n];
  }
  if (text::count_chars(joined) <= kDetailLimit) return joined;
  // With 301 characters, 299 are kept and the ellipsis makes 300. Stepping by decoded length keeps
  // the cut from splitting a character.
  std::size_t at = 0;
  for (std::size_t n = 0; n < kDetailLimit - 1; ++n) at += text::decode_utf8(joined, at).len;
  joined.resize(at);
  joined += "\u2026";
  return joined;
}

}  // namespace tovemar::updater
