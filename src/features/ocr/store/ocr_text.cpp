// Receipt scoring and page text clean-up.
#include "features/ocr/store/ocr_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace tovemar::ocr {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Lines split at "\n", a "\r" before it belonging to the break.
std::vector<std::string_view> split_lines(std::string_view t) {
  // The views point into `t`, so the caller must keep that text alive. An empty text gives one
  // empty line, and a text ending in "\n" gives a last empty line. For example, "a\r\nb" gives "a"
  // and "b", while a "\r" at the very end with no "\n" after it stays.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = t.find('\n', start);
    std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Counts code points, not bytes, so "å" counts once. Invalid input is stepped over by `d.len`
// without being counted, and the loop ends only because that length is at least one.
std::size_t count_alphanumerics(std::string_view t) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = text::decode_utf8(t, i);
    if (d.valid && text::is_alphanumeric(d.cp)) ++n;
    i += d.len;
  }
  return n;
}

std::size_t count_non_empty_lines(std::string_view t) {
  std::size_t n = 0;
  for (auto line : split_lines(t)) {
    if (!text::is_blank(line)) ++n;
  }
  return n;
}

// The digit and the separator may stand in any order and need not touch: "12,50" and "3." both
// pass, "2024-01-02" does not.
bool has_digit_and_separator(std::string_view token) {
  const bool digit = std::any_of(token.begin(), token.end(), is_ascii_digit);
  return digit && token.find_first_of(",.") != std::string_view::npos;
}

bool is_alphabetic(const text::Decoded& d) {
  return d.valid && u_hasBinaryProperty(static_cast<UChar32>(d.cp), UCHAR_ALPHABETIC);
}

// A word "kort": runs of alphabetic characters, the first of 4 bytes that
// equals "kort" without regard to ASCII case.
bool has_word_kort(std::string_view t) {
  // Any character that is not alphabetic ends a word, so "Kort:" and "kort1234" both match.
  // "kortköp" is one longer word and does not.
  std::size_t i = 0;
  while (i < t.size()) {
    auto d = text::decode_utf8(t, i);
    if (!is_alphabetic(d)) {
      i += d.len;
      continue;
    }
    const std::size_t start = i;
    while (i < t.size()) {
      d = text::decode_utf8(t, i);
      if (!is_alphabetic(d)) break;
      i += d.len;
    }
    const auto word = t.substr(start, i - start);
    if (word.size() == 4 && text::ascii_iequals(word, "kort")) return true;
  }
  return false;
}

// Only the shape is checked, not the month or day range, so "2099-99-99" counts. A digit on either
// side rejects the match: "2024-01-022024-01-03" counts as 0, since each date touches a digit of
// the other.
std::int64_t count_iso_dates(std::string_view t) {
  if (t.size() < 10) return 0;
  std::int64_t n = 0;
  std::size_t i = 0;
  // Written as a sum because `t.size() - 10` would wrap around for a shorter text.
  while (i + 10 <= t.size()) {
    const auto s = t.substr(i, 10);
    const bool shape = s[0] == '2' && s[1] == '0' && is_ascii_digit(s[2]) && is_ascii_digit(s[3]) && s[4] == '-' &&
                       is_ascii_digit(s[5]) && is_ascii_digit(s[6]) && s[7] == '-' && is_ascii_digit(s[8]) &&
                       is_ascii_digit(s[9]);
    const bool before_ok = i == 0 || !is_ascii_digit(t[i - 1]);
    const bool after_ok = i + 10 >= t.size() || !is_ascii_digit(t[i + 10]);
    if (shape && before_ok && after_ok) {
      ++n;
      i += 10;
    } else {
      ++i;
    }
  }
  return n;
}

// Everything except ASCII digits, commas and dots is dropped first, so "1.234,50kr" is judged as
// "1.234,50" and passes. Exactly one comma is required, with a digit before it and exactly two
// digits after it: "12.50", "12,5" and "1,234,50" fail.
bool is_amount_token(std::string_view token) {
  std::string reduced;
  for (char c : token) {
    if (is_ascii_digit(c) || c == ',' || c == '.') reduced.push_back(c);
  }
  const auto comma = reduced.find(',');
  if (comma == std::string::npos || reduced.find(',', comma + 1) != std::string::npos) return false;
  const std::string_view first(reduced.data(), comma);
  const std::string_view second = std::string_view(reduced).substr(comma + 1);
  return std::any_of(first.begin(), first.end(), is_ascii_digit) && second.size() == 2 &&
         is_ascii_digit(second[0]) && is_ascii_digit(second[1]);
}

// Entries must be lower case, because they are searched for in lowered text. They match as
// substrings, so "mastercard" also matches "card" and earns both bonuses.
constexpr std::string_view kKeywords[] = {"kvitto", "total",   "summa", "moms", "kort", "visa", "mastercard",
                                          "datum",  "receipt", "paid",  "card", "sek",  "kr"};
constexpr std::string_view kReceiptWords[] = {"kvitto", "total", "summa", "moms", "kort"};

}  // namespace

