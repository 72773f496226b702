// JSON text writer.
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/describe.h"
#include "util/text.h"

namespace tovemar::json {

namespace {

// What a byte asks of the quoting loop: nothing (copied with its run), an
// escape, or the check of the UTF-8 sequence it starts.
enum : std::uint8_t { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

template <class I>
void append_integer(std::string& out, I i) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

bool append_quoted(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  // No reserve here: an exact reserve would end the buffer's geometric growth
  // and copy a large answer again for every string.
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (kByteClass[c]) {
      case kPlain: ++i; break;
      case kMultiByte: {
        const auto d = text::decode_utf8(s, i);
        if (!d.valid) {
          out.resize(mark);
          return false;
        }
        i += d.len;
        break;
      }
      default:
        out.append(s.data() + run, i - run);
        append_escape(out, c);
        run = ++i;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

void Writer::newline() {
  out_->push_back('\n');
  out_->append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  if (levels_.empty()) return;
  auto& level = levels_.back();
  if (level.after_key) {
    level.after_key = false;
    return;
  }
  if (!level.first) out_->push_back(',');
  level.first = false;
  if (indent_ > 0) newline();
}

void Writer::null() {
  before_value();
  *out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  *out_ += b ? "true" : "false";
}
void Writer::int64(std::int64_t i) {
  before_value();
  append_integer(*out_, i);
}
void Writer::uint64(std::uint64_t u) {
  before_value();
  append_integer(*out_, u);
}
void Writer::float64(double f) {
  before_value();
  *out_ += float_json_text(f);
}

void Writer::float32(float f) {
  before_value();
  *out_ += float32_json_text(f);
}

void Writer::string(std::string_view s) {
  before_value();
  if (!append_quoted(*out_, s)) {
    if (!error_) {
      std::size_t at = 0;
      while (at < s.size() && text::decode_utf8(s, at).valid) at += text::decode_utf8(s, at).len;
      error_ = fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", at,
                           static_cast<unsigned char>(s[at]));
    }
    *out_ += "\"\"";
  }
}

void Writer::begin_object() {
  before_value();
  out_->push_back('{');
  levels_.push_back({});
}

void Writer::key(std::string_view k) {
  auto& level = levels_.back();
  // Compact text and a short name of plain bytes (every record's member
  // names): separator, quoted name and colon go out in one append.
  constexpr std::size_t kShortKey = 60;
  if (indent_ == 0 && k.size() <= kShortKey) {
    // Every byte is tested without a branch per byte; the names of a record
    // are a few bytes long and written once per member of every row.
    std::uint8_t special = 0;
    for (const char c : k) special |= kByteClass[static_cast<unsigned char>(c)];
    if (special == kPlain) {
      const bool comma = !level.first;
      const std::size_t n = k.size() + 3 + (comma ? 1 : 0);
      const std::size_t at = out_->size();
      out_->resize_and_overwrite(at + n, [&](char* p, std::size_t) {
        char* d = p + at;
        if (comma) *d++ = ',';
        *d++ = '"';
        if (!k.empty()) std::memcpy(d, k.data(), k.size());
        d += k.size();
        *d++ = '"';
        *d = ':';
        return at + n;
      });
      level.first = false;
      level.after_key = true;
      return;
    }
  }
  if (!level.first) out_->push_back(',');
  level.first = false;
  if (indent_ > 0) newline();
  if (!append_quoted(*out_, k)) {
    if (!error_) error_ = "invalid UTF-8 in object key";
    *out_ += "\"\"";
  }
  *out_ += indent_ > 0 ? ": " : ":";
  level.after_key = true;
}

void Writer::end_object() {
  const bool empty = levels_.back().first;
  levels_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_->push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_->push_back('[');
  levels_.push_back({});
}

void Writer::end_array() {
  const bool empty = levels_.back().first;
  levels_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_->push_back(']');
}

void Writer::value(const Value& v) { value(v.get()); }

void Writer::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: null(); break;
    case nlohmann::json::value_t::boolean: boolean(v.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: int64(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: uint64(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: float64(v.get<double>()); break;
    case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary:
      // A byte array a request held compactly: the numbers it was.
      begin_array();
      for (const std::uint8_t b : v.get_binary()) uint64(b);
      end_array();
      break;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
  }
}

}  // namespace tovemar::json
