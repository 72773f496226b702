// Row readers by column name.
#include "db/row.h"

#include "util/text.h"

namespace tovemar::db {

// Looks a column up by name and checks its storage class before reading, so SQLite never gets to
// convert a value of another type.
std::optional<std::string> row_get_optional_text(const Statement& row, std::string_view column) {
  const int i = row.column_index(column);
  if (i < 0 || row.column_type(i) != ColumnType::Text) return std::nullopt;
  std::string v = row.column_text(i);
  if (!text::is_valid_utf8(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> row_get_optional_i64(const Statement& row, std::string_view column) {
  const int i = row.column_index(column);
  // Without the type test SQLite would turn the text "12abc" into 12 and NULL into 0.
  if (i < 0 || row.column_type(i) != ColumnType::Integer) return std::nullopt;
  return row.column_i64(i);
}

std::optional<std::int64_t> row_version_or_column(std::optional<std::int64_t> known, const Statement& row) {
  if (known) return known;
  return row_get_optional_i64(row, "version");
}

}  // namespace tovemar::db