// Worked example for "Total 12,50": 9 alphanumerics, 8 for one line, 24 for "total", 50 for the
// amount line and 16 for the decimal token, 107 in all. That is still under the 120 that
// `ocr_text_is_low_quality` demands.
std::int64_t receipt_text_score(std::string_view text_in) {
  const std::string_view t = text::trim(text_in);
  if (t.empty()) return 0;
  const std::string lower = text::unicode_lower(t);
  std::int64_t score = static_cast<std::int64_t>(count_alphanumerics(t));
  score += 8 * static_cast<std::int64_t>(count_non_empty_lines(t));
  for (auto k : kKeywords) {
    if (lower.find(k) != std::string::npos) score += 24;
  }
  // Searched in the original text, so only the upper-case form earns this, on top of the 24 from
  // the keyword list.
  if (t.find("KVITTO") != std::string_view::npos) score += 60;
  if (lower.find("total inkl. moms") != std::string::npos || lower.find("total inkl moms") != std::string::npos) {
    score += 60;
  }
  if (has_word_kort(t)) score += 30;
  score += 40 * count_iso_dates(t);
  // The marker word and the amount must share a line, and a line earns the bonus once however many
  // amounts it holds.
  for (auto line : split_lines(t)) {
    const std::string l = text::unicode_lower(line);
    if (l.find("total") == std::string::npos && l.find("summa") == std::string::npos &&
        l.find("att betala") == std::string::npos) {
      continue;
    }
    const auto tokens = text::split_white_space(line);
    if (std::any_of(tokens.begin(), tokens.end(), is_amount_token)) score += 50;
  }
  for (auto token : text::split_white_space(t)) {
    if (has_digit_and_separator(token)) score += 16;
  }
  return score;
}

// The characters are rewritten first because the line pass depends on it: form feeds must already
// be line breaks, and "\r" must be gone. Invalid bytes are copied through unchanged.
std::string normalize_ocr_text(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto d = text::decode_utf8(in, i);
    if (!d.valid) {
      s.append(in.substr(i, d.len));
    } else if (d.cp == 0 || d.cp == U'\r') {
    } else if (d.cp == 0x0C) {
      s.push_back('\n');
    } else if (d.cp == 0xA0 || d.cp == U'\t') {
      s.push_back(' ');
    } else {
      s.append(in.substr(i, d.len));
    }
    i += d.len;
  }
  std::vector<std::string> kept;
  bool previous_blank = false;
  std::size_t start = 0;
  while (true) {
    const auto nl = s.find('\n', start);
    std::string_view line = std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Trailing white space off, then U+FEFF off both ends.
    const auto trimmed_all = text::trim(line);
    // The pointer difference finds where the trimmed text ends within the line, so leading
    // indentation survives: "  a  " becomes "  a". A blank line takes the other branch, so no
    // offset is computed from an empty view.
    if (!trimmed_all.empty()) {
      line = line.substr(0, static_cast<std::size_t>(trimmed_all.data() + trimmed_all.size() - line.data()));
    } else {
      line = {};
    }
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    while (line.ends_with(kBom)) line.remove_suffix(kBom.size());
    // Tested after the U+FEFF removal, so a line holding nothing else counts as blank.
    const bool blank = text::is_blank(line);
    if (blank) {
      if (!previous_blank) kept.emplace_back();
    } else {
      kept.emplace_back(line);
    }
    previous_blank = blank;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += kept[i];
  }
  // Drops blank lines at both ends, and also the indentation of the first line.
  return text::trimmed(joined);
}

std::string join_page_texts(const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& page : pages) {
    const auto t = text::trim(page);
    if (t.empty()) continue;
    // Testing `out` rather than an index keeps separators between kept pages only: "", "A", " ",
    // "B" gives "A", a blank line, "B".
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

// The score is taken as given, so the caller must pass the one computed for this same text. One
// failed condition is enough for a low-quality verdict; exactly 120 points, 40 alphanumerics and 3
// lines still pass.
bool ocr_text_is_low_quality(std::string_view text_in, std::int64_t score) {
  const std::string_view t = text::trim(text_in);
  const std::string lower = text::unicode_lower(t);
  bool signal = false;
  for (auto w : kReceiptWords) signal = signal || lower.find(w) != std::string::npos;
  for (auto token : text::split_white_space(t)) signal = signal || has_digit_and_separator(token);
  return score < 120 || count_alphanumerics(t) < 40 || count_non_empty_lines(t) < 3 || !signal;
}

bool pdf_text_layer_accepted(std::string_view t) {
  const auto words = text::split_white_space(t).size();
  std::size_t non_blank = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = text::decode_utf8(t, i);
    if (!text::is_white_space(d.cp)) ++non_blank;
    i += d.len;
  }
  const auto alnum = count_alphanumerics(t);
  // Must come before the division, which would otherwise divide by zero for a blank text.
  if (non_blank == 0) return false;
  const double ratio = static_cast<double>(alnum) / static_cast<double>(non_blank);
  // A short text needs two words and a denser share of alphanumerics; from 24 alphanumerics on, a
  // single word and a lower share will do. "Sida 1" has only 5 alphanumerics and is rejected.
  return (words >= 2 && alnum >= 12 && ratio > 0.45) || (alnum >= 24 && ratio > 0.35);
}

}  // namespace tovemar::ocr
