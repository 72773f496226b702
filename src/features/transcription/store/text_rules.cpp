// Transcript lines, languages, error-output snippets and path text.
#include "features/transcription/store/text_rules.h"

#include <algorithm>

#include "util/text.h"

namespace tovemar::transcription {

namespace {

// Turns stored or captured text into display form: segments become timestamped lines, a language
// choice becomes a known code, error output becomes one short line, and a path loses its Windows
// verbatim prefix. Error output takes the longest way: it is decoded to code points, path_starts
// finds where a path begins, path_end finds where it stops, and only then are white space and
// length dealt with. The functions share no mutable state.
std::string two_digits(std::int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string timestamp(std::int64_t start_ms) {
  const std::int64_t ms = std::max<std::int64_t>(start_ms, 0);
  const std::int64_t s = ms / 1000;
  // The hour form is chosen on milliseconds and fractions of a second are dropped: 3,599,999 gives
  // 59:59, 3,600,000 gives 1:00:00 and 3,725,000 gives 1:02:05.
  if (ms < 3'600'000) return two_digits(s / 60) + ":" + two_digits(s % 60);
  return std::to_string(ms / 3'600'000) + ":" + two_digits((s % 3600) / 60) + ":" + two_digits(s % 60);
}

std::vector<char32_t> decode(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto d = text::decode_utf8(bytes, at);
    out.push_back(d.cp);
    at += d.len;
  }
  return out;
}

bool ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

bool path_stop(char32_t c) {
  return text::is_white_space(c) || c == U'|' || c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U'`';
}

// Where the look-ahead past a run of spaces gives up: a line's end, a tab or
// a quoting character.
bool look_ahead_stop(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || c == U'"' || c == U'\'' || c == U'<' || c == U'>' ||
         c == U'`' || c == U'|';
}

bool path_starts(const std::vector<char32_t>& t, std::size_t i) {
  const char32_t c = t[i];
  const auto at = [&](std::size_t k) { return k < t.size() ? t[k] : U'\0'; };
  if (ascii_letter(c) && at(i + 1) == U':' && (at(i + 2) == U'\\' || at(i + 2) == U'/')) return true;
  if (c == U'\\' && at(i + 1) == U'\\') return true;
  if (c == U'/') {
    if (i == 0) return true;
    const char32_t p = t[i - 1];
    // A slash inside a word, as in "and/or", starts no path; it has to come first or follow white
    // space or one of these characters.
    return text::is_white_space(p) || p == U'(' || p == U':' || p == U'=' || p == U'[' || p == U'{';
  }
  return false;
}

// Returns the index just past the path that starts at s. A space ends the path unless a slash or
// backslash follows later on the same line, before a look_ahead_stop character. In "open C:\My
// Files\a.txt, retry" the space after "My" is crossed because "Files\" follows, the one after
// "a.txt," is not, and the comma is given back, which leaves "open [path], retry".
std::size_t path_end(const std::vector<char32_t>& t, std::size_t s) {
  const std::size_t n = t.size();
  std::size_t from = s;
  std::size_t f = s;
  while (true) {
    f = from;
    while (f < n && !path_stop(t[f])) ++f;
    if (f >= n || t[f] != U' ') break;
    std::size_t g = f;
    while (g < n && t[g] == U' ') ++g;
    if (g >= n) break;
    bool goes_on = false;
    for (std::size_t k = g; k < n && !look_ahead_stop(t[k]); ++k) {
      if (t[k] == U'/' || t[k] == U'\\') {
        goes_on = true;
        break;
      }
    }
    if (!goes_on) break;
    from = g;
  }
  std::size_t end = f;
  // The first character of a path is never a path_stop, so end starts at s + 1 or later and the
  // loop below keeps it there. The caller relies on this to move forward.
  const auto give_back = [](char32_t c) {
    return c == U')' || c == U',' || c == U'.' || c == U';' || c == U']' || c == U'}';
  };
  while (end - 1 > s && give_back(t[end - 1])) --end;
  return end;
}

}  // namespace

std::string transcript_lines_with_timestamps(const std::vector<TranscriptionSegmentRecord>& segments) {
  std::string out;
  for (const auto& s : segments) {
    const std::string_view body = text::trim(s.text);
    if (body.empty()) continue;
    // Tests the output, not the segment index, so blank segments at the start leave no empty line.
    if (!out.empty()) out += '\n';
    out += "[" + timestamp(s.start_ms) + "] ";
    out += body;
  }
  return out;
}

Result<std::string> normalize_transcription_language(const std::optional<std::string>& language) {
  if (!language) return std::string("auto");
  const std::string code = text::ascii_lower(text::trim(*language));
  if (code.empty()) return std::string("auto");
  // The match is exact: " EN " arrives here as "en" and passes, while "en-US" arrives as "en-us"
  // and is refused.
  for (const std::string_view known : {"auto", "ar", "en", "sv", "de", "fr"}) {
    if (code == known) return code;
  }
  return fail(std::string(kUnsupportedLanguage));
}

std::optional<std::string> stderr_snippet_from_bytes(std::string_view bytes) {
  const std::vector<char32_t> t = decode(bytes);
  std::vector<char32_t> out;
  out.reserve(t.size());
  static constexpr std::u32string_view kPath = U"[path]";
  for (std::size_t i = 0; i < t.size();) {
    // Paths are replaced before white space is folded, because line feeds and tabs mark where a
    // path and its look-ahead stop.
    if (path_starts(t, i)) {
      const std::size_t end = path_end(t, i);
      out.insert(out.end(), kPath.begin(), kPath.end());
      i = end;
    } else {
      out.push_back(t[i++]);
    }
  }
  // One line: white space runs become one blank, none at the ends; at most
  // 280 characters.
  std::string line;
  std::size_t count = 0;
  bool pending_blank = false;
  for (const char32_t c : out) {
    if (text::is_white_space(c)) {
      pending_blank = !line.empty();
      continue;
    }
    if (pending_blank) {
      if (count == 280) break;
      line += ' ';
      ++count;
      pending_blank = false;
    }
    if (count == 280) break;
    text::append_utf8(line, c);
    ++count;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

std::string canonicalize_without_verbatim_prefix(const std::filesystem::path& path) {
  std::string text = text::lossy_utf8(path.string());
  static constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  static constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix is tested first because it also begins with kVerbatim; in the other order
  // "\\?\UNC\srv\share" would become "UNC\srv\share" instead of "\\srv\share".
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

}  // namespace tovemar::transcription
