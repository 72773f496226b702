// Helpers of every schema step, the application's and each feature's own:
// adding a column that older files lack, and asking whether a table exists.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

// Adds a column unless the table already has one of that name (ASCII case
// folded); alter_sql is the complete ALTER TABLE ... ADD COLUMN statement.
Status ensure_column_exists(Connection& conn, std::string_view table, std::string_view column,
                            std::string_view alter_sql);

bool table_exists(Connection& conn, std::string_view table);

}  // namespace tovemar::db
