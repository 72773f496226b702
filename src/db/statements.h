// One bound write whose every failure carries the caller's context text; the
// step every feature's store repeats.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/connection.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

// Prepares, binds and runs a write; any failure is "<context>: <message>".
// Answers the number of rows changed. The statement comes from the
// connection's cache: appliers and stores run the same write for every row
// of a page.
template <class... Params>
Result<std::int64_t> run_write(Connection& conn, std::string_view sql, std::string_view context,
                               const Params&... params) {
  auto cached = conn.prepare_cached(sql);
  if (!cached) return fail(db_error_with_context(cached.error(), context));
  auto& stmt = *cached;
  if (auto bound = stmt->bind_all(params...); !bound) return fail(db_error_with_context(bound.error(), context));
  if (auto ran = stmt->run(); !ran) return fail(db_error_with_context(ran.error(), context));
  return conn.changes();
}

}  // namespace tovemar::db
