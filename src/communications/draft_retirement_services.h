// The draft retirement journal as the session and the database switches
// reach it: both areas sit below this one and call it through the services
// they let the start-up install.
#pragma once

#include "session/token_store.h"

namespace tovemar::communications {

// The journal's operations in the session's shape.
session::DraftRetirementJournal session_draft_retirement_journal();

// Installs the journal for the session code and for db_use_user. The
// start-up calls it before the first session or database step.
void install_draft_retirement_services();

}  // namespace tovemar::communications
