// Daily notes: lookup, creation and the append to the Notes section.
#include "features/notes/store/daily_notes.h"

#include <vector>

#include "db/statements.h"
#include "features/notes/store/note_links.h"
#include "features/notes/store/note_sql.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::notes {

namespace {

using detail::kLocalUser;

// The trimmed view points into s, so the pointer difference is the number of leading characters to
// drop: for "  ## a " it is 2, which leaves "## a " with its trailing space. Blank input is
// answered separately and needs no pointer arithmetic.
std::string_view trim_start(std::string_view s) {
  const auto t = text::trim(s);
  return t.empty() ? std::string_view() : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// The end is the leading offset plus the trimmed length: "  x  " gives 2 + 1 = 3 and keeps "  x".
std::string_view trim_end(std::string_view s) {
  const auto t = text::trim(s);
  return t.empty() ? std::string_view() : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Lines split at LF; a CR right before the LF belongs to the line end, and a
// final LF starts no extra line.
std::vector<std::string_view> split_lines(std::string_view body) {
  // The lines are views into the body, which must outlive them. "a\r\nb\n" gives "a" and "b": the
  // second LF moves start to 5, the size, and the loop ends.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t lf = body.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    std::string_view line = body.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// With inserted false, error holds the constraint failure, kept so that the caller can report it
// if no existing note explains it. The id is filled in either way but names a stored row only when
// inserted is true.
struct InsertOutcome {
  bool inserted = false;
  std::string id;
  db::DbError error;
};

// One INSERT of a new daily note; a constraint failure is the caller's to
// settle, any other failure is the command's.
Result<InsertOutcome> insert_daily_note(db::Connection& conn, std::string_view workspace_id,
                                        std::string_view author_id, std::string_view date) {
  InsertOutcome out;
  out.id = ids::generate_entity_id("note");
  const std::int64_t now = time::now_millis();
  static constexpr std::string_view kFailed = "DB daily note create failed: ";
  auto stmt = conn.prepare(R"sql(
INSERT INTO notes (id, user_id, workspace_id, title, body_md, is_pinned, note_kind, note_date, tag_ids,
                   author_user_id, is_private, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, 0, 'daily', ?6, ?7, ?8, 0, ?9, ?9)
)sql");
  if (!stmt) return detail::db_fail(kFailed, stmt.error());
  if (auto b = stmt->bind_all(out.id, kLocalUser, workspace_id, "Daily - " + std::string(date),
                              daily_note_body(date), date, "[\"daily\"]", author_id, now);
      !b) {
    return detail::db_fail(kFailed, b.error());
  }
  if (auto r = stmt->run(); !r) {
    // Only the low byte of the code is compared, so extended codes count too: 2067, a broken
    // UNIQUE rule, has 19 in its low byte.
    if (!detail::is_constraint_error(r.error())) return detail::db_fail(kFailed, r.error());
    out.error = r.error();
    return out;
  }
  out.inserted = true;
  return out;
}

}  // namespace

// The "## Notes" heading has to stay one that daily_note_body_with_line recognises, or the first
// append would add a second section. It stands last, so new items go to the end of the body, below
// the "-" placeholder.
std::string daily_note_body(std::string_view date) {
  return "# Daily - " + std::string(date) + "\n\n## Top 3\n- [ ]\n- [ ]\n- [ ]\n\n## Notes\n-\n";
}

std::string daily_note_body_with_line(std::string_view body, std::string_view line) {
  auto lines = split_lines(body);
  // The line count stands for "not found", as no line has that index.
  std::size_t heading = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text::ascii_iequals(text::trim(lines[i]), "## Notes")) {
      heading = i;
      break;
    }
  }
  // Without the heading a new section goes at the end, after one blank line. A blank body gets no
  // leading blank line and becomes just the heading and the item.
  if (heading == lines.size()) {
    std::string out(trim_end(body));
    if (!out.empty()) out += "\n\n";
    out += "## Notes\n";
    out += line;
    out += "\n";
    return out;
  }
  std::size_t at = lines.size();
  for (std::size_t i = heading + 1; i < lines.size(); ++i) {
    // The space in "## " matters: "### Ideas" does not match, so deeper headings stay part of the
    // section. A single "# " heading does not end it either.
    if (trim_start(lines[i]).starts_with("## ")) {
      at = i;
      break;
    }
  }
  // With no later heading, at equals the line count and the insert is an append.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// The date is compared as text, and archived_at is not tested, so an archived daily note still
// counts as the note of its date.
Result<std::optional<NoteRecord>> daily_note_find(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view date) {
  static constexpr std::string_view kFailed = "DB daily note lookup failed: ";
  const std::string sql = "SELECT " + std::string(kNoteColumnsShort) +
                          " FROM notes WHERE user_id = ?1 AND workspace_id = ?2 AND note_kind = 'daily'"
                          " AND note_date = ?3 LIMIT 1";
  return db::query_optional(conn, sql,
                            detail::QueryTexts{"DB daily note lookup prepare failed: ", kFailed, kFailed, kFailed},
                            note_row_reader(), kLocalUser, workspace_id, date);
}

// The order is look up, insert, look up again. The insert may lose to another writer between the
// first two steps, and the second lookup then returns that writer's note instead of an error.
Result<NoteRecord> daily_note_get_or_create_on(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view author_id, const std::optional<std::string>& date) {
  std::string day = text::trimmed(date.value_or(""));
  // A missing date and one of only whitespace both mean the local current day.
  if (day.empty()) day = time::local_today();
  // Checked as a calendar date but kept as written: 2024-1-5 is its own note.
  if (!time::parse_date(day)) return fail(std::string(kDailyDateFormat));
  if (auto found = TRY(daily_note_find(conn, workspace_id, day))) return std::move(*found);
  const auto inserted = TRY(insert_daily_note(conn, workspace_id, author_id, day));
  if (inserted.inserted) return note_get_by_id(conn, inserted.id);
  // Another writer made the note of that date meanwhile.
  if (auto found = TRY(daily_note_find(conn, workspace_id, day))) return std::move(*found);
  // The constraint failure did not come from a note that can be found for this date, so the
  // insert's own error is the one reported.
  return fail("DB daily note create failed: " + inserted.error.message);
}

Result<NoteRecord> daily_note_append_on(db::Connection& conn, std::string_view workspace_id,
                                        std::string_view author_id, const std::string& text) {
  const std::string item = text::trimmed(text);
  if (item.empty()) return fail(std::string(kDailyTextRequired));
  // The day is taken once, so the lookup, the insert and the second lookup agree even when
  // midnight passes in between.
  const std::string today = time::local_today();
  auto note = TRY(daily_note_find(conn, workspace_id, today));
  if (!note) {
    const auto inserted = TRY(insert_daily_note(conn, workspace_id, author_id, today));
    if (inserted.inserted) {
      note = TRY(note_get_by_id(conn, inserted.id));
    } else {
      note = TRY(daily_note_find(conn, workspace_id, today));
      if (!note) return fail(std::string(kDailyLookupAfterConflict));
    }
  }
  // The new body is built from the one just read and then replaces the stored body whole, so a
  // change written between that read and the update would be overwritten unless the caller's
  // transaction keeps other writers out.
  const std::string body = daily_note_body_with_line(note->body_md, "- " + item);
  TRY(db::run_write(conn, "UPDATE notes SET body_md = ?1, updated_at = ?2 WHERE user_id = ?3 AND id = ?4",
                    db::prefixed{"DB daily note append failed: "}, body, time::now_millis(), kLocalUser, note->id));
  // The note is read again because links are taken from the record's body, and the copy in note
  // still has the text from before the append.
  NoteRecord updated = TRY(note_get_by_id(conn, note->id));
  TRY_VOID(extract_note_links(conn, updated));
  return updated;
}

}  // namespace tovemar::notes
