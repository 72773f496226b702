// Text helpers shared by every area.
#include "util/text.h"

#include <unicode/uchar.h>

#include <locale.h>
#include <sodium.h>
#include <wctype.h>

#include <array>

namespace tovemar::text {

// Decodes UTF-8 one character at a time and builds the character-wise text helpers on that step:
// validation, counting, trimming, splitting, lower-casing and shortening. Callers must pass `at`
// below s.size(), since the first byte is read unchecked. The returned length is at least 1, even
// for invalid input, so a loop that adds it to its index ends. Invalid bytes come back as U+FFFD
// with `valid` false, and each caller decides whether to reject, replace or count them. Helpers
// that only look for ASCII work on bytes instead, as no byte of a multi-byte character is below
// 0x80.
Decoded decode_utf8(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII. The narrowed
  // second-byte bounds below likewise refuse overlong forms after E0 and F0, and values above
  // U+10FFFF after F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  // The invalid length is the maximal subpart of a valid sequence, so that
  // lossy decoding replaces exactly what the Unicode recommendation says.
  std::size_t i = 1;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC, the euro
  // sign. If the text ends after E2 82, the result is invalid with length 2.
  for (; i <= need; ++i) {
    if (at + i >= s.size()) return {0xFFFD, i, false};
    const unsigned char b = byte(at + i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_utf8(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

// The code point is not checked, so it must be a Unicode scalar value: a surrogate would be
// written as three bytes that decode_utf8() refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The result can outgrow the reserved size, as one bad byte becomes the three bytes of U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.len));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += d.len;
  }
  return out;
}

// An invalid sequence counts as one character, matching the single U+FFFD that lossy_utf8() writes
// for it.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8(s, i).len;
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_utf8(s, i);
    // Code points above U+FFFF take a surrogate pair in UTF-16.
    n += d.cp > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return n;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns a view into `s`, which must outlive it. Invalid bytes count as text and are kept.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode_utf8(s, begin);
    if (!d.valid || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = begin;  // end of the last non-white character
  // Scans forward because the decoder cannot step backwards; `end` moves only past non-white
  // characters, so inner spaces stay and trailing ones fall off. All-white text leaves it at
  // `begin`, giving an empty view.
  for (std::size_t i = begin; i < s.size();) {
    const auto d = decode_utf8(s, i);
    i += d.len;
    if (!d.valid || !is_white_space(d.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::optional<std::string> normalize_optional_text(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const auto t = trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Makes user text match literally in a LIKE: "5%_" becomes "5\%\_". In SQLite the statement must
// name the backslash in an ESCAPE clause for this to work.
std::string escape_like_pattern(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (const char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_utf8(s, i);
    const bool white = d.valid && is_white_space(d.cp);
    if (white) {
      if (start != std::string_view::npos) tokens.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) tokens.push_back(s.substr(start));
  return tokens;
}

// Quoting each token makes words such as AND or a trailing * plain text instead of query syntax.
// Outer quotes are dropped and inner ones doubled: say "hi" a"b becomes "say" "hi" "a""b". A token
// of quotes alone vanishes, and if no token is left there is no query.
std::optional<std::string> build_fts_match_query(std::string_view s) {
  std::string out;
  for (auto token : split_white_space(s)) {
    while (!token.empty() && token.front() == '"') token.remove_prefix(1);
    while (!token.empty() && token.back() == '"') token.remove_suffix(1);
    if (token.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    for (const char c : token) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Viewed as unsigned bytes, because a negative char would give a negative index into the digit
// table.
std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
constexpr std::array<std::string_view, 7> kWeekdays = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
}

// Monday is 0 and Sunday 6. The match is exact, so "mon" gives nothing.
std::optional<int> parse_weekday_code(std::string_view s) {
  for (std::size_t i = 0; i < kWeekdays.size(); ++i) {
    if (kWeekdays[i] == s) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Throws std::out_of_range outside 0 to 6; a negative number becomes a huge index in the cast and
// throws too.
std::string_view weekday_code(int weekday) { return kWeekdays.at(static_cast<std::size_t>(weekday)); }

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode(std::span<const std::uint8_t>(digest));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Maps each character without its context, so a capital sigma gives the same letter at the end of
// a word as elsewhere. Invalid bytes come out as U+FFFD.
std::string unicode_lower(std::string_view s) {
  // The C.UTF-8 locale's simple mappings, opened once; the one unconditional
  // mapping that yields two characters is done by hand.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const Decoded d = decode_utf8(s, at);
    at += d.len;
    if (d.cp == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    char32_t lower = d.cp;
    // ASCII needs no locale call. If the locale could not be opened, other characters stay
    // unchanged.
    if (d.cp < 0x80) {
      if (d.cp >= 'A' && d.cp <= 'Z') lower = d.cp - 'A' + 'a';
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.cp), utf8));
    }
    append_utf8(out, lower);
  }
  return out;
}

// Only ASCII letters fold; other bytes must be identical. The length check first keeps the index
// valid for both texts.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string truncate_with_ellipsis(std::string_view s, std::size_t limit) {
  const std::string_view t = trim(s);
  if (count_chars(t) <= limit) return std::string(t);
  // The dots count towards the limit: "abcdefgh" with limit 5 keeps 2 characters and gives
  // "ab...". The test keeps the unsigned subtraction from wrapping; a limit below 3 gives the dots
  // alone.
  const std::size_t keep = limit >= 3 ? limit - 3 : 0;
  std::size_t at = 0;
  for (std::size_t n = 0; n < keep && at < t.size(); ++n) at += decode_utf8(t, at).len;
  std::string out(t.substr(0, at));
  out += "...";
  return out;
}

// Takes ICU's Alphabetic property or any of the three number categories, so a fraction sign such
// as U+00BD counts while an underscore does not.
bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace tovemar::text
