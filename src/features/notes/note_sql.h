// What the note stores share: every step of a query has a failure text of
// its own (prepare, bind, step, row reading), and the texts are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "db/statements.h"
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

  std::string operator()(db::Stage stage, const db::DbError& e) const {
    switch (stage) {
      case db::Stage::Prepare: return std::string(prepare) + e.message;
      case db::Stage::Bind: return std::string(bind) + e.message;
      case db::Stage::Step: return std::string(step) + e.message;
      case db::Stage::Read: break;
    }
    return std::string(parse) + e.message;
  }
};

inline bool is_constraint_error(const db::DbError& e) { return (e.code & 0xff) == 19; }

// A list column's text: a compact JSON array of strings, "[]" when the
// writer fails.
std::string string_list_json(const std::vector<std::string>& items);

}  // namespace tovemar::notes::detail
