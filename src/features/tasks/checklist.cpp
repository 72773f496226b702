// Checklist lines, the checkbox key and action point tokens.
#include "features/tasks/checklist.h"

#include <fmt/format.h>

#include "features/tasks/work_items.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::tasks {

namespace {

// Turns a note's Markdown into checklist items and gives each line a key. collect_checklist_items
// cuts the body into numbered lines and hands them to parse_checklist_line, which keeps those with
// a marker, a checkbox and a title; read_action_point_tokens then lifts dates, tags and priority
// out of that title. compute_checkbox_key hashes note id, line number and title with the SipHash
// code. Nothing is kept between calls, but a change to the trimming, the hashed text or the hash
// yields other keys, and mappings already stored stop matching.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  // Each statement reads what the ones before it wrote, so their order is part of the hash.
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // c = 1
    v0 ^= m;
  }
};

// ASCII white space after the full stop of a numbered marker: space, tab,
// line feed, form feed and carriage return, not vertical tab.
bool marker_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = text::decode_utf8(s, i);
    if (!d.valid || !text::is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::uint64_t siphash13_zero_key(std::string_view bytes) {
  SipState s;  // k0 = k1 = 0, so the initial constants stand as they are
  const std::size_t n = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Shifting puts the first byte lowest on any machine, so keys do not depend on the host's byte
    // order.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    s.compress(m);
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below it: for 11 bytes, bytes 8 to 10 fill the low 24 bits and the top byte is 0x0b.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();  // d = 3
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string compute_checkbox_key(std::string_view note_id, std::uint64_t line_index, std::string_view title) {
  std::string source = fmt::format("{}|{}|{}", note_id, line_index, text::trim(title));
  source.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}", siphash13_zero_key(source));
}

std::optional<ChecklistItem> parse_checklist_line(std::uint64_t line_index, std::string_view line) {
  std::string_view rest = trim_start(line);
  if (rest.empty()) return std::nullopt;
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*') && rest[1] == ' ') {
    rest.remove_prefix(2);
  } else {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    // A dash without its space also ends here, so "-[ ] x" is refused, while "1.[ ] x" passes
    // because the space after the full stop is optional.
    if (i == 0 || i >= rest.size() || rest[i] != '.') return std::nullopt;
    ++i;
    while (i < rest.size() && marker_space(rest[i])) ++i;
    rest.remove_prefix(i);
  }
  rest = trim_start(rest);
  if (rest.size() < 3 || rest[0] != '[' || rest[2] != ']') return std::nullopt;
  bool checked = false;
  if (rest[1] == 'x' || rest[1] == 'X') {
    checked = true;
  } else if (rest[1] != ' ') {
    return std::nullopt;
  }
  std::string title = text::trimmed(rest.substr(3));
  if (title.empty()) return std::nullopt;
  return ChecklistItem{std::move(title), line_index, checked};
}

std::vector<ChecklistItem> collect_checklist_items(std::string_view body) {
  std::vector<ChecklistItem> out;
  std::uint64_t index = 0;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto lf = body.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = body.substr(start);
      start = body.size();
    } else {
      line = body.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
    }
    if (auto item = parse_checklist_line(index, line)) out.push_back(std::move(*item));
    ++index;
  }
  return out;
}

ActionPointLine read_action_point_tokens(const ChecklistItem& item, std::string_view today) {
  ActionPointLine out;
  out.line_index = item.line_index;
  out.checked = item.checked;
  std::vector<std::string> words;
  std::vector<std::string> tags;
  for (const auto token : text::split_white_space(item.title)) {
    const std::string word = text::trimmed(token);
    if (word.empty()) continue;
    const std::string lower = text::ascii_lower(word);
    if (lower == "@today") {
      out.due_date = std::string(today);
      continue;
    }
    if (lower == "@tomorrow") {
      // Adding to a day count carries over month and year ends. `today` must parse as a date,
      // since the result is used unchecked.
      const auto t = time::parse_date(today);
      out.due_date = time::format_date(time::civil_from_days(time::days_from_civil(*t) + 1));
      continue;
    }
    if (lower.starts_with("@due(") && lower.ends_with(")") && lower.size() >= 6) {
      // "@due(2024-05-01)" has 16 characters, so this takes 10 from offset 5. A text that is no
      // date falls through and stays in the title.
      const std::string inner = word.substr(5, word.size() - 6);
      if (time::parse_date(inner)) {
        out.due_date = inner;
        continue;
      }
    }
    if (word.starts_with("#")) {
      // Only the ends are stripped: "#(work)," gives "work" and "#a.b" keeps its dot. A lone "#"
      // stays a title word.
      std::string_view rest = text::trim(std::string_view(word).substr(1));
      while (!rest.empty() && !is_tag_char(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && !is_tag_char(rest.back())) rest.remove_suffix(1);
      if (!rest.empty()) {
        tags.emplace_back(rest);
        continue;
      }
    }
    if (lower == "!h" || lower == "!m" || lower == "!l") {
      out.priority = lower == "!h" ? TaskPriority::High : lower == "!m" ? TaskPriority::Medium : TaskPriority::Low;
      continue;
    }
    words.push_back(word);
  }
  std::string title;
  for (const auto& w : words) {
    if (!title.empty()) title += ' ';
    title += w;
  }
  title = text::trimmed(title);
  out.title = title.empty() ? text::trimmed(item.title) : std::move(title);
  out.tags = dedupe_strings_ignoring_ascii_case(tags);
  return out;
}

}  // namespace tovemar::tasks
