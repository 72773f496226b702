// The two JSON sources: a parsed value and text read in one pass.
#include "json/source.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/describe.h"
#include "util/text.h"

namespace tovemar::json {

// describe_next() runs before error() because it consumes a scalar, so a text source's position
// then falls just after the offending value.
std::string Source::invalid_type_here(std::string_view expected) {
  auto found = describe_next();
  // A syntax error met while describing replaces the type error. It goes out as it is, since a
  // text source has already put the position in it.
  if (!found) return found.error();
  return error(invalid_type(*found, expected));
}

// ---------------------------------------------------------------------------
// ValueSource

namespace {

// The array of numbers a byte array held compactly was, as text reads it.
nlohmann::json numbers_of(const nlohmann::json::binary_t& bytes) {
  nlohmann::json out = nlohmann::json::array();
  // Direct access to the underlying vector allows one reservation for all elements; get_ref would
  // throw if out were not an array.
  auto& elements = out.get_ref<nlohmann::json::array_t&>();
  elements.reserve(bytes.size());
  // Widened to 64-bit unsigned, so each element is stored as an unsigned number, the same form
  // TextSource gives a non-negative integer.
  for (const std::uint8_t b : bytes) elements.emplace_back(std::uint64_t{b});
  return out;
}

// Gives every byte array held compactly inside v its numbers back. Nesting is
// bounded by the reader that built v.
void expand_byte_arrays(nlohmann::json& v) {
  // A binary value is replaced whole: bytes 1 and 255 become [1,255]. The new array is complete
  // before the assignment drops the bytes it was made from. Scalars stay as they are.
  switch (v.type()) {
    case nlohmann::json::value_t::binary: v = numbers_of(v.get_binary()); break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // it.value() works for array elements as well as object members, so one loop serves both.
      for (auto it = v.begin(); it != v.end(); ++it) expand_byte_arrays(it.value());
      break;
    default: break;
  }
}

}  // namespace

struct ValueSource::Impl {
  // One container being walked. It points at the container without owning it, and only one of
  // index and it is used, depending on the container's type.
  struct Frame {
    const nlohmann::json* container;
    // Elements already handed out, which is also the position of the next one.
    std::size_t index = 0;                         // arrays
    nlohmann::json::const_iterator it;             // objects
  };
  // The value the next call reads, not owned. Reading does not move it on; only has_element(),
  // next_key() and the expansion in enter_array() set it.
  const nlohmann::json* next;
  // The containers entered and not yet left, innermost last. Reaching the end of a container pops
  // its frame.
  std::vector<Frame> stack;
  // The root was given as one the read may take bytes out of.
  bool may_take = false;
  // Byte arrays held compactly that a reader walks element by element, as
  // the arrays of numbers they were (kept while their frames stand).
  std::vector<std::unique_ptr<nlohmann::json>> expanded;
};

// Only the address is kept, so the root must outlive the source and must not change during the
// read.
ValueSource::ValueSource(const nlohmann::json& root) : impl_(std::make_unique<Impl>()) {
  impl_->next = &root;
}

ValueSource::ValueSource(nlohmann::json& root, TakeBytes) : ValueSource(root) { impl_->may_take = true; }
ValueSource::~ValueSource() = default;

// Bytes held compactly count as an array, so a reader that knows nothing of them goes on to
// enter_array() and meets numbers.
Result<Kind> ValueSource::peek() {
  switch (impl_->next->type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Kind::Null;
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Kind::Number;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
  }
  return Kind::Null;
}

// Nothing to consume: the position in a parsed value changes only when the enclosing container
// moves to its next element or member. The same holds for skip().
Status ValueSource::take_null() { return {}; }
// Relies on peek() having said Bool: on another type nlohmann's get throws instead of returning a
// failed Result.
Result<bool> ValueSource::take_bool() { return impl_->next->get<bool>(); }

Result<Number> ValueSource::take_number() {
  const auto& v = *impl_->next;
  // Must come before the next test, because is_number_integer() is also true for unsigned values.
  // Read as signed, 18446744073709551615 would turn into -1.
  if (v.is_number_unsigned()) return Number{Number::Type::PosInt, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A value built from a signed 5 is stored as signed, yet reports PosInt 5, so NegInt stands
    // only for numbers below zero.
    if (i >= 0) return Number{Number::Type::PosInt, static_cast<std::uint64_t>(i)};
    return Number{Number::Type::NegInt, 0, i};
  }
  return Number{Number::Type::Float, 0, 0, v.get<double>()};
}

Result<std::string> ValueSource::take_string() { return impl_->next->get<std::string>(); }
// A free value never holds bytes compactly: whatever it is handed to (a
// request body sent on, a row stored, an answer) sees the numbers.
Result<Value> ValueSource::take_value() {
  // The expansion works on a copy, so the root keeps its compact bytes and take_bytes() can still
  // find them.
  nlohmann::json copy = *impl_->next;
  if (copy.is_structured() || copy.is_binary()) expand_byte_arrays(copy);
  return Value(std::move(copy));
}
Status ValueSource::skip() { return {}; }

Result<std::string> ValueSource::describe_next() {
  const auto& v = *impl_->next;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return found_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return found_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return found_signed(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return found_float(v.get<double>());
    case nlohmann::json::value_t::string: return found_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return found_sequence();
    case nlohmann::json::value_t::object: return found_map();
    default: return found_null();
  }
}

Status ValueSource::enter_array() {
  if (impl_->next->is_binary()) {
    // Each expansion has its own allocation, so the pointers held in frames stay valid when the
    // vector of expansions grows.
    impl_->expanded.push_back(std::make_unique<nlohmann::json>(numbers_of(impl_->next->get_binary())));
    impl_->next = impl_->expanded.back().get();
  }
  // A frame starts at index 0. next still points at the array itself until has_element() moves it
  // to the first element.
  impl_->stack.push_back({impl_->next});
  return {};
}

Result<bool> ValueSource::has_element() {
  auto& top = impl_->stack.back();
  if (top.index < top.container->size()) {
    // Hands out the element and counts it in one step. With two elements, the calls set next to 0,
    // then 1, and the third call pops the frame and returns false.
    impl_->next = &(*top.container)[top.index++];
    return true;
  }
  impl_->stack.pop_back();
  return false;
}

// Closes an array of which a fixed number of elements was read. It must not follow a has_element()
// that returned false, since that call has already popped the frame and this one would pop the
// enclosing container's.
Status ValueSource::leave_fixed_array() {
  // A copy, because a reference into the stack would dangle after the pop.
  const auto top = impl_->stack.back();
  impl_->stack.pop_back();
  if (top.index < top.container->size()) {
    // Reports the whole length, not the surplus: for five elements of which three were read, the
    // length given is 5.
    return fail(invalid_length(top.container->size(), "fewer elements in array"));
  }
  return {};
}

Status ValueSource::enter_object() {
  impl_->stack.push_back({impl_->next, 0, impl_->next->cbegin()});
  return {};
}

Result<std::optional<std::string>> ValueSource::next_key() {
  // Members come in the order of the parsed object, which nlohmann sorts by key by default, not in
  // the order they were sent.
  auto& top = impl_->stack.back();
  if (top.it == top.container->cend()) {
    impl_->stack.pop_back();
    return std::optional<std::string>();
  }
  std::optional<std::string> key = top.it.key();
  // The address is that of the value inside the object, not of anything in the iterator, so it
  // stays valid when the iterator advances on the next line.
  impl_->next = &top.it.value();
  ++top.it;
  return key;
}

// Counts the members of the value about to be read, so it has to be asked before next_key() moves
// on to a member's value.
std::optional<std::size_t> ValueSource::object_size() { return impl_->next->size(); }

std::optional<std::vector<std::uint8_t>> ValueSource::take_bytes() {
  if (!impl_->next->is_binary()) return std::nullopt;
  if (impl_->may_take) {
    // The root was handed over as modifiable (TakeBytes).
    auto& bytes = const_cast<nlohmann::json*>(impl_->next)->get_binary();
    // binary_t derives from std::vector, and the cast picks that base so its buffer is moved, not
    // copied. The content is gone from the root afterwards, so each byte array can be taken this
    // way only once.
    return std::move(static_cast<std::vector<std::uint8_t>&>(bytes));
  }
  const auto& bytes = impl_->next->get_binary();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string ValueSource::error(std::string message) { return message; }

// ---------------------------------------------------------------------------
// TextSource

namespace {
// enter() fails when the countdown reaches zero: 127 open containers bring it from 128 to 1, and
// the next one is refused.
constexpr int kRecursionLimit = 128;
}

struct TextSource::Impl {
  std::string_view text;
  // Offset in the kept text of the first character not yet consumed.
  std::size_t index = 0;
  // Lowered by enter() and raised by leave(), so it follows the nesting at the moment, not the
  // number of containers seen.
  int remaining_depth = kRecursionLimit;
  std::vector<bool> first;  // per open container: no element read yet
  std::vector<Elision> elisions;
  // A request line: "fileBytes" arrays of plain byte values are held
  // compactly in the free values read (see Elision).
  bool compact_bytes = false;

  // Where offset i of the kept text stood in the text as sent.
  std::size_t sent_offset(std::size_t i) const {
    std::size_t out = i;
    // Needs the elisions in ascending order of at, as it stops at the first one beyond i. With 10
    // characters removed before offset 5, offset 4 stays 4 and offset 5 becomes 15.
    for (const auto& e : elisions) {
      if (e.at > i) break;
      out += e.removed;
    }
    return out;
  }

  std::string at(std::string message, std::size_t i) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < i && k < text.size(); ++k) {
      if (text[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    if (elisions.empty()) return fmt::format("{} at line {} column {}", message, line, i - line_start);
    // Both ends are converted, so text left out on earlier lines cancels and only what was left
    // out of this line widens the column.
    return fmt::format("{} at line {} column {}", message, line, sent_offset(i) - sent_offset(line_start));
  }

  // The bytes its reader decoded for the array whose "[" is at offset i.
  std::optional<std::vector<std::uint8_t>> read_ahead_bytes(std::size_t i) {
    // The kept text has "[]" where an array was left out, so anything but a directly following "]"
    // cannot be one.
    if (i + 1 >= text.size() || text[i + 1] != ']') return std::nullopt;
    for (auto& e : elisions) {
      if (e.at > i + 1) break;
      // The exchange hands the bytes over and leaves none behind, so the same elision is not
      // served twice. An elision without bytes does not match.
      if (e.at == i + 1 && e.bytes) return std::exchange(e.bytes, std::nullopt);
    }
    return std::nullopt;
  }
  std::string err(std::string message) const { return at(std::move(message), index); }
  // Counts the character under the cursor as read, for errors about a character that was looked at
  // but not consumed. At the end of the text the position stays at the text's length.
  std::string peek_err(std::string message) const {
    return at(std::move(message), std::min(text.size(), index + 1));
  }

  bool eof() const { return index >= text.size(); }
  // Has no bounds check: callers must know that eof() is false.
  char cur() const { return text[index]; }

  void skip_ws() {
    while (index < text.size()) {
      const char c = text[index];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++index;
      } else {
        break;
      }
    }
  }

  // Consumes character by character, so an error stands at the first mismatch: "nulx" stops with
  // index after "nul", and "nul" alone gives the EOF text.
  Status ident(std::string_view rest) {
    for (const char c : rest) {
      if (eof()) return fail(err("EOF while parsing a value"));
      if (cur() != c) return fail(err("expected ident"));
      ++index;
    }
    return {};
  }

  // Decides by the first character after white space and consumes only that white space. "tru" is
  // therefore reported as Bool and fails later in ident().
  Result<Kind> peek_kind() {
    skip_ws();
    if (eof()) return fail(peek_err("EOF while parsing a value"));
    switch (cur()) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return Kind::Number;
        return fail(peek_err("expected value"));
    }
  }

  Result<Number> number() {
    // Scans the JSON number grammar by hand first, because from_chars alone would accept forms
    // JSON forbids, such as "01". The conversion below then runs on the exact slice, minus sign
    // included.
    const std::size_t start = index;
    bool negative = false;
    if (cur() == '-') {
      negative = true;
      ++index;
    }
    if (eof()) return fail(err("EOF while parsing a value"));
    if (cur() < '0' || cur() > '9') return fail(peek_err("invalid number"));
    bool is_float = false;
    if (cur() == '0') {
      ++index;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
      if (!eof() && cur() >= '0' && cur() <= '9') return fail(peek_err("invalid number"));
    } else {
      while (!eof() && cur() >= '0' && cur() <= '9') ++index;
    }
    if (!eof() && cur() == '.') {
      is_float = true;
      ++index;
      if (eof()) return fail(err("EOF while parsing a value"));
      if (cur() < '0' || cur() > '9') return fail(peek_err("invalid number"));
      while (!eof() && cur() >= '0' && cur() <= '9') ++index;
    }
    bool negative_exponent = false;
    if (!eof() && (cur() == 'e' || cur() == 'E')) {
      is_float = true;
      ++index;
      if (!eof() && (cur() == '+' || cur() == '-')) {
        // Kept for the range check below, which uses it to tell a result too small from one too
        // large.
        negative_exponent = cur() == '-';
        ++index;
      }
      if (eof()) return fail(err("EOF while parsing a value"));
      if (cur() < '0' || cur() > '9') return fail(peek_err("invalid number"));
      while (!eof() && cur() >= '0' && cur() <= '9') ++index;
    }
    const std::string_view s = text.substr(start, index - start);
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), i);
        if (r.ec == std::errc()) {
          // "-0" comes out as PosInt 0, which keeps NegInt strictly negative.
          if (i == 0) return Number{Number::Type::PosInt, 0};
          return Number{Number::Type::NegInt, 0, i};
        }
      } else {
        std::uint64_t u = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), u);
        if (r.ec == std::errc()) return Number{Number::Type::PosInt, u};
      }
      // Integers beyond both 64-bit ranges are read as floating values.
    }
    // Reached by fractions, exponents and integers too long for 64 bits: 18446744073709551616, one
    // above the unsigned maximum, arrives here and becomes a Float.
    double f = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), f);
    // from_chars gives the same code for overflow and underflow, so the exponent's sign decides:
    // "1e400" is an error, while "1e-400" becomes 0.0 and "-1e-400" becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      if (!negative_exponent) return fail(err("number out of range"));
      f = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(f)) {
      return fail(err("number out of range"));
    }
    return Number{Number::Type::Float, 0, 0, f};
  }

  Result<std::uint16_t> hex4() {
    std::uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(err("EOF while parsing a string"));
      const char c = cur();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail(peek_err("invalid escape"));
      v = static_cast<std::uint16_t>(v * 16 + d);
      ++index;
    }
    return v;
  }

  // At the opening quote.
  Result<std::string> string() {
    ++index;
    std::string out;
    while (true) {
      // Copies the plain stretch up to a quote, backslash or control character in one go. The
      // comparison is unsigned, since UTF-8 bytes from 0x80 up would be negative as signed char
      // and look like control characters.
      const std::size_t run = index;
      while (!eof() && cur() != '"' && cur() != '\\' && static_cast<unsigned char>(cur()) >= 0x20) ++index;
      const std::string_view chunk = text.substr(run, index - run);
      // Checking stretch by stretch is enough: the bytes of a multi-byte UTF-8 sequence are all
      // 0x80 or higher, so a stretch never ends inside a valid one.
      if (!text::is_valid_utf8(chunk)) return fail(err("invalid unicode code point"));
      out.append(chunk);
      if (eof()) return fail(err("EOF while parsing a string"));
      const char c = cur();
      // Moves past the character before judging it, so the control character error counts it in
      // the column.
      ++index;
      if (c == '"') return out;
      if (c != '\\') return fail(err("control character (\\u0000-\\u001F) found while parsing a string"));
      if (eof()) return fail(err("EOF while parsing a string"));
      const char e = cur();
      ++index;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const auto hi = hex4();
          if (!hi) return fail(hi.error());
          char32_t cp = *hi;
          // A low surrogate cannot come first; it is only accepted below as the second half of a
          // pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(err("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (index + 1 >= text.size() || text[index] != '\\' || text[index + 1] != 'u') {
              return fail(err("unexpected end of hex escape"));
            }
            index += 2;
            const auto lo = hex4();
            if (!lo) return fail(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail(err("lone leading surrogate in hex escape"));
            // Joins the pair, each half giving 10 bits: for D83D and DE00, 0x3D shifted by 10 is
            // 0xF400, plus 0x200 and 0x10000 makes 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default: return fail(err("invalid escape"));
      }
    }
  }

  Status enter(char open) {
    // Fails before the bracket is consumed or a flag is pushed.
    if (--remaining_depth == 0) return fail(peek_err("recursion limit exceeded"));
    (void)open;
    ++index;
    first.push_back(true);
    return {};
  }
  // Undoes one enter(). array_next(), object_next() and leave_fixed_array() call it as they
  // consume the closing bracket, so their callers must not do so again.
  void leave() {
    ++remaining_depth;
    first.pop_back();
  }

  // Builds a free value; depth counted as for records.
  // An uploaded file's content comes as an array of byte values that may
  // run to hundreds of megabytes: read as one compact byte string rather
  // than a node per element. Anything but plain integers from 0 to 255
  // leaves the array to the ordinary reader (and its error texts).
  std::optional<std::vector<std::uint8_t>> byte_array() {
    // Scans with its own offset and sets index only on success, so after none the ordinary reader
    // starts from the same place.
    std::size_t i = index;
    const auto ws = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
    };
    ws();
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    if (!elisions.empty()) {
      if (auto read = read_ahead_bytes(i)) {
        // Steps over the "[]" that stands for the array in the kept text.
        index = i + 2;
        return read;
      }
    }
    ++i;
    std::vector<std::uint8_t> bytes;
    // An element takes at least two characters, its digit and a comma or bracket, so half the
    // remaining text is room enough. The cap keeps the first reservation to 524288 bytes; longer
    // arrays grow as they are read.
    bytes.reserve(std::min<std::size_t>(text.size() - i, std::size_t{1} << 20) / 2);
    ws();
    if (i < text.size() && text[i] == ']') {
      index = i + 1;
      return bytes;
    }
    while (true) {
      ws();
      const std::size_t start = i;
      unsigned value = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) value = value * 10 + (text[i++] - '0');
      // The scan stops after four digits, which shows that a number is too long without letting
      // value overflow.
      const std::size_t digits = i - start;
      // Accepts 0 to 255 as JSON writes them: "0" and "255" pass, "256" and "07" do not. Zero
      // digits covers a minus sign, a string, a nested array and the gap after a trailing comma.
      if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
      // "1.5" and "1e2" begin like plain integers, so the character after the digits has to be
      // checked too.
      if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(value));
      ws();
      if (i >= text.size()) return std::nullopt;
      if (text[i] == ']') break;
      if (text[i] != ',') return std::nullopt;
      ++i;
    }
    index = i + 1;
    return bytes;
  }

  // Recurses once per nesting level; enter() bounds the depth, and with it the call stack.
  Result<nlohmann::json> value() {
    const auto kind = TRY(peek_kind());
    switch (kind) {
      case Kind::Null: TRY_VOID(ident("null")); return nlohmann::json(nullptr);
      case Kind::Bool:
        if (cur() == 't') {
          TRY_VOID(ident("true"));
          return nlohmann::json(true);
        }
        TRY_VOID(ident("false"));
        return nlohmann::json(false);
      case Kind::Number: {
        const auto n = TRY(number());
        if (n.type == Number::Type::PosInt) return nlohmann::json(n.u);
        if (n.type == Number::Type::NegInt) return nlohmann::json(n.i);
        return nlohmann::json(n.f);
      }
      case Kind::String: return nlohmann::json(TRY(string()));
      case Kind::Array: {
        TRY_VOID(enter('['));
        auto arr = nlohmann::json::array();
        while (TRY(array_next())) arr.push_back(TRY(value()));
        return arr;
      }
      case Kind::Object: {
        TRY_VOID(enter('{'));
        auto obj = nlohmann::json::object();
        while (true) {
          auto key = TRY(object_next());
          if (!key) break;
          // The name is tested at every depth, not just at the top. byte_array() skips the white
          // space after the colon itself, and when it declines, the member is read below like any
          // other.
          if (compact_bytes && *key == "fileBytes") {
            if (auto bytes = byte_array()) {
              obj[*key] = nlohmann::json::binary(std::move(*bytes));
              continue;
            }
          }
          // Assigning by key means that a name met twice in a free value keeps the value read
          // last.
          obj[*key] = TRY(value());
        }
        return obj;
      }
    }
    return nlohmann::json();
  }

  // Stands before an element: consumes the comma between elements, or the closing bracket and with
  // it the container's state. After false, the innermost flag belongs to the enclosing container
  // again.
  Result<bool> array_next() {
    skip_ws();
    if (first.back()) {
      if (eof()) return fail(peek_err("EOF while parsing a list"));
      if (cur() == ']') {
        ++index;
        leave();
        return false;
      }
      first.back() = false;
      return true;
    }
    if (eof()) return fail(peek_err("EOF while parsing a list"));
    if (cur() == ']') {
      ++index;
      leave();
      return false;
    }
    if (cur() != ',') return fail(peek_err("expected `,` or `]`"));
    ++index;
    skip_ws();
    // Without this test "[1,]" would be reported as a missing value. End of text after the comma
    // is left to the peek at the next element.
    if (!eof() && cur() == ']') return fail(peek_err("trailing comma"));
    return true;
  }

  // On return with a name the colon is consumed and the reader stands before the value. At "}" the
  // object's state is dropped and none is returned.
  Result<std::optional<std::string>> object_next() {
    skip_ws();
    if (eof()) return fail(peek_err("EOF while parsing an object"));
    if (first.back()) {
      if (cur() == '}') {
        ++index;
        leave();
        return std::optional<std::string>();
      }
      first.back() = false;
    } else {
      if (cur() == '}') {
        ++index;
        leave();
        return std::optional<std::string>();
      }
      if (cur() != ',') return fail(peek_err("expected `,` or `}`"));
      ++index;
      skip_ws();
      if (eof()) return fail(peek_err("EOF while parsing a value"));
      if (cur() == '}') return fail(peek_err("trailing comma"));
    }
    if (cur() != '"') return fail(peek_err("key must be a string"));
    auto key = TRY(string());
    skip_ws();
    if (eof()) return fail(peek_err("EOF while parsing an object"));
    if (cur() != ':') return fail(peek_err("expected `:`"));
    ++index;
    return std::optional<std::string>(std::move(key));
  }

  // Skips one value without a depth limit (an explicit stack of brackets).
  Status skip_value() {
    // Holds the opening bracket of each container entered here, so the loop knows which closing
    // rules apply. It is empty again exactly when the one value asked for has ended.
    std::vector<char> open;
    do {
      const auto kind = TRY(peek_kind());
      switch (kind) {
        case Kind::Null: TRY_VOID(ident("null")); break;
        case Kind::Bool: TRY_VOID(ident(cur() == 't' ? "true" : "false")); break;
        case Kind::Number: TRY(number()); break;
        case Kind::String: TRY(string()); break;
        case Kind::Array:
        case Kind::Object: {
          const char c = cur();
          ++index;
          // Pushed directly and not through enter(), so remaining_depth is neither checked nor
          // changed.
          first.push_back(true);
          open.push_back(c);
          break;
        }
      }
      // Close finished containers and move to the next value.
      while (!open.empty()) {
        // Breaking out means another value must be read; continuing means a container closed and
        // its parent is looked at next. In "[[],1]" the inner "]" continues to the outer array,
        // whose comma breaks out to read 1, and the last "]" empties the stack.
        if (open.back() == '[') {
          skip_ws();
          if (first.back()) {
            if (eof()) return fail(peek_err("EOF while parsing a list"));
            if (cur() == ']') {
              ++index;
              first.pop_back();
              open.pop_back();
              continue;
            }
            first.back() = false;
            break;
          }
          if (eof()) return fail(peek_err("EOF while parsing a list"));
          if (cur() == ']') {
            ++index;
            first.pop_back();
            open.pop_back();
            continue;
          }
          if (cur() != ',') return fail(peek_err("expected `,` or `]`"));
          ++index;
          skip_ws();
          if (!eof() && cur() == ']') return fail(peek_err("trailing comma"));
          break;
        }
        // An object: the next key, or its end.
        skip_ws();
        if (eof()) return fail(peek_err("EOF while parsing an object"));
        if (cur() == '}') {
          ++index;
          first.pop_back();
          open.pop_back();
          continue;
        }
        if (!first.back()) {
          if (cur() != ',') return fail(peek_err("expected `,` or `}`"));
          ++index;
          skip_ws();
          if (eof()) return fail(peek_err("EOF while parsing a value"));
          if (cur() == '}') return fail(peek_err("trailing comma"));
        }
        first.back() = false;
        if (cur() != '"') return fail(peek_err("key must be a string"));
        // The name is parsed for its syntax and dropped, so bad escapes or invalid UTF-8 fail even
        // in skipped parts.
        TRY(string());
        skip_ws();
        if (eof()) return fail(peek_err("EOF while parsing an object"));
        if (cur() != ':') return fail(peek_err("expected `:`"));
        ++index;
        break;
      }
    } while (!open.empty());
    return {};
  }
};

