// The task stores run their statements through db/statements.h.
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

}  // namespace tovemar::tasks::detail
