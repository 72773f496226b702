// The bound statements every store repeats, written once: a write, one row,
// an optional row and every row. A store passes SQL, bindings and how a
// failure reads; the helpers prepare, bind, step and read.
//
// Statements come from the connection's cache: appliers and stores run the
// same statement for every row of a page. A caller whose texts name the step
// that failed gets a statement prepared afresh instead: after a schema change
// a kept statement would fail at its first step, not at preparing, and the
// caller's text would change with it.
//
// How a failure reads is the caller's, because stores keep texts of their
// own. `on_error` is one of:
//   - a context text: "<context>: <message>";
//   - prefixed{text}: the text followed by the message (the text ends with
//     its own separator);
//   - fixed{text}: the text alone, the database's message dropped;
//   - busy_or{inner}: "database_busy_retryable" when busy or locked, else
//     what `inner` (any of these forms) says;
//   - per_stage{prepare, bind, step, read}: a context for each step;
//   - per_stage_prefixed{...}: a text for each step, followed by the message;
//   - any callable taking (const DbError&), or (Stage, const DbError&) when
//     the text names the step that failed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

// The step of a statement a failure comes from.
enum class Stage { Prepare, Bind, Step, Read };

// What query_one says without a row when the caller passes no_rows_error.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// The text followed by the database's message.
struct prefixed {
  std::string_view text;
  std::string operator()(const DbError& e) const { return std::string(text) + e.message; }
};

// The text alone.
struct fixed {
  std::string_view text;
  std::string operator()(const DbError&) const { return std::string(text); }
};

// A context per step, each read as "<context>: <message>".
struct per_stage {
  std::string_view prepare;
  std::string_view bind;
  std::string_view step;
  std::string_view read;
  std::string operator()(Stage stage, const DbError& e) const {
    switch (stage) {
      case Stage::Prepare: return db_error_with_context(e, prepare);
      case Stage::Bind: return db_error_with_context(e, bind);
      case Stage::Step: return db_error_with_context(e, step);
      case Stage::Read: break;
    }
    return db_error_with_context(e, read);
  }
};

// A text per step, each followed by the message.
struct per_stage_prefixed {
  std::string_view prepare;
  std::string_view bind;
  std::string_view step;
  std::string_view read;
  std::string operator()(Stage stage, const DbError& e) const {
    switch (stage) {
      case Stage::Prepare: return std::string(prepare) + e.message;
      case Stage::Bind: return std::string(bind) + e.message;
      case Stage::Step: return std::string(step) + e.message;
      case Stage::Read: break;
    }
    return std::string(read) + e.message;
  }
};

// Without a row, query_one fails as the database would with this message,
// through the caller's failure text.
struct no_rows_error {
  std::string_view message = kNoRowsMessage;
};

template <class Inner>
struct busy_or;

namespace detail {

// Whether the failure text depends on the step that failed.
template <class OnError>
struct names_stage : std::is_invocable<const OnError&, Stage, const DbError&> {};
template <class Inner>
struct names_stage<busy_or<Inner>> : names_stage<Inner> {};

template <class OnError>
std::string failure_text(const OnError& on_error, Stage stage, const DbError& e) {
  if constexpr (std::is_convertible_v<const OnError&, std::string_view>) {
    return db_error_with_context(e, on_error);
  } else if constexpr (std::is_invocable_v<const OnError&, Stage, const DbError&>) {
    return std::string(on_error(stage, e));
  } else {
    return std::string(on_error(e));
  }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<tovemar::Expected<T, E>> : std::true_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// A reader answers T, DbResult<T> (its failure reads through on_error) or
// Result<T> (its text is kept as it is).
template <class Reader>
using reader_answer_t = std::remove_cvref_t<std::invoke_result_t<Reader&, Statement&>>;

template <class Answer>
struct read_value {
  using type = Answer;
};
template <class T, class E>
struct read_value<tovemar::Expected<T, E>> {
  using type = T;
};
template <class T, class E>
struct read_value<std::expected<T, E>> {
  using type = T;
};
template <class Reader>
using read_value_t = typename read_value<reader_answer_t<Reader>>::type;

template <class Reader, class OnError>
Result<read_value_t<Reader>> read_row(Reader& reader, Statement& row, const OnError& on_error) {
  using Answer = reader_answer_t<Reader>;
  if constexpr (is_expected<Answer>::value) {
    auto read = reader(row);
    if (!read) {
      if constexpr (std::is_same_v<typename Answer::error_type, DbError>) {
        return fail(failure_text(on_error, Stage::Read, read.error()));
      } else {
        return fail(std::string(std::move(read).error()));
      }
    }
    return std::move(*read);
  } else {
    return reader(row);
  }
}

// A statement from the connection's cache or one of its own.
class Prepared {
 public:
  explicit Prepared(CachedStatement kept) : kept_(std::move(kept)) {}
  explicit Prepared(Statement own) : own_(std::move(own)) {}
  Statement& operator*() { return kept_ ? **kept_ : *own_; }
  Statement* operator->() { return &**this; }

 private:
  std::optional<CachedStatement> kept_;
  std::optional<Statement> own_;
};

template <class OnError, class... Params>
[[nodiscard]] Result<Prepared> bound(Connection& conn, std::string_view sql, const OnError& on_error, const Params&... params) {
  auto prepared = [&]() -> DbResult<Prepared> {
    if constexpr (names_stage<OnError>::value) {
      auto own = conn.prepare(sql);
      if (!own) return std::unexpected(std::move(own).error());
      return Prepared(std::move(*own));
    } else {
      auto kept = conn.prepare_cached(sql);
      if (!kept) return std::unexpected(std::move(kept).error());
      return Prepared(std::move(*kept));
    }
  }();
  if (!prepared) return fail(failure_text(on_error, Stage::Prepare, prepared.error()));
  if (auto b = (*prepared)->bind_all(params...); !b) return fail(failure_text(on_error, Stage::Bind, b.error()));
  return std::move(*prepared);
}

}  // namespace detail

// "database_busy_retryable" when busy or locked, else the inner text.
template <class Inner>
struct busy_or {
  Inner inner;
  std::string operator()(Stage stage, const DbError& e) const {
    if (e.is_busy()) return std::string(kDatabaseBusyRetryable);
    return detail::failure_text(inner, stage, e);
  }
};
template <class Inner>
busy_or(Inner) -> busy_or<Inner>;
busy_or(const char*) -> busy_or<std::string_view>;

// The first column as an integer or as text, for counts, flags and ids.
inline constexpr auto first_i64 = [](const Statement& row) { return row.get_i64(0); };
inline constexpr auto first_text = [](const Statement& row) { return row.get_text(0); };

// Prepares, binds and runs a write; answers the number of rows changed.
template <class OnError, class... Params>
[[nodiscard]] Result<std::int64_t> run_write(Connection& conn, std::string_view sql, const OnError& on_error,
                               const Params&... params) {
  auto stmt = detail::bound(conn, sql, on_error, params...);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto ran = (*stmt)->run(); !ran) return fail(detail::failure_text(on_error, Stage::Step, ran.error()));
  return conn.changes();
}

