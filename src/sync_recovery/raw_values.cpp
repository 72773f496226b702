// Raw stored values, their comparison and their exact rendering.
#include "sync_recovery/raw_values.h"

#include <bit>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace tovemar::sync_recovery {

// The type test is needed because bytes stays empty for numbers and NULL. A blob is not readable
// text even when its bytes are valid UTF-8.
bool RawValue::is_readable_text() const { return type == db::ColumnType::Text && text::is_valid_utf8(bytes); }

bool same_raw_value(const RawValue& a, const RawValue& b) {
  // Comparing the class first keeps integer 1 and real 1.0 apart, and means the switch reads just
  // the field that both values have filled.
  if (a.type != b.type) return false;
  switch (a.type) {
    case db::ColumnType::Null: return true;
    case db::ColumnType::Integer: return a.integer == b.integer;
    case db::ColumnType::Float: return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real);
    case db::ColumnType::Text:
    case db::ColumnType::Blob: return a.bytes == b.bytes;
  }
  return false;
}

// Fills the one field that belongs to the class and leaves the others at their defaults. Text goes
// through the blob accessor so that its bytes arrive as stored.
RawValue read_raw_value(const db::Statement& stmt, int column) {
  RawValue v;
  v.type = stmt.column_type(column);
  switch (v.type) {
    case db::ColumnType::Integer: v.integer = stmt.column_i64(column); break;
    case db::ColumnType::Float: v.real = stmt.column_double(column); break;
    case db::ColumnType::Text:
    case db::ColumnType::Blob: v.bytes = stmt.column_blob_bytes(column); break;
    case db::ColumnType::Null: break;
  }
  return v;
}

std::string_view storage_class_name(db::ColumnType type) {
  switch (type) {
    case db::ColumnType::Integer: return "integer";
    case db::ColumnType::Float: return "real";
    case db::ColumnType::Text: return "text";
    case db::ColumnType::Blob: return "blob";
    case db::ColumnType::Null: break;
  }
  return "null";
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift within 0 to 15: byte 0xe9 gives "e" and "9". A signed char
  // could give a negative index.
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::optional<std::string> exact_text(const RawValue& v) {
  switch (v.type) {
    case db::ColumnType::Null: return std::nullopt;
    // fmt writes the magnitude of the smallest value without overflow.
    case db::ColumnType::Integer: return fmt::format("{}", v.integer);
    // Padding to 16 digits keeps leading zeros, so 1.0 becomes 3ff0000000000000 and 0.0 becomes
    // sixteen zeros.
    case db::ColumnType::Float: return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v.real));
    case db::ColumnType::Text:
    case db::ColumnType::Blob: return hex_lower(v.bytes);
  }
  return std::nullopt;
}

json::Value exact_value_json(const RawValue& v) {
  nlohmann::json out = nlohmann::json::object();
  const auto text = exact_text(v);
  // NULL becomes JSON null, while empty text becomes an empty string.
  out["exactValue"] = text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  out["storageClass"] = std::string(storage_class_name(v.type));
  return out;
}

// The array index pairs a value with its name in kOutboxColumnNames, so the caller must fill the
// columns in that order.
Result<std::string> build_raw_outbox_row_envelope(const std::array<RawValue, 13>& columns) {
  // Fixed key order, ASCII only: written by hand rather than through a map.
  std::string out;
  out.reserve(128);
  out += R"({"schemaVersion":1,"columns":[)";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":")";
    out += kOutboxColumnNames[i];
    out += R"(","value":{"storageClass":")";
    out += storage_class_name(columns[i].type);
    out += R"(","exactValue":)";
    const auto text = exact_text(columns[i]);
    // No JSON escaping is needed: exact_text yields digits, a minus sign or hexadecimal letters.
    // NULL is written without quotes.
    if (text) {
      out += '"';
      out += *text;
      out += '"';
    } else {
      out += "null";
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

}  // namespace tovemar::sync_recovery
