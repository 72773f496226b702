// Lenient JSON readings.
#include "json/coerce.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::json {

// Turns loosely typed JSON into plain values, giving an empty list or no value where a reading is
// impossible instead of an error. The integer readers build on one another: the lenient one tries
// the strict one first, and both rely on the decimal text parser. The lenient one then falls back
// to reading trimmed text as an RFC 3339 time.
std::vector<std::string> parse_json_string_list(std::string_view text) {
  auto list = from_text<std::vector<std::string>>(text);
  if (!list) return {};
  return std::move(*list);
}

std::optional<std::int64_t> parse_i64_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    start = 1;
  }
  // A sign alone is refused here, since the loop below would find no character to object to.
  if (start == s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  std::string digits = negative ? "-" : "";
  digits.append(s.substr(start));
  std::int64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Text beyond the 64-bit range ends here: "9223372036854775807" is read, while
  // "9223372036854775808" gives none.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> value_as_i64(const nlohmann::json& v) {
  // Unsigned must be tested first, because the library's is_number_integer is also true for
  // unsigned numbers and a large one would not fit the signed type.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return parse_i64_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> value_as_i64_lenient(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto strict = value_as_i64(v)) return strict;
  std::string rendered;
  if (v.is_boolean()) {
    rendered = v.get<bool>() ? "true" : "false";
  } else if (v.is_number()) {
    rendered = dump(v);
  } else if (v.is_string()) {
    rendered = v.get<std::string>();
  } else {
    return std::nullopt;
  }
  // The view points into rendered, which must stay alive and unchanged until both parses are done.
  // Trimming lets " 42 " be read as 42, which the strict reader refuses.
  const std::string_view t = text::trim(rendered);
  if (const auto i = parse_i64_text(t)) return i;
  return time::parse_rfc3339(t);
}

std::optional<std::string> value_as_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) return dump(v);
  return std::nullopt;
}

std::optional<bool> value_as_bool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0 &&
                                     v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return false;
  // Text must match exactly: "true" and "1" are true, "false" and "0" are false, and "TRUE" or "
  // 1" gives none.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tovemar::json
