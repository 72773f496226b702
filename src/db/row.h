// Reading optional values from result rows by column name; any failure (no
// such column, NULL, another storage class, text that is not UTF-8) reads as
// absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace tovemar::db {

std::optional<std::string> row_get_optional_text(const Statement& row, std::string_view column);
std::optional<std::int64_t> row_get_optional_i64(const Statement& row, std::string_view column);
// The known version when there is one, else the column "version".
std::optional<std::int64_t> row_version_or_column(std::optional<std::int64_t> known, const Statement& row);

}  // namespace tovemar::db
