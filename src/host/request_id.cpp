// Finding a request's id in its line without reading the rest of the line.
#include "host/request_id.h"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace tovemar::host {

namespace {

// Walks the text with one index that only moves forward and never builds a value. request_id_text
// cuts names and values out of the line between two readings of pos().
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return i_ >= text_.size(); }
  std::size_t pos() const { return i_; }

  void skip_ws() {
    while (!at_end() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\r' || text_[i_] == '\n')) ++i_;
  }

  bool take(char c) {
    // White space is consumed even when the character does not match, so a failed take still
    // leaves the scanner at the next token.
    skip_ws();
    if (at_end() || text_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string starting at the current '"'; false when it never closes.
  bool skip_string() {
    ++i_;
    while (!at_end()) {
      const char c = text_[i_++];
      if (c == '\\') {
        // Steps over the escaped character so that \" does not end the string. A backslash at the
        // very end puts the index past the size, which at_end() allows for.
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // One value, following only strings and brackets (no limit on nesting,
  // numbers not read); false when the text ends inside it.
  bool skip_value() {
    skip_ws();
    if (at_end()) return false;
    const char first = text_[i_];
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') {
      while (!at_end() && text_[i_] != ',' && text_[i_] != '}' && text_[i_] != ']' && text_[i_] != ' ' &&
             text_[i_] != '\t' && text_[i_] != '\r' && text_[i_] != '\n') {
        ++i_;
      }
      return true;
    }
    // The kinds of bracket are not matched, just counted: [{"a":1}] goes 1, 2, 1, 0 and ends
    // there. The first character is an opening bracket, so the count is at least 1 before it is
    // lowered.
    std::size_t depth = 0;
    while (!at_end()) {
      const char c = text_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};

}  // namespace

bool names_id(std::string_view quoted) {
  if (quoted == "\"id\"") return true;
  if (quoted.find('\\') == std::string_view::npos) return false;
  const auto name = json::parse(quoted);
  return name && (*name)->is_string() && (*name)->get_ref<const std::string&>() == "id";
}

std::optional<std::string> request_id_text(std::string_view line) {
  Scanner s(line);
  if (!s.take('{')) return std::nullopt;
  std::optional<std::string_view> id;
  s.skip_ws();
  if (!s.take('}')) {
    while (true) {
      s.skip_ws();
      if (s.at_end() || line[s.pos()] != '"') break;
      const std::size_t name_start = s.pos();
      if (!s.skip_string()) break;
      const std::string_view name = line.substr(name_start, s.pos() - name_start);
      if (!s.take(':')) break;
      s.skip_ws();
      const std::size_t value_start = s.pos();
      if (!s.skip_value()) break;
      // Overwriting makes the last one win: {"id":1,"id":2} yields 2. A later break out of the
      // loop keeps the id found so far.
      if (names_id(name)) id = line.substr(value_start, s.pos() - value_start);
      if (!s.take(',')) break;
    }
  }
  if (!id || !json::parse(*id)) return std::nullopt;
  std::string text(*id);
  // The id has parsed, and JSON allows no raw line break inside a string, so those replaced here
  // stand between tokens.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace tovemar::host
