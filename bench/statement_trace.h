// The statement trace of the benchmarks that prove their raw side runs the
// command's statements: every connection opened inside `traced` records the
// text of each statement it starts.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovemar::bench {

struct StatementTrace {
  std::mutex mutex;
  bool on = false;
  std::vector<std::string> statements;
};

inline StatementTrace& statement_trace() {
  static StatementTrace t;
  return t;
}

inline int record_statement(unsigned, void*, void* stmt, void*) {
  auto& t = statement_trace();
  std::lock_guard lock(t.mutex);
  if (t.on) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    t.statements.emplace_back(sql ? sql : "");
  }
  return 0;
}

inline int install_statement_trace(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, record_statement, nullptr);
  return SQLITE_OK;
}

// The statements `run` starts on the connections it opens. Only those are
// traced: the benchmarks that run after a check open theirs without the
// trace, whichever ran before them.
template <class F>
std::vector<std::string> traced(F&& run) {
  const auto entry = reinterpret_cast<void (*)()>(install_statement_trace);
  if (sqlite3_auto_extension(entry) != SQLITE_OK) throw std::runtime_error("the trace cannot be installed");
  {
    std::lock_guard lock(statement_trace().mutex);
    statement_trace().statements.clear();
    statement_trace().on = true;
  }
  try {
    run();
  } catch (...) {
    sqlite3_cancel_auto_extension(entry);
    throw;
  }
  sqlite3_cancel_auto_extension(entry);
  std::lock_guard lock(statement_trace().mutex);
  statement_trace().on = false;
  return std::move(statement_trace().statements);
}

}  // namespace tovemar::bench
