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

// The failure texts of one query (prepare, bind, step, row reading), each
// followed by the database's text.
using QueryTexts = db::per_stage_prefixed;

inline bool is_constraint_error(const db::DbError& e) { return (e.code & 0xff) == 19; }

// A list column's text: a compact JSON array of strings, "[]" when the
// writer fails.
std::string string_list_json(const std::vector<std::string>& items);

}  // namespace tovemar::notes::detail