// run_write for a caller that needs no count.
template <class OnError, class... Params>
[[nodiscard]] Status execute(Connection& conn, std::string_view sql, const OnError& on_error, const Params&... params) {
  auto changed = run_write(conn, sql, on_error, params...);
  if (!changed) return fail(std::move(changed).error());
  return {};
}

// The first row read with `reader`; none without a row.
template <class OnError, class Reader, class... Params>
[[nodiscard]] Result<std::optional<detail::read_value_t<Reader>>> query_optional(Connection& conn, std::string_view sql,
                                                                   const OnError& on_error, Reader&& reader,
                                                                   const Params&... params) {
  using T = detail::read_value_t<Reader>;
  auto stmt = detail::bound(conn, sql, on_error, params...);
  if (!stmt) return fail(std::move(stmt).error());
  const auto has_row = (*stmt)->step();
  if (!has_row) return fail(detail::failure_text(on_error, Stage::Step, has_row.error()));
  if (!*has_row) return std::optional<T>();
  auto value = detail::read_row(reader, **stmt, on_error);
  if (!value) return fail(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

// The first row read with `reader`. Without a row: `no_row`, a text kept as
// it is, or no_rows_error{} to fail through on_error as the database would.
template <class OnError, class NoRow, class Reader, class... Params>
[[nodiscard]] Result<detail::read_value_t<Reader>> query_one(Connection& conn, std::string_view sql, const OnError& on_error,
                                               const NoRow& no_row, Reader&& reader, const Params&... params) {
  auto row = query_optional(conn, sql, on_error, reader, params...);
  if (!row) return fail(std::move(row).error());
  if (!*row) {
    if constexpr (std::is_same_v<NoRow, no_rows_error>) {
      return fail(detail::failure_text(on_error, Stage::Step, DbError{0, std::string(no_row.message)}));
    } else {
      return fail(std::string(std::string_view(no_row)));
    }
  }
  return std::move(**row);
}

// Calls `visit` with every row in order; it answers nothing, Status or
// DbStatus, and a failure stops the walk.
template <class OnError, class Visit, class... Params>
[[nodiscard]] Status for_each_row(Connection& conn, std::string_view sql, const OnError& on_error, Visit&& visit,
                    const Params&... params) {
  auto stmt = detail::bound(conn, sql, on_error, params...);
  if (!stmt) return fail(std::move(stmt).error());
  while (true) {
    const auto has_row = (*stmt)->step();
    if (!has_row) return fail(detail::failure_text(on_error, Stage::Step, has_row.error()));
    if (!*has_row) return {};
    using Answer = std::remove_cvref_t<std::invoke_result_t<Visit&, Statement&>>;
    if constexpr (std::is_void_v<Answer>) {
      visit(**stmt);
    } else {
      if (auto step = visit(**stmt); !step) {
        if constexpr (std::is_same_v<typename Answer::error_type, DbError>) {
          return fail(detail::failure_text(on_error, Stage::Read, step.error()));
        } else {
          return fail(std::string(std::move(step).error()));
        }
      }
    }
  }
}

// Every row read with `reader`, in row order.
template <class OnError, class Reader, class... Params>
[[nodiscard]] Result<std::vector<detail::read_value_t<Reader>>> query_rows(Connection& conn, std::string_view sql,
                                                             const OnError& on_error, Reader&& reader,
                                                             const Params&... params) {
  std::vector<detail::read_value_t<Reader>> out;
  auto walked = for_each_row(
      conn, sql, on_error,
      [&](Statement& row) -> Status {
        auto value = detail::read_row(reader, row, on_error);
        if (!value) return fail(std::move(value).error());
        out.push_back(std::move(*value));
        return {};
      },
      params...);
  if (!walked) return fail(std::move(walked).error());
  return out;
}

}  // namespace tovemar::db
