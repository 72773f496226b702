// Reading the command channel: request lines in pieces, uploaded bytes decoded
// as they arrive.
#include "host/request_reader.h"

#include <errno.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "host/request_id.h"
#include "json/json.h"

namespace tovemar::host {

ReadSome read_fd(int fd) {
  return [fd](char* into, std::size_t capacity) -> std::size_t {
    while (true) {
      const ssize_t n = ::read(fd, into, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read error ends the input, as it ends std::getline.
      if (errno != EINTR) return 0;
    }
  };
}

namespace {

// Decoded bytes: written into a small buffer that stays in the cache and
// appended to one vector a few kilobytes at a time. The vector is sized
// first from the size the request declared ("sizeBytes" before the array),
// so an upload of the declared size is never copied to grow it; a wrong
// declaration only costs growing, or giving back what was not used.
class ByteSink {
 public:
  // A declared size above this only sizes the buffer this far: no upload
  // the commands take comes near it.
  static constexpr std::uint64_t kLargestReservation = std::uint64_t{1} << 30;

  explicit ByteSink(std::optional<std::uint64_t> declared) {
    if (!declared || *declared == 0) return;
    try {
      out_.reserve(static_cast<std::size_t>(std::min(*declared, kLargestReservation)));
    } catch (const std::exception&) {
      // Refused by the system: the vector grows as it fills instead.
    }
  }

  void put(std::uint8_t v) {
    if (n_ == kStage) flush();
    stage_[n_++] = v;
  }

  // The common case: elements of one to three digits each followed by its
  // comma. Reads from text[i] while the text before `end` allows, and stops
  // before anything else (white space, a leading zero, a value above 255,
  // the closing bracket, an element cut by the end of the buffer); returns
  // where it stopped. The commas of sixteen characters are found at once,
  // so no element waits for the one before it to be decoded (random bytes
  // take one, two and three digits alike, which a test per character would
  // mispredict).
  std::size_t put_plain_elements(const char* text, std::size_t i, std::size_t end) {
    std::size_t n = n_;
    const auto put_one = [&](std::uint8_t v) {
      if (n == kStage) {
        n_ = n;
        flush();
        n = 0;
      }
      stage_[n++] = v;
    };
#if defined(__SSE2__)
    const __m128i comma_chars = _mm_set1_epi8(',');
    const __m128i zero_char = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    // Sixteen characters, and three more readable past the last start.
    while (i + 19 <= end) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      const __m128i is_comma = _mm_cmpeq_epi8(block, comma_chars);
      const __m128i digit = _mm_sub_epi8(block, zero_char);
      const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
      auto commas = static_cast<std::uint32_t>(_mm_movemask_epi8(is_comma));
      // Only digits and commas: each element needs only its length checked.
      const bool clean = _mm_movemask_epi8(_mm_or_si128(is_comma, is_digit)) == 0xFFFF;
      std::size_t start = i;
      bool stopped = false;
      while (commas != 0) {
        const std::size_t comma = i + static_cast<std::size_t>(__builtin_ctz(commas));
        commas &= commas - 1;
        const auto v = clean ? digits_element(text + start, comma - start) : element(text + start, comma - start);
        if (!v) {
          stopped = true;
          break;
        }
        put_one(*v);
        start = comma + 1;
      }
      if (stopped || start == i) {
        i = start;
        break;
      }
      i = start;
    }
#endif
    while (i + 4 <= end) {
      std::uint32_t w;
      std::memcpy(&w, text + i, 4);
      const std::uint32_t x = little_endian(w) ^ 0x2C2C2C2Cu;
      // The first comma among the four, from the zero bytes of w ^ ",,,,".
      const std::uint32_t commas = (x - 0x01010101u) & ~x & 0x80808080u;
      if (commas == 0) break;
      const unsigned len = static_cast<unsigned>(__builtin_ctz(commas)) >> 3;
      const auto v = element(text + i, len);
      if (!v) break;
      put_one(*v);
      i += len + 1;
    }
    n_ = n;
    return i;
  }

  static std::uint32_t little_endian(std::uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(w);
    return w;
  }

  // The element of `len` characters at p (four characters readable there):
  // one to three digits, no leading zero, at most 255.
  static std::optional<std::uint8_t> element(const char* p, std::size_t len) {
    if (len - 1 > 2) return std::nullopt;
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    w = little_endian(w);
    const std::uint32_t mask = (std::uint32_t{1} << (8 * len)) - 1;
    // Each a digit.
    if ((((w + 0x46464646u) | (w - 0x30303030u)) & 0x80808080u & mask) != 0) return std::nullopt;
    return value_of(w, len);
  }

  // The same for characters known to be digits.
  static std::optional<std::uint8_t> digits_element(const char* p, std::size_t len) {
    if (len - 1 > 2) return std::nullopt;
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return value_of(little_endian(w), len);
  }

  static std::optional<std::uint8_t> value_of(std::uint32_t w, std::size_t len) {
    const std::uint32_t mask = (std::uint32_t{1} << (8 * len)) - 1;
    // Right-aligned into three places: hundreds, tens, units.
    const std::uint32_t d = ((w - 0x30303030u) & mask) << (24 - 8 * len);
    const unsigned v = (d & 0xFF) * 100 + ((d >> 8) & 0xFF) * 10 + ((d >> 16) & 0xFF);
    if (v > 255 || (len > 1 && (w & 0xFF) == '0')) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }

  std::size_t size() const { return out_.size() + n_; }

  template <class F>
  void each(F&& f) const {
    for (const auto v : out_) f(v);
    for (std::size_t k = 0; k < n_; ++k) f(stage_[k]);
  }

  std::vector<std::uint8_t> take() {
    flush();
    // Much more reserved than read (a size declared too large): keep only
    // what was read.
    if (out_.capacity() / 2 > out_.size()) out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kStage = 4096;

  void flush() {
    out_.insert(out_.end(), stage_, stage_ + n_);
    n_ = 0;
  }

  std::vector<std::uint8_t> out_;
  std::uint8_t stage_[kStage];
  std::size_t n_ = 0;
};

// Where the reader stands in a line, outside the byte arrays it decodes.
struct LineScan {
  bool in_string = false;
  bool escape = false;
  std::size_t depth = 0;
  // The string being read, with its quotes, while it is short enough to be
  // "fileBytes" or a way of writing "id".
  static constexpr std::size_t kNameCapture = 15;  // held without an allocation
  std::string name;
  bool name_long = false;
  // A string named "fileBytes", then its ':': a "[" next opens its array.
  // A string named "sizeBytes", its ':', then digits: the size the line
  // declares for its bytes (the last such), which sizes their buffer.
  enum class Key : std::uint8_t { None, FileBytes, FileBytesColon, SizeBytes, SizeBytesColon, SizeDigits };
  Key key = Key::None;
  std::optional<std::uint64_t> declared_size;
  // Inside the value of the line's top-level "id", which the host echoes as
  // written: nothing in it is left out.
  bool last_top_string_is_id = false;
  bool in_id = false;

  void capture(char c) {
    if (name.size() < kNameCapture) {
      name.push_back(c);
    } else {
      name_long = true;
    }
  }
  void open_string() {
    in_string = true;
    name.assign(1, '"');
    name_long = false;
    key = Key::None;
  }
  void close_string() {
    in_string = false;
    key = Key::None;
    if (!name_long && name == "\"fileBytes\"") key = Key::FileBytes;
    if (!name_long && name == "\"sizeBytes\"") key = Key::SizeBytes;
    if (depth == 1) last_top_string_is_id = !name_long && names_id(name);
  }
  void colon() {
    key = key == Key::FileBytes ? Key::FileBytesColon : key == Key::SizeBytes ? Key::SizeBytesColon : Key::None;
    if (depth == 1) in_id = last_top_string_is_id;
  }
  bool opens_byte_array() const { return key == Key::FileBytesColon && !(in_id && depth >= 2); }
  // Any other character outside strings.
  void other(char c) {
    const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
    if (d > 9 || (key != Key::SizeBytesColon && key != Key::SizeDigits)) {
      key = Key::None;
      return;
    }
    if (key == Key::SizeBytesColon) declared_size = 0;
    key = Key::SizeDigits;
    // Saturates: only a size for the buffer.
    declared_size = *declared_size > (UINT64_MAX - 9) / 10 ? UINT64_MAX : *declared_size * 10 + d;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

struct RequestReader::Impl {
  ReadSome input;
  std::unique_ptr<char[]> buf;
  std::size_t capacity = 0;
  std::size_t pos = 0;
  std::size_t end = 0;
  bool ended = false;

  bool fill() {
    if (ended) return false;
    pos = 0;
    end = input(buf.get(), capacity);
    if (end == 0) ended = true;
    return end != 0;
  }

  // Just past the "[" of a "fileBytes" array, which `line` ends with. Reads
  // the array as plain integers from 0 to 255 into bytes and keeps "[]"; at
  // anything else (a value the byte reader would not take, the end of the
  // line), writes the elements read so far back as text (in their shortest
  // form, the shortening counted as an elision) with the current element's
  // text, and stops before the character it could not take, inside the
  // array. True when the array was read whole.
  bool decode_byte_array(RequestLine& line, std::optional<std::uint64_t> declared_size) {
    enum class At : std::uint8_t { Open, Element, Digits, AfterDigits };
    ByteSink bytes(declared_size);
    std::string pending;  // the current element's text, since the last ','
    std::size_t raw = 0;  // characters read since the "["
    At at = At::Open;
    unsigned value = 0;
    unsigned digits = 0;
    while (true) {
      if (pos == end && !fill()) break;
      const char* b = buf.get();
      if ((at == At::Open || at == At::Element) && pending.empty()) {
        const std::size_t i = bytes.put_plain_elements(b, pos, end);
        if (i != pos) {
          raw += i - pos;
          pos = i;
          at = At::Element;
          continue;
        }
      }
      const char c = b[pos];
      const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
      bool take = true;  // c belongs to the current element
      bool close = false;
      switch (at) {
        case At::Open:
        case At::Element:
          if (is_space(c)) break;
          if (d <= 9) {
            value = d;
            digits = 1;
            at = At::Digits;
            break;
          }
          if (at == At::Open && c == ']') {
            close = true;
            break;
          }
          take = false;
          break;
        case At::Digits:
          if (d <= 9) {
            // No leading zero, at most three digits, at most 255.
            if (value == 0 || digits == 3 || value * 10 + d > 255) {
              take = false;
              break;
            }
            value = value * 10 + d;
            ++digits;
            break;
          }
          if (is_space(c)) {
            at = At::AfterDigits;
            break;
          }
          [[fallthrough]];
        case At::AfterDigits:
          if (is_space(c)) break;
          if (c == ',' || c == ']') {
            bytes.put(static_cast<std::uint8_t>(value));
            if (c == ']') {
              close = true;
              break;
            }
            ++pos;
            ++raw;
            pending.clear();
            at = At::Element;
            continue;
          }
          take = false;
          break;
      }
      if (close) {
        ++pos;
        line.elisions.push_back({line.text.size(), raw, bytes.take()});
        line.text.push_back(']');
        return true;
      }
      if (!take) break;
      pending.push_back(c);
      ++pos;
      ++raw;
    }
    // Back to text: the elements read, shortest form, then the current one.
    std::string read;
    read.reserve(bytes.size() * 4);
    bytes.each([&](std::uint8_t v) {
      char digits_text[4];
      const auto r = std::to_chars(digits_text, digits_text + sizeof digits_text, unsigned{v});
      read.append(digits_text, r.ptr);
      read.push_back(',');
    });
    const std::size_t consumed = raw - pending.size();
    line.text += read;
    if (consumed > read.size()) line.elisions.push_back({line.text.size(), consumed - read.size(), std::nullopt});
    line.text += pending;
    return false;
  }
};

RequestReader::RequestReader(ReadSome input, std::size_t chunk_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->input = std::move(input);
  impl_->capacity = std::max<std::size_t>(chunk_bytes, 1);
  impl_->buf = std::make_unique_for_overwrite<char[]>(impl_->capacity);
}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

bool RequestReader::next(RequestLine& line) {
  auto& s = *impl_;
  line.text.clear();
  line.elisions.clear();
  LineScan scan;
  bool any = false;
  while (true) {
    if (s.pos == s.end && !s.fill()) return any;
    any = true;
    const char* b = s.buf.get();
    std::size_t i = s.pos;
    std::size_t run = i;  // start of the text not yet kept
    while (i < s.end) {
      const char c = b[i];
      if (c == '\n') {
        line.text.append(b + run, i - run);
        s.pos = i + 1;
        return true;
      }
      if (scan.in_string) {
        if (scan.escape) {
          scan.escape = false;
        } else if (c == '\\') {
          scan.escape = true;
        } else if (c == '"') {
          scan.capture(c);
          scan.close_string();
          ++i;
          continue;
        }
        scan.capture(c);
        ++i;
        continue;
      }
      switch (c) {
        case ' ':
        case '\t':
        case '\r': break;
        case '"': scan.open_string(); break;
        case ':': scan.colon(); break;
        case '{':
          ++scan.depth;
          scan.key = LineScan::Key::None;
          break;
        case '}':
          if (scan.depth > 0) --scan.depth;
          scan.key = LineScan::Key::None;
          break;
        case ']':
          if (scan.depth > 0) --scan.depth;
          scan.key = LineScan::Key::None;
          break;
        case '[': {
          const bool bytes = scan.opens_byte_array();
          scan.key = LineScan::Key::None;
          if (!bytes) {
            ++scan.depth;
            break;
          }
          line.text.append(b + run, i + 1 - run);
          s.pos = i + 1;
          // Read whole, the array is closed again; otherwise the reader
          // stands inside it.
          if (!s.decode_byte_array(line, scan.declared_size)) ++scan.depth;
          b = s.buf.get();
          i = run = s.pos;
          continue;
        }
        default: scan.other(c); break;
      }
      ++i;
    }
    line.text.append(b + run, i - run);
    s.pos = i;
  }
}

// ---------------------------------------------------------------------------
// What a line asks for

namespace {

// Lines refused for their depth, a number out of range or the text inside a
// string (invalid UTF-8, a lone surrogate, a bad escape: a title cut
// mid-emoji by an interface) still have a readable structure, so their id can
// be found and echoed; a client pipelining requests then knows which failed.
// A line whose structure breaks answers null.
bool structure_still_readable(std::string_view error) {
  static constexpr std::string_view kReadable[] = {
      "recursion limit exceeded",          "number out of range",
      "invalid unicode code point",        "lone leading surrogate in hex escape",
      "unexpected end of hex escape",      "invalid escape",
      "control character (\\u0000-\\u001F) found while parsing a string",
  };
  for (const auto start : kReadable) {
    if (error.starts_with(start)) return true;
  }
  return false;
}

std::optional<std::string> decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

HostRequest read_request(RequestLine line) {
  if (line.text.find_first_not_of(" \t\r") == std::string::npos) return BlankLine{};

  auto parsed = json::parse(line.text, std::move(line.elisions));
  if (!parsed) {
    const auto id_text = structure_still_readable(parsed.error()) ? request_id_text(line.text) : std::nullopt;
    return LineRefused{id_text.value_or("null"), "request is not valid JSON: " + parsed.error()};
  }
  nlohmann::json& req = parsed->get();
  if (!req.is_object()) return LineRefused{"null", "request must be a JSON object"};
  // The id as it was written (a large integer, an exponent, the order of
  // an object's keys), not as read back.
  std::string id_text = request_id_text(line.text).value_or("null");
  // The desktop's side: a platform line acts as the user or looks at
  // what the desktop shows.
  if (const auto platform_it = req.find("platform"); platform_it != req.end()) {
    if (!platform_it->is_string()) return LineRefused{std::move(id_text), "\"platform\" must be a string"};
    std::string action = platform_it->get<std::string>();
    return PlatformLine{std::move(id_text), std::move(action), std::move(*parsed)};
  }
  const auto cmd_it = req.find("cmd");
  if (cmd_it == req.end() || !cmd_it->is_string()) {
    return LineRefused{std::move(id_text), "request needs a string \"cmd\""};
  }

  CommandLine command{std::move(id_text), {}};
  platform::CommandInvocation& inv = command.invocation;
  inv.name = cmd_it->get<std::string>();
  if (const auto origin_it = req.find("origin"); origin_it != req.end()) {
    if (!origin_it->is_string()) return LineRefused{std::move(command.id_text), "\"origin\" must be a string"};
    if (!config::is_local_origin(origin_it->get<std::string>())) inv.remote_origin = origin_it->get<std::string>();
  }
  const auto window_it = req.find("window");
  if (window_it == req.end()) {
    inv.window_label = "main";
  } else if (window_it->is_string()) {
    inv.window_label = window_it->get<std::string>();
  } else if (!window_it->is_null()) {
    return LineRefused{std::move(command.id_text), "\"window\" must be a string or null"};
  }
  const auto bytes_it = req.find("bytes");
  if (bytes_it != req.end()) {
    if (!bytes_it->is_string()) return LineRefused{std::move(command.id_text), "\"bytes\" must be a base64 string"};
    auto bytes = decode_base64(bytes_it->get<std::string>());
    if (!bytes) return LineRefused{std::move(command.id_text), "\"bytes\" must be a base64 string"};
    inv.payload.body = std::move(*bytes);
  } else {
    // Moved, not copied: an upload's bytes travel on with the arguments.
    const auto args_it = req.find("args");
    inv.payload.body = json::Value(args_it == req.end() ? nlohmann::json::object() : std::move(*args_it));
  }
  return command;
}

}  // namespace tovemar::host
