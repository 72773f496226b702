// Text helpers: UTF-8 decoding, Unicode white-space trimming, LIKE escaping,
// FTS5 match expressions, hexadecimal and weekday codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovemar::text {

// One decoded scalar value and the number of bytes it took; an invalid
// sequence decodes as U+FFFD with length 1.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Decoded decode_utf8(std::string_view s, std::size_t at);
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
// Replaces each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t count_chars(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The Unicode Alphabetic property, or a number (general categories Nd, Nl
// and No).
bool is_alphanumeric(char32_t cp);

// Trims characters with the White_Space property from both ends.
std::string_view trim(std::string_view s);
std::string trimmed(std::string_view s);
bool is_blank(std::string_view s);

// Absent stays absent; otherwise trimmed, and blank becomes absent.
std::optional<std::string> normalize_optional_text(std::optional<std::string> value);

// Escapes \, % and _ for a LIKE comparison written with ESCAPE '\'.
std::string escape_like_pattern(std::string_view s);

// Free search text to an FTS5 match expression of quoted terms; absent when
// no term remains.
std::optional<std::string> build_fts_match_query(std::string_view s);

// Splits at runs of white space; no empty tokens.
std::vector<std::string_view> split_white_space(std::string_view s);

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// "MON".."SUN" to 0..6; anything else (case, blanks) is invalid.
std::optional<int> parse_weekday_code(std::string_view s);
std::string_view weekday_code(int weekday);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// ASCII-only case folding, as used for identifiers and paths.
std::string ascii_lower(std::string_view s);

// Lower-cases every character with the Unicode default (full) mapping, so
// U+0130 becomes "i" and a combining dot above; invalid bytes come out as
// U+FFFD. Independent of the process locale.
std::string unicode_lower(std::string_view s);

bool ascii_iequals(std::string_view a, std::string_view b);

// The text trimmed of white space; when it then holds more than `limit`
// characters (Unicode scalar values), its first limit - 3 characters (none
// below 3) followed by "...".
std::string truncate_with_ellipsis(std::string_view s, std::size_t limit);

// Length in UTF-16 code units: 2 for a character outside the Basic
// Multilingual Plane, 1 for any other (an invalid byte counts as U+FFFD).
std::size_t utf16_length(std::string_view s);

}  // namespace tovemar::text
