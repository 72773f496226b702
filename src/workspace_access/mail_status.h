// The mail status that the backend last reported: which IMAP/SMTP accounts
// are connected with the user's own credentials, and at which revision. Kept
// in the lifecycle state, in memory only.
#pragma once

#include <cstdint>
#include <string>

#include "db/lifecycle_state.h"
#include "json/value.h"

namespace tovemar::workspace_access {

// The mail scope lives in the lifecycle state of the database core.
using db::DatabaseFileLifecycle;
using db::MailMirrorPageSession;
using db::MailStatusSnapshot;

// Records the answer of mail-status request number `request_number`, unless a
// later request has been started since (the lifecycle's request counter
// moved on). The snapshot is cleared first and filled again only from a "v1"
// document with an "accounts" array. The caller holds the lifecycle lock.
void read_mail_status_accounts(DatabaseFileLifecycle& lifecycle, std::uint64_t request_number,
                               std::uint64_t auth_session_generation, const std::string& owner_id,
                               const std::string& backend_origin, const json::Value& document);

}  // namespace tovemar::workspace_access
