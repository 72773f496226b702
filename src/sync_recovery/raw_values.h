// Stored SQLite values taken as they are: read without conversion, compared
// bit for bit, and rendered with their storage class so that no byte and no
// bit is lost (integers in decimal, reals as their bit pattern, text and
// blobs as lower-case hexadecimal).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

struct RawValue {
  db::ColumnType type = db::ColumnType::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob

  bool is_text() const { return type == db::ColumnType::Text; }
  // Text whose bytes are valid UTF-8.
  bool is_readable_text() const;
  bool is_integer() const { return type == db::ColumnType::Integer; }
  bool is_null() const { return type == db::ColumnType::Null; }
};

// Same storage class and same value: integers and reals by their 64-bit
// pattern (so -0.0 differs from 0.0 and a NaN equals itself), text and blobs
// by their bytes.
bool same_raw_value(const RawValue& a, const RawValue& b);

// Branches on the storage class first; nothing is converted.
RawValue read_raw_value(const db::Statement& stmt, int column);

// "null", "integer", "real", "text" or "blob".
std::string_view storage_class_name(db::ColumnType type);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// The exact text of a value: null for NULL, else decimal, 16 hexadecimal
// digits of a real's bit pattern, or the hexadecimal bytes.
std::optional<std::string> exact_text(const RawValue& v);

// {"exactValue": ..., "storageClass": ...}, keys in byte order.
json::Value exact_value_json(const RawValue& v);

// The outbox columns in table order.
inline constexpr std::array<std::string_view, 13> kOutboxColumnNames = {
    "mutation_id", "device_id",    "workspace_id", "entity", "op",         "entity_id",  "base_version",
    "payload_json", "client_ts",   "status",       "last_error", "created_at", "updated_at"};

// {"schemaVersion":1,"columns":[{"name":..,"value":{"storageClass":..,"exactValue":..}}, ...]}
Result<std::string> build_raw_outbox_row_envelope(const std::array<RawValue, 13>& columns);

}  // namespace tovemar::sync_recovery
