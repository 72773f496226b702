// The JSON form of the scope token, compiled once for every file that reads
// or writes it.
#include "state/scope_tokens.h"

namespace tovemar::state {

TOVEMAR_RECORD_DEFINE(NativeWorkspaceScopeToken)

}  // namespace tovemar::state
