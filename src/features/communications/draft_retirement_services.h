// The draft retirement journal as the session reaches it: the session sits
// below this area and calls it through the services the start-up installs
// (the start-up also hands complete_draft_retirement to the database
// switches, which communications does not link).
#pragma once

#include "session/token_store.h"

namespace tovemar::communications {

// The journal's operations in the session's shape.
session::DraftRetirementJournal session_draft_retirement_journal();

// Installs the journal for the session code. The start-up calls it before
// the first session or database step.
void install_draft_retirement_services();

}  // namespace tovemar::communications
