// The blocking job of an asynchronous communications command: it owns a
// copy of the database state (sharing its locks and values) and runs the
// operation on the blocking pool. A job that does not complete (the
// operation threw, or the runtime dropped it) answers the command's fixed
// key, bare: what went wrong is not the interface's business and nothing is
// logged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "db/database_state.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace tovemar::communications {

template <class T, class Op>
platform::BlockingJob<Result<T>> communications_blocking_job(db::DatabaseState& state, std::string_view failure_key,
                                                             Op op) {
  return {[copy = db::DatabaseState(state), op = std::move(op)]() mutable -> Result<T> { return op(copy); },
          [key = std::string(failure_key)](const platform::JoinError&) -> Result<T> { return fail(key); }};
}

}  // namespace tovemar::communications
