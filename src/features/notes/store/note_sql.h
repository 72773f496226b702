// Statement steps the note stores share: every step of a query has a failure
// text of its own (prepare, bind, step, row reading), and the texts are the
// caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::notes::detail {

inline constexpr std::string_view kLocalUser = "local";

inline std::unexpected<std::string> db_fail(std::string_view context, const db::DbError& err) {
  return fail(std::string(context) + err.message);
}

// The failure texts of one query, each followed by the database's text.
struct QueryTexts {
  std::string_view prepare;
  std::string_view bind;
  std::string_view step;
  std::string_view parse;
};

// Every row read with `reader` (returning db::DbResult<T>), in row order.
template <class T, class Reader, class... Params>
Result<std::vector<T>> query_all(db::Connection& conn, std::string_view sql, const QueryTexts& texts, Reader reader,
                                 const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return db_fail(texts.prepare, stmt.error());
  if (auto b = stmt->bind_all(params...); !b) return db_fail(texts.bind, b.error());
  std::vector<T> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return db_fail(texts.step, has_row.error());
    if (!*has_row) break;
    auto rec = reader(*stmt);
    if (!rec) return db_fail(texts.parse, rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

// The first row read with `reader`, none without a row.
template <class T, class Reader, class... Params>
Result<std::optional<T>> query_first(db::Connection& conn, std::string_view sql, const QueryTexts& texts,
                                     Reader reader, const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return db_fail(texts.prepare, stmt.error());
  if (auto b = stmt->bind_all(params...); !b) return db_fail(texts.bind, b.error());
  auto has_row = stmt->step();
  if (!has_row) return db_fail(texts.step, has_row.error());
  if (!*has_row) return std::optional<T>();
  auto rec = reader(*stmt);
  if (!rec) return db_fail(texts.parse, rec.error());
  return std::optional<T>(std::move(*rec));
}

// One write; every failure is `context` and the database's text. Answers
// the rows changed.
template <class... Params>
Result<std::int64_t> write(db::Connection& conn, std::string_view sql, std::string_view context,
                           const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return db_fail(context, stmt.error());
  if (auto b = stmt->bind_all(params...); !b) return db_fail(context, b.error());
  if (auto r = stmt->run(); !r) return db_fail(context, r.error());
  return conn.changes();
}

inline bool is_constraint_error(const db::DbError& e) { return (e.code & 0xff) == 19; }

// A list column's text: a compact JSON array of strings, "[]" when the
// writer fails.
std::string string_list_json(const std::vector<std::string>& items);

}  // namespace tovemar::notes::detail
