// The JSON forms of the updater's status records, compiled once beside the
// application state that holds the status.
#include "state/updater_status.h"

namespace tovemar::state {

TOVEMAR_RECORD_DEFINE(UpdaterReadyPackage)
TOVEMAR_RECORD_DEFINE(UpdaterErrorDetail)
TOVEMAR_RECORD_DEFINE(UpdaterCommandError)
TOVEMAR_RECORD_DEFINE(UpdaterStatusSnapshot)

}  // namespace tovemar::state