// Keeps a view, not a copy: the text must outlive the source.
TextSource::TextSource(std::string_view text) : impl_(std::make_unique<Impl>()) { impl_->text = text; }
TextSource::TextSource(std::string_view text, std::vector<Elision> elisions) : TextSource(text) {
  impl_->elisions = std::move(elisions);
  // Switched on even when the list is empty, so a "fileBytes" array still present as text is held
  // compactly too.
  impl_->compact_bytes = true;
}
TextSource::~TextSource() = default;

Result<Kind> TextSource::peek() { return impl_->peek_kind(); }
Status TextSource::take_null() { return impl_->ident("null"); }
Result<bool> TextSource::take_bool() {
  // peek() saw "t" or "f", so a single comparison picks the word and ident() checks the rest.
  if (impl_->cur() == 't') {
    TRY_VOID(impl_->ident("true"));
    return true;
  }
  TRY_VOID(impl_->ident("false"));
  return false;
}
Result<Number> TextSource::take_number() { return impl_->number(); }
Result<std::string> TextSource::take_string() { return impl_->string(); }
Result<Value> TextSource::take_value() {
  // Compact byte arrays stay compact in this value, unlike in ValueSource::take_value(), so a
  // later ValueSource over it can offer them through take_bytes().
  auto v = TRY(impl_->value());
  return Value(std::move(v));
}
Status TextSource::skip() { return impl_->skip_value(); }

