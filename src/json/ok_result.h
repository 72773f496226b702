// {"ok": true}: the answer of commands that have no result of their own.
#pragma once

#include "json/traits.h"

namespace tovemar {

struct OkResult {
  bool ok = true;
  friend bool operator==(const OkResult&, const OkResult&) = default;
};
TOVEMAR_RECORD(OkResult, field("ok", &OkResult::ok))
TOVEMAR_RECORD_DECLARE(OkResult)

}  // namespace tovemar
