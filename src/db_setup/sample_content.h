// First-run sample content: five tasks and two notes that a new device-local
// database starts with.
#pragma once

#include <cstdint>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db_setup {

// Seeds the tasks when "local" has none, and the notes when "local" has none,
// each independently. No transaction of its own: every insert commits alone,
// and rows inserted before a failure stay.
Status insert_first_run_samples(db::Connection& conn);
// As above, with the instant to seed at (dates are its local calendar days).
Status insert_first_run_samples(db::Connection& conn, std::int64_t now_ms);

Result<std::int64_t> query_task_count_for_seed(db::Connection& conn, std::string_view user_id);
Result<std::int64_t> query_note_count_for_seed(db::Connection& conn, std::string_view user_id);

}  // namespace tovemar::db_setup
