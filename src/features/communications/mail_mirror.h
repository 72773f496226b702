// The mirror of the one mailbox that the backend serves with the user's own
// credentials (provider kind "imap"). Mirroring a different mailbox removes
// the previous one with all its data.
#pragma once

#include "features/communications/broker_mirror.h"
#include "features/communications/provider_accounts.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kPendingMailIdPrefix = "pending-mail:";

// On the caller's transaction: refuses a status other than "CONNECTED" or
// "REAUTH_REQUIRED", a blank id or e-mail and an id of a mailbox not yet
// created ("pending-mail:…") with "communications.account.providerUnavailable";
// purges every other mailbox; answers the mailbox's record.
Result<ConnectedProviderAccountRecord> upsert_mail_mirror_account(db::Connection& conn,
                                                                  const CommunicationsMailAccountMirrorInput& input,
                                                                  const Clock& clock = {});

}  // namespace tovemar::communications
