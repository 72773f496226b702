// Absolute http and https URLs by the browser rules: the special-scheme
// paths of the URL parser, the host parser (domains through IDNA, IPv4 in
// all its number forms, IPv6) and the serialiser.
#include "features/communications/web_url.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/text.h"

namespace tovemar::communications {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Anything above 0x7E counts, so the bytes of a UTF-8 sequence are escaped one by one: "é" (C3 A9)
// becomes "%C3%A9". '%' is in none of these sets, so an escape already in the link passes through
// and is not encoded twice.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) { return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_base_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is added for the query alone; a path or fragment keeps it as written.
bool in_query_set(unsigned char c) { return in_base_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_base_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// Covers the characters that separate the parts of an authority, so that a user name or password
// written back by serialize() cannot be split differently when parsed again.
bool in_userinfo_set(unsigned char c) {
  if (in_path_set(c)) return true;
  switch (c) {
    case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

template <class Set>
std::string percent_encode(std::string_view s, Set in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // The cast must come before the test and the shifts: a plain char may be negative, which would
    // index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Returns -1 for a non-digit. Callers test the sign before using the value, and parse_ipv4_number
// also compares it with the radix.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits behind it is copied as it stands. In a host it is then refused
    // by is_forbidden_domain_char.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs on the host after decoding and IDNA, so it also catches delimiters that arrived as escapes:
// "a%2Fb" decodes to "a/b" and is refused.
bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, octal behind "0", hexadecimal behind "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The size tests keep a lone "0" decimal. "010" is octal 8, "0x10" is 16.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Just the prefix "0x" was given, which counts as zero; a part that was empty from the start is
  // refused above.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    // hex_value accepts digits of all three radixes, so the radix check does the real filtering:
    // "08" fails because 8 is no octal digit.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Tested before multiplying, since a wrapped product could come out as a small, acceptable
    // number. The loop goes on after saturating, so a bad digit further along still refuses the
    // part.
    if (value > (UINT64_MAX - static_cast<unsigned>(digit)) / static_cast<unsigned>(radix)) {
      value = UINT64_MAX;  // far beyond any IPv4 value; refused below
    } else {
      value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    }
  }
  return value;
}

// Empty parts are kept and the result holds at least one element, so callers may use back()
// unchecked. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. The last part alone counts, after dropping one
// trailing dot: "1.2.3.4." and "foo.0x1" qualify, "1.example" does not.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each part but the last stands for one byte; the last fills all the bytes that remain.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last covers 5 - n bytes. "127.1" has two, so the limit is 2^24, and the
  // address is 1 + (127 << 24), written back as 127.0.0.1. The check for more than four parts
  // above keeps the shift in range.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// "[...]" with the eight pieces written back in lower case, the longest run
// of two or more zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view input) {
  // Starts zeroed because the gap left by "::" is never written, merely moved into place at the
  // end.
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  std::optional<int> compress;
  std::size_t i = 0;
  if (input.starts_with(':')) {
    if (!input.starts_with("::")) return std::nullopt;
    i = 2;
    // The "::" takes up one zero piece itself, and compress remembers the index just after it,
    // where the pieces behind the gap begin.
    compress = ++index;
  }
  while (i < input.size()) {
    if (index == 8) return std::nullopt;
    if (input[i] == ':') {
      // A second "::" would leave the lengths of both gaps open.
      if (compress) return std::nullopt;
      ++i;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < input.size() && hex_value(input[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (i < input.size() && input[i] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || index > 6) return std::nullopt;
      // The digits were read as hexadecimal before the dot showed up, so step back and let
      // parse_ipv4 read the first number again.
      i -= static_cast<std::size_t>(length);
      const auto v4 = parse_ipv4(input.substr(i));
      if (!v4 || input.substr(i).find_first_not_of("0123456789.") != std::string_view::npos ||
          split_dots(input.substr(i)).size() != 4) {
        return std::nullopt;
      }
      unsigned octets[4];
      std::size_t at = 0;
      for (int k = 0; k < 4; ++k) {
        const auto dot = v4->find('.', at);
        octets[k] = static_cast<unsigned>(std::atoi(v4->substr(at, dot - at).c_str()));
        at = dot + 1;
      }
      pieces[index++] = static_cast<std::uint16_t>(octets[0] * 256 + octets[1]);
      pieces[index++] = static_cast<std::uint16_t>(octets[2] * 256 + octets[3]);
      i = input.size();
      break;
    }
    if (length == 0) return std::nullopt;
    pieces[index++] = static_cast<std::uint16_t>(value);
    if (i < input.size()) {
      if (input[i] != ':') return std::nullopt;
      ++i;
      // A single trailing colon is refused. After "1::" the second colon is still unread here, so
      // the next round takes it as the gap.
      if (i == input.size()) return std::nullopt;
    }
  }
  if (compress) {
    // Moves the pieces behind the gap to the end, last one first. "1::2:3" is read as 1,0,2,3 with
    // compress 2 and index 4; two swaps put 3 in slot 7 and 2 in slot 6, with zeros between.
    int swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // The first longest run of at least two zero pieces.
  int best_start = -1;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // first of equally long runs.
  int best_length = 1;
  for (int k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    int end = k;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - k > best_length) {
      best_start = k;
      best_length = end - k;
    }
    k = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && pieces[k] == 0) continue;
    ignore0 = false;
    if (k == best_start) {
      // The piece before the run has already written its colon, so one more completes "::"; at the
      // start there is none yet and both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = pieces[k];
    // Runs at least once so that a zero piece outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lower = text::ascii_lower(domain);
    // Plain ASCII needs just lower-casing. A name containing "xn--" goes through the library like
    // a non-ASCII one, because that label claims to be encoded already.
    if (lower.find("xn--") == std::string::npos) return lower;
  }
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    if (out != nullptr) idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  // The library allocated the buffer, so it must be released with idn2_free, after the copy is
  // made.
  idn2_free(out);
  return text::ascii_lower(result);
}

// The order matters: decode escapes, convert to ASCII, check characters, then look for numbers.
// That way a disguised address such as "%3127.1" is recognised and comes out as 127.0.0.1.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = text::lossy_utf8(percent_decode(input));
  if (domain.empty()) return std::nullopt;
  const auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (const char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Once the last part is numeric there is no falling back to a domain: "foo.1" is refused,
  // because "foo" is not a number.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The escaped spellings count as dots too, in either letter case; otherwise "%2E%2E" would stay in
// the path as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// Joins the fields without encoding anything, so they must hold what parse_web_url stores. An
// empty but present query or fragment still writes its "?" or "#".
std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view input) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string s;
  for (const char c : input) {
    // Tabs and line breaks go wherever they stand, even inside the scheme or host, so a link
    // wrapped over two lines is joined again.
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  const auto colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  WebUrl url;
  url.scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(s).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // Authority: up to the first "/", "\", "?" or "#".
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' ends the credentials; earlier ones belong to them. "a@b@host" gives the user name
  // "a%40b" and the host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const auto split = credentials.find(':');
    url.username = percent_encode(credentials.substr(0, split), in_userinfo_set);
    if (split != std::string_view::npos) url.password = percent_encode(credentials.substr(split + 1), in_userinfo_set);
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  {
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      // Colons inside "[...]" belong to an IPv6 address, so just one outside the brackets starts
      // the port.
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        has_port = true;
        break;
      }
    }
  }
  if (host_text.empty()) return std::nullopt;
  const auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  // A colon with nothing behind it is accepted and means no port.
  if (has_port && !port_text.empty()) {
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long value = 0;
    for (const char c : port_text) {
      value = value * 10 + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow value.
      if (value > 65535) return std::nullopt;
    }
    const int default_port = url.scheme == "http" ? 80 : 443;
    if (value != default_port) url.port = static_cast<int>(value);
  }

  // Path, then query and fragment.
  std::string_view fragment_text;
  bool has_fragment = false;
  // The fragment is cut off before the query is looked for, so in "/a#b?c" the "?c" stays part of
  // the fragment.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment_text = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  std::string_view query_text;
  bool has_query = false;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query_text = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  std::vector<std::string> segments;
  if (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" or "\" that ended the authority
    std::size_t start = 0;
    while (true) {
      const auto end = rest.find_first_of("/\\", start);
      const std::string_view segment = rest.substr(start, end == std::string_view::npos ? end : end - start);
      const bool last = end == std::string_view::npos;
      if (is_double_dot(segment)) {
        // Going above the root is ignored: "/../a" gives "/a".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." becomes "/a/" and "/a/." becomes "/a/".
        if (last) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(percent_encode(segment, in_path_set));
      }
      if (last) break;
      start = end + 1;
    }
  }
  url.path.clear();
  for (const auto& segment : segments) url.path += "/" + segment;
  if (url.path.empty()) url.path = "/";
  if (has_query) url.query = percent_encode(query_text, in_query_set);
  if (has_fragment) url.fragment = percent_encode(fragment_text, in_fragment_set);
  return url;
}

}  // namespace tovemar::communications
