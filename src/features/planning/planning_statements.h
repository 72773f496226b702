// Shared steps of the planning commands: the next display order, and
// finding a written record again in a reloaded list.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/sqlite.h"
#include "db/statements.h"
#include "util/result.h"

namespace tovemar::planning::detail {

// The cells of one planning row. Both cell indexes start with two columns
// this statement compares for equality, and the planner, left alone, takes
// the workspace's (every cell of the workspace) over the row's; the unary
// plus keeps workspace_id out of index choice, so the row's index
// (user_id, planning_row_id, ...) is used. Same rows: both sides are text.
inline constexpr std::string_view kDeleteRowCellsSql = R"(
DELETE FROM planning_cells WHERE user_id = ?1 AND +workspace_id = ?2 AND planning_row_id = ?3)";

using db::run_write;

// One past the largest display order (-1 when there is none). At the top of
// the range the new entry shares the largest order and still sorts last,
// by its creation time, instead of wrapping around to the front.
inline std::int64_t next_display_order(std::int64_t largest) {
  if (largest == std::numeric_limits<std::int64_t>::max()) return largest;
  return largest + 1;
}

// The first record whose id is `id`, or the given failure text.
template <class Rec>
Result<Rec> find_written(std::vector<Rec> records, std::string_view id, std::string_view not_found) {
  for (auto& r : records) {
    if (r.id == id) return std::move(r);
  }
  return fail(std::string(not_found));
}

}  // namespace tovemar::planning::detail
