// The note lists the review screens read with the short column list, each
// failure named by the caller's four contexts.
#pragma once

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/sqlite.h"
#include "features/notes/note_record.h"
#include "util/result.h"

namespace tovemar::review::detail {

// Runs a caller's SELECT and turns each row into a note record, putting the caller's text for the
// failing step in front of the error message.
struct NoteQueryTexts {
  std::string_view prepare;
  std::string_view query;
  std::string_view iterate;
  std::string_view parse;
};

template <class... Params>
Result<std::vector<notes::NoteRecord>> query_notes(db::Connection& conn, std::string_view sql,
                                                   const NoteQueryTexts& texts, const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(fmt::format("{}: {}", texts.prepare, stmt.error().message));
  // A failed bind is reported under the query text, as the four contexts hold none for binding.
  if (auto bound = stmt->bind_all(params...); !bound) return fail(fmt::format("{}: {}", texts.query, bound.error().message));
  std::vector<notes::NoteRecord> out;
  for (;;) {
    const auto has_row = stmt->step();
    if (!has_row) return fail(fmt::format("{}: {}", texts.iterate, has_row.error().message));
    // The end of the rows is the one successful exit, so no match gives an empty list, while a
    // later failure drops the notes already collected.
    if (!*has_row) return out;
    auto note = notes::note_record_from_row(*stmt);
    if (!note) return fail(fmt::format("{}: {}", texts.parse, note.error().message));
    out.push_back(std::move(*note));
  }
}

}  // namespace tovemar::review::detail
