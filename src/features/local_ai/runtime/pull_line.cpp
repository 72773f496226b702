// Reading one line of the runtime's pull stream: the whole line is checked
// exactly as the JSON reader (nlohmann) checks a document, but only the four
// members the pull uses are kept, and nothing else is built. A model
// download sends tens of thousands of these lines; building each into a
// document cost far more than receiving it.
//
// What "exactly" covers, as that reader does it: a byte order mark before
// the value; blanks (space, tab, line feed, carriage return) only, and a NUL
// byte after the value taken for the end of the text; strict
// strings (no control character, well-formed UTF-8, the eight short escapes
// and \u with surrogate pairs); the number grammar, an integer too large for
// 64 bits read as a float and a float that overflows refused; nothing but
// blanks after the value; a member given twice counting with its last value.
// The tests hold this reader to the full parse on a table of lines and on
// many mutated ones.
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "features/local_ai/runtime/runtime_state.h"

namespace tovemar::local_ai {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes a string's text runs over without a second look: everything but
// the quote, the backslash, control characters and non-ASCII bytes.
constexpr auto kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return plain;
}();
bool plain_in_string(char c) { return kPlainInString[static_cast<unsigned char>(c)]; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A number as the reader classifies it.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t value = 0;  // for Unsigned
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool read(PullLine& line) {
    line.error.reset();
    line.status.clear();
    line.total.reset();
    line.completed.reset();
    // A byte order mark is skipped; a first byte that only starts one fails.
    if (!s_.empty() && static_cast<unsigned char>(s_[0]) == 0xEF) {
      if (!s_.substr(0, 3).starts_with("\xEF\xBB\xBF")) return false;
      i_ = 3;
    }
    blanks();
    // Any other value, valid or not, is no object: the pull skips the line.
    if (!take('{')) return false;
    blanks();
    if (!take('}')) {
      std::string decoded;
      for (;;) {
        blanks();
        std::string_view key;
        if (!take('"') || !key_text(key, decoded)) return false;
        blanks();
        if (!take(':')) return false;
        blanks();
        if (!member(line, key)) return false;
        blanks();
        if (take(',')) continue;
        if (take('}')) break;
        return false;
      }
    }
    blanks();
    // The reader takes a NUL byte for the end of its input.
    return i_ == s_.size() || s_[i_] == '\0';
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  bool take(char c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  void blanks() {
    std::size_t i = i_;
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    i_ = i;
  }
  // Past the bytes a string runs over plainly. (The hot loops count in a
  // local: a byte read could alias the scanner's own position, which would
  // otherwise be stored and loaded again for every byte.)
  void plain_run() {
    std::size_t i = i_;
    while (i < s_.size() && plain_in_string(s_[i])) ++i;
    i_ = i;
  }

  // One member of the line's object, its value read as the pull reads it.
  // A member's name after its opening quote: the bytes as they stand when
  // there is nothing to decode (the usual case), else decoded.
  bool key_text(std::string_view& key, std::string& decoded) {
    const std::size_t start = i_;
    plain_run();
    if (!at_end() && peek() == '"') {
      key = s_.substr(start, i_ - start);
      ++i_;
      return true;
    }
    i_ = start;
    decoded.clear();
    if (!string(&decoded)) return false;
    key = decoded;
    return true;
  }

  bool member(PullLine& line, std::string_view key) {
    // Told apart by length first: most names are none of the four.
    const bool is_error = key.size() == 5 && key == "error";
    const bool is_status = key.size() == 6 && key == "status";
    std::optional<std::uint64_t>* count = key.size() == 5 && key == "total"     ? &line.total
                                          : key.size() == 9 && key == "completed" ? &line.completed
                                                                                  : nullptr;
    if (at_end()) return false;
    if ((is_error || is_status) && peek() == '"') {
      ++i_;
      // Read into the kept record's own text, which keeps its room from line
      // to line; a failed read fails the whole line, so nothing half-read
      // is ever used.
      std::string* into = &line.status;
      if (is_error) {
        line.error.emplace();
        into = &*line.error;
      }
      into->clear();
      return string(into);
    }
    if (count && (peek() == '-' || is_digit(peek()))) {
      Number n;
      if (!number(n)) return false;
      // "-0" is the integer zero, as the full reader gives it.
      if (n.kind == Number::Kind::Unsigned) {
        *count = n.value;
      } else {
        count->reset();
      }
      return true;
    }
    // Any other value: checked, and the member counts as absent (the status
    // as empty) from here on.
    if (!value()) return false;
    if (is_error) line.error.reset();
    if (is_status) line.status.clear();
    if (count) count->reset();
    return true;
  }

  // The rest of a string after its opening quote, decoded into `out` when
  // given.
  bool string(std::string* out) {
    // The usual string: plain bytes up to its closing quote.
    const std::size_t run = i_;
    plain_run();
    if (!at_end() && peek() == '"') {
      if (out) out->append(s_.substr(run, i_ - run));
      ++i_;
      return true;
    }
    i_ = run;
    return any_string(out);
  }

  [[gnu::noinline]] bool any_string(std::string* out) {
    for (;;) {
      const std::size_t run = i_;
      plain_run();
      if (out) out->append(s_.substr(run, i_ - run));
      if (at_end()) return false;
      const auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++i_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        ++i_;
        if (!escape(out)) return false;
        continue;
      }
      const std::size_t start = i_;
      if (!utf8_sequence()) return false;
      if (out) out->append(s_.substr(start, i_ - start));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool utf8_sequence() {
    const auto b0 = static_cast<unsigned char>(peek());
    int need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    ++i_;
    for (int k = 1; k <= need; ++k) {
      if (at_end()) return false;
      const auto b = static_cast<unsigned char>(peek());
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
      ++i_;
    }
    return true;
  }

  bool hex4(char32_t& cp) {
    if (s_.size() - i_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<char32_t>(h);
    }
    i_ += 4;
    return true;
  }

  bool escape(std::string* out) {
    if (at_end()) return false;
    const char c = s_[i_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) *out += plain;
    return true;
  }

  // A number by the JSON grammar, classified as the reader stores it. The
  // usual count (a digit other than zero first, at most 19 digits, nothing
  // after them that continues a number) is read here; every other form goes
  // the whole way.
  bool number(Number& n) {
    std::size_t i = i_;
    if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
      std::uint64_t sum = 0;
      while (i < s_.size() && is_digit(s_[i])) sum = sum * 10 + static_cast<std::uint64_t>(s_[i++] - '0');
      if (i - i_ <= 19 && (i == s_.size() || (s_[i] != '.' && s_[i] != 'e' && s_[i] != 'E'))) {
        i_ = i;
        n = Number{Number::Kind::Unsigned, sum};
        return true;
      }
    }
    return any_number(n);
  }

  [[gnu::noinline]] bool any_number(Number& n) {
    const std::size_t start = i_;
    const bool negative = take('-');
    if (at_end()) return false;
    // The digits' value is summed as they are passed (it is used only when
    // the number turns out a short unsigned integer).
    std::uint64_t sum = 0;
    if (peek() == '0') {
      ++i_;
    } else if (is_digit(peek())) {
      std::size_t i = i_;
      while (i < s_.size() && is_digit(s_[i])) sum = sum * 10 + static_cast<std::uint64_t>(s_[i++] - '0');
      i_ = i;
    } else {
      return false;
    }
    bool fraction_or_exponent = false;
    if (take('.')) {
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++i_;
      fraction_or_exponent = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++i_;
      fraction_or_exponent = true;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    // The usual count: a few digits, no sign, exactly an unsigned integer.
    if (!negative && !fraction_or_exponent && text.size() <= 19) {
      n = Number{Number::Kind::Unsigned, sum};
      return true;
    }
    const std::string copy(text);
    if (!fraction_or_exponent) {
      errno = 0;
      if (negative) {
        const long long v = std::strtoll(copy.c_str(), nullptr, 10);
        if (errno == 0) {
          n = v == 0 ? Number{Number::Kind::Unsigned, 0} : Number{Number::Kind::Negative, 0};
          return true;
        }
      } else {
        const unsigned long long v = std::strtoull(copy.c_str(), nullptr, 10);
        if (errno == 0) {
          n = Number{Number::Kind::Unsigned, v};
          return true;
        }
      }
    }
    // A float, or an integer beyond 64 bits read as one: refused when it
    // does not fit a double.
    if (!std::isfinite(std::strtod(copy.c_str(), nullptr))) return false;
    n = Number{Number::Kind::Float, 0};
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Any one value, checked and dropped; nesting kept on a stack of its own,
  // so no line can run the reader out of stack.
  bool value() {
    std::vector<char> open;
    for (;;) {
      blanks();
      if (at_end()) return false;
      const char c = peek();
      bool scalar = true;
      if (c == '{' || c == '[') {
        ++i_;
        blanks();
        if (take(c == '{' ? '}' : ']')) {
          // An empty container is a whole value.
        } else {
          open.push_back(c);
          if (c == '{' && !key_and_colon()) return false;
          scalar = false;
        }
      } else if (c == '"') {
        ++i_;
        if (!string(nullptr)) return false;
      } else if (c == '-' || is_digit(c)) {
        Number n;
        if (!number(n)) return false;
      } else if (!word("true") && !word("false") && !word("null")) {
        return false;
      }
      if (!scalar) continue;
      // After a value: a separator or the ends of the containers it closes.
      for (;;) {
        if (open.empty()) return true;
        blanks();
        if (at_end()) return false;
        const char next = s_[i_++];
        if (next == ',') {
          if (open.back() == '{' && !key_and_colon()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  bool key_and_colon() {
    blanks();
    if (!take('"') || !string(nullptr)) return false;
    blanks();
    return take(':');
  }
};

}  // namespace

bool read_pull_line(std::string_view text, PullLine& into) { return Scanner(text).read(into); }

std::optional<PullLine> read_pull_line(std::string_view text) {
  PullLine line;
  if (!read_pull_line(text, line)) return std::nullopt;
  return line;
}

}  // namespace tovemar::local_ai
