// Wording of found values and expectations.
#include "json/describe.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "util/text.h"

namespace tovemar::json {

namespace {

// Shortest round-trip decimal digits and the exponent of the last digit:
// value = digits * 10^exp.
struct Shortest {
  // Holds no decimal point and no trailing zeros, except that zero itself stays "0".
  std::string digits;
  // Belongs to the last digit, not the first: 15.9 is kept as digits "159" with exp -1.
  int exp;
  bool negative;
};

// Splits a finite number into sign, digits and exponent. F must stay the caller's own type, since
// to_chars picks the shortest digits that read back as that type. Infinity and NaN must be handled
// before the call, as their text has no exponent to parse.
template <class F>
Shortest shortest(F f) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out{"", 0, false};
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  const std::string_view mantissa = s.substr(0, e);
  // stoi accepts the plus sign that to_chars writes, as in "1.59e+01"; from_chars would refuse it.
  const int exp10 = std::stoi(std::string(s.substr(e + 1)));
  for (const char c : mantissa) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // Moves the exponent from the first digit to the last. For 15.9 the text is "1.59e+01", so 1 - 3
  // + 1 gives -1.
  out.exp = exp10 - static_cast<int>(out.digits.size()) + 1;
  return out;
}

}  // namespace

std::string float_fixed_text(double f) {
  // NaN and infinity must leave here, before shortest tries to read an exponent.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  const Shortest s = shortest(f);
  std::string out = s.negative ? "-" : "";
  const int len = static_cast<int>(s.digits.size());
  // For 15.9 this is 3 - 1 = 2, which puts the point after "15". Zero or less means the number
  // starts with "0.".
  const int point = len + s.exp;  // digits before the decimal point
  if (s.exp >= 0) {
    out += s.digits;
    // Restores the zeros that shortest removed: 1500 is "15" with exp 2 and becomes "1500.0".
    out.append(static_cast<std::size_t>(s.exp), '0');
    out += ".0";
  } else if (point > 0) {
    out += s.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    // 0.05 is "5" with exp -2, so point is -1 and one zero goes between "0." and the digit.
    out.append(static_cast<std::size_t>(-point), '0');
    out += s.digits;
  }
  return out;
}

namespace {
template <class F>
std::string float_json_text_of(F f) {
  // JSON has no notation for NaN or infinity, so both are written as null.
  if (!std::isfinite(f)) return "null";
  const Shortest s = shortest(f);
  std::string out = s.negative ? "-" : "";
  const int len = static_cast<int>(s.digits.size());
  const int k = s.exp;
  // Position of the decimal point relative to the first digit; it decides between fixed and
  // exponent notation below.
  const int kk = len + k;
  // The limit of 16 keeps 1e15 (kk 16) in fixed form as "1000000000000000.0", while 1e16 (kk 17)
  // falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += s.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += s.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small numbers stay fixed down to kk -4: 0.00001 is written out, while 0.000001 has kk -5 and
    // becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += s.digits;
  } else if (len == 1) {
    out += s.digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += s.digits.substr(0, 1);
    out += '.';
    out += s.digits.substr(1);
    // kk - 1 is the exponent of the first digit. 1.5e20 has digits "15" and k 19, so kk is 21 and
    // the text is "1.5e20".
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}
}  // namespace

std::string float_json_text(double f) { return float_json_text_of(f); }
// Keeps the value a float when choosing digits; widening it to double first would bring out the
// longer digits of the double.
std::string float32_json_text(float f) { return float_json_text_of(f); }

std::string found_null() { return "null"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string found_signed(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string found_float(double f) { return fmt::format("floating point `{}`", float_fixed_text(f)); }
std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

std::string found_string(std::string_view s) {
  // The text as a debug-quoted string: quotes, backslashes and control
  // characters escaped.
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_utf8(s, i);
    const char32_t cp = d.cp;
    // Advances by the length of the decoded character, so the index counts bytes and not
    // characters.
    i += d.len;
    switch (cp) {
      // Each continue moves on to the next character of the loop, skipping the general handling
      // below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      text::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

// Expects at least one name. An empty list would leave just "one of ", which is why unknown_field
// and unknown_variant deal with that case first.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace tovemar::json
