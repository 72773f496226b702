#include "json/ok_result.h"

namespace tovemar {

// Compiled here once for every command that answers it.
TOVEMAR_RECORD_DEFINE(OkResult)

}  // namespace tovemar
