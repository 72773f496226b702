/*
 * Takes the lifecycle lock before opening the active database and returns both in one value, so
 * the lock stays held after the call returns.
 */
#include "features/communications/account_database.h"

#include "features/communications/provider_accounts.h"
#include "db/active_database.h"

namespace tovemar::communications {

Result<AccountDatabase> open_account_database(db::DatabaseState& state) {
  auto guard = state.lifecycle->lock();
  if (!guard) return fail(std::string(kMailScopeChanged));
  auto conn = TRY(db::open_active_database(state));
  return AccountDatabase{std::move(*guard), std::move(conn)};
}

}  // namespace tovemar::communications
