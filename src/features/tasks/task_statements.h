// Shared steps of the task writes: one bound statement whose every failure
// carries one context, and single values read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/sqlite.h"
#include "db/statements.h"
#include "util/result.h"

namespace tovemar::tasks::detail {

using db::run_write;

// run_write, with busy or locked answered as "database_busy_retryable".
template <class... Params>
Result<std::int64_t> run_write_busy_mapped(db::Connection& conn, std::string_view sql, std::string_view context,
                                           const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(db::db_error_code_with_context(stmt.error(), context));
  if (auto bound = stmt->bind_all(params...); !bound) {
    return fail(db::db_error_code_with_context(bound.error(), context));
  }
  if (auto ran = stmt->run(); !ran) return fail(db::db_error_code_with_context(ran.error(), context));
  return conn.changes();
}

// The first column of the first row, none without a row.
template <class T, class... Params>
Result<std::optional<T>> query_optional(db::Connection& conn, std::string_view sql, std::string_view context,
                                        const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), context));
  if (auto bound = stmt->bind_all(params...); !bound) return fail(db::db_error_with_context(bound.error(), context));
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), context));
  if (!*has_row) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    auto v = stmt->get_text(0);
    if (!v) return fail(db::db_error_with_context(v.error(), context));
    return std::optional<T>(std::move(*v));
  } else {
    auto v = stmt->get_i64(0);
    if (!v) return fail(db::db_error_with_context(v.error(), context));
    return std::optional<T>(*v);
  }
}

}  // namespace tovemar::tasks::detail
