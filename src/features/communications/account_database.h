// How the synchronous communications commands reach the active database:
// under the lifecycle lock, held while the connection is open, so that no
// database switch, purge or quarantine falls between their statements.
#pragma once

#include <optional>

#include "db/database_state.h"
#include "db/lifecycle_state.h"
#include "db/sqlite.h"
#include "util/poison.h"
#include "util/result.h"

namespace tovemar::communications {

// Declared so that the connection closes before the lock is released.
struct AccountDatabase {
  PoisonGuard<db::DatabaseFileLifecycle> lifecycle;
  db::Connection conn;
};

// A poisoned lifecycle lock: "mail_scope_changed"; an open failure: the
// database layer's text.
Result<AccountDatabase> open_account_database(db::DatabaseState& state);

}  // namespace tovemar::communications
