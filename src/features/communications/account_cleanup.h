// Removing one connected account with everything stored for it: pending-send
// lists, sync state, mirrored e-mail, calendar events, links, legacy secrets
// and the row itself, in one transaction. The pending sends that frozen
// drafts of a mailbox still refer to are set aside and written back.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::communications {

// Joins the caller's transaction when one is open (its failure then fails
// the caller, whose rollback undoes it); otherwise begins, commits or rolls
// back its own. An id that names no row removes whatever is keyed by it.
Status purge_provider_account(db::Connection& conn, std::string_view account_id);

}  // namespace tovemar::communications