Result<std::string> TextSource::describe_next() {
  // Also skips white space, which the take calls below depend on, since they start at the current
  // character.
  const auto kind = TRY(peek());
  switch (kind) {
    case Kind::Null: TRY_VOID(take_null()); return found_null();
    case Kind::Bool: return found_bool(TRY(take_bool()));
    case Kind::Number: {
      const auto n = TRY(take_number());
      if (n.type == Number::Type::PosInt) return found_unsigned(n.u);
      if (n.type == Number::Type::NegInt) return found_signed(n.i);
      return found_float(n.f);
    }
    case Kind::String: return found_string(TRY(take_string()));
    // Arrays and objects are not consumed, so the error's position is at their opening bracket.
    case Kind::Array: return found_sequence();
    case Kind::Object: return found_map();
  }
  return found_null();
}

Status TextSource::enter_array() { return impl_->enter('['); }
Result<bool> TextSource::has_element() { return impl_->array_next(); }

// Expects the record's last field to have been read and the array still open. After a
// has_element() that returned false the bracket is already consumed, and this call would act on
// the enclosing container.
Status TextSource::leave_fixed_array() {
  auto& s = *impl_;
  s.skip_ws();
  if (s.eof()) return fail(s.peek_err("EOF while parsing a list"));
  if (s.cur() == ']') {
    ++s.index;
    s.leave();
    return {};
  }
  // A comma is consumed only to tell "[1,2,]", a trailing comma, from "[1,2,3]", where the error
  // points at the first surplus element.
  if (s.cur() == ',') {
    ++s.index;
    s.skip_ws();
    if (!s.eof() && s.cur() == ']') return fail(s.peek_err("trailing comma"));
  }
  return fail(s.peek_err("trailing characters"));
}

Status TextSource::enter_object() { return impl_->enter('{'); }
Result<std::optional<std::string>> TextSource::next_key() { return impl_->object_next(); }

std::string TextSource::error(std::string message) { return impl_->err(std::move(message)); }

std::size_t TextSource::offset() const { return impl_->sent_offset(impl_->index); }

Status TextSource::finish() {
  impl_->skip_ws();
  if (!impl_->eof()) return fail(impl_->peek_err("trailing characters"));
  return {};
}

}  // namespace tovemar::json
