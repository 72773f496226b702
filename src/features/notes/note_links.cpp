// Note link parsing, extraction and the full rebuild.
#include "features/notes/note_links.h"

#include <cstdint>
#include <optional>

#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::notes {

namespace {

constexpr std::string_view kLocalUser = "local";

std::unexpected<std::string> db_fail(std::string_view prefix, const db::DbError& err) {
  return fail(std::string(prefix) + err.message);
}

// The id of a note of the workspace whose title equals the text, ASCII case
// folded; none when there is no such note.
Result<std::optional<std::string>> find_link_target(db::Connection& conn, const std::string& workspace_id,
                                                    const std::string& link_text) {
  // SQLite's LOWER folds only ASCII letters by default, the same folding that
  // parse_note_link_texts uses for repeats. The query does not look at archived_at or deleted_at,
  // so an archived note still counts as a target and no stub is made for its title. When several
  // notes share the title, no order is set for which one is taken.
  auto stmt = conn.prepare(
      "SELECT id FROM notes WHERE user_id = ?1 AND workspace_id = ?2 AND LOWER(title) = LOWER(?3) LIMIT 1");
  if (!stmt) return db_fail("DB note link lookup prepare failed: ", stmt.error());
  if (auto r = stmt->bind_all(kLocalUser, workspace_id, link_text); !r) {
    return db_fail("DB note link lookup failed: ", r.error());
  }
  auto has_row = stmt->step();
  if (!has_row) return db_fail("DB note link lookup failed: ", has_row.error());
  if (!*has_row) return std::optional<std::string>();
  auto id = stmt->get_text(0);
  if (!id) return db_fail("DB note link lookup failed: ", id.error());
  return std::optional<std::string>(std::move(*id));
}

// The link text becomes the title, so the next lookup of that text in the workspace finds this
// row, and several notes naming the same missing title share one stub. ?2 fills both the owner and
// the author, ?5 both timestamps, and tag_ids gets '[]' because the row reader requires text
// there.
Result<std::string> create_stub_note(db::Connection& conn, const std::string& workspace_id,
                                     const std::string& title, std::int64_t now) {
  const std::string id = ids::generate_entity_id("note");
  auto stmt = conn.prepare(R"sql(
INSERT INTO notes (id, user_id, workspace_id, title, body_md, is_pinned, tag_ids, author_user_id, is_private,
                   created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, '', 0, '[]', ?2, 0, ?5, ?5)
)sql");
  if (!stmt) return db_fail("DB note stub create failed: ", stmt.error());
  if (auto r = stmt->bind_all(id, kLocalUser, workspace_id, title, now); !r) {
    return db_fail("DB note stub create failed: ", r.error());
  }
  if (auto r = stmt->run(); !r) return db_fail("DB note stub create failed: ", r.error());
  return id;
}

// Notes of all workspaces are read together, since each record carries the workspace its links are
// resolved in. The order matters for stubs: the oldest note that names a missing title decides its
// spelling.
Result<std::vector<NoteRecord>> read_local_notes(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT " + std::string(kNoteColumnsShort) +
                           " FROM notes WHERE user_id = ?1 ORDER BY created_at ASC");
  if (!stmt) return db_fail("DB note links rebuild prepare failed: ", stmt.error());
  if (auto r = stmt->bind(1, kLocalUser); !r) return db_fail("DB note links rebuild query failed: ", r.error());
  std::vector<NoteRecord> notes;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return db_fail("DB note links rebuild iteration failed: ", has_row.error());
    if (!*has_row) break;
    auto note = note_record_from_row(*stmt);
    // One unreadable row fails the whole read instead of being skipped, so no links are extracted
    // from a partial list.
    if (!note) return db_fail("DB note links parse failed: ", note.error());
    notes.push_back(std::move(*note));
  }
  return notes;
}

}  // namespace

// For "[[A]] x [[a]] [[ B ]]" the result is "A", "B": the second text repeats the first apart from
// case, and the third is trimmed. The texts are copied, so they may outlive the body.
std::vector<std::string> parse_note_link_texts(std::string_view body) {
  std::vector<std::string> links;
  std::size_t i = 0;
  // Four characters are the shortest possible "[[" plus "]]". Adding to i, rather than subtracting
  // from the size, keeps the unsigned arithmetic from wrapping on bodies shorter than four, and
  // also keeps body[i + 1] in range.
  while (i + 4 <= body.size()) {
    if (body[i] != '[' || body[i + 1] != '[') {
      ++i;
      continue;
    }
    const std::size_t close = body.find("]]", i + 2);
    // An unclosed "[[" is ordinary text, and the scan moves on by one character.
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string_view raw = text::trim(body.substr(i + 2, close - (i + 2)));
    // Moving past the closing brackets before the checks below means a rejected text is dropped
    // whole. In "[[a [[b]]" the close is at 7, the raw text "a [[b" contains brackets, and the
    // scan resumes at 9, so "b" gives no link either.
    i = close + 2;
    if (raw.empty() || raw.find_first_of("[]") != std::string_view::npos) continue;
    bool seen = false;
    for (const auto& l : links) seen = seen || text::ascii_iequals(l, raw);
    if (!seen) links.emplace_back(raw);
  }
  return links;
}

// The passed record supplies the id, workspace and body, so it must be read after the body was
// saved; an older copy would bring the old links back.
Status extract_note_links(db::Connection& conn, const NoteRecord& note) {
  const std::int64_t now = time::now_millis();
  const auto links = parse_note_link_texts(note.body_md);
  {
    // The old rows go even when the body has no links left, which is how removing the last [[...]]
    // clears them.
    auto stmt = conn.prepare("DELETE FROM note_links WHERE from_note_id = ?1");
    if (!stmt) return db_fail("DB note links clear failed: ", stmt.error());
    if (auto r = stmt->bind(1, note.id); !r) return db_fail("DB note links clear failed: ", r.error());
    if (auto r = stmt->run(); !r) return db_fail("DB note links clear failed: ", r.error());
  }
  for (const auto& link : links) {
    auto target = TRY(find_link_target(conn, note.workspace_id, link));
    // The stub has to be inserted before the link row, which needs its id.
    if (!target) target = TRY(create_stub_note(conn, note.workspace_id, link, now));
    // OR IGNORE skips a row that breaks a uniqueness rule instead of failing the whole extraction.
    auto stmt = conn.prepare(
        "INSERT OR IGNORE INTO note_links (from_note_id, to_note_id, link_text, created_at) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return db_fail("DB note link insert failed: ", stmt.error());
    if (auto r = stmt->bind_all(note.id, *target, link, now); !r) {
      return db_fail("DB note link insert failed: ", r.error());
    }
    if (auto r = stmt->run(); !r) return db_fail("DB note link insert failed: ", r.error());
  }
  return {};
}

Status note_links_rebuild(db::Connection& conn) {
  // Clearing the whole table also removes rows whose source note is not among the notes read
  // below; the delete inside extract_note_links only reaches notes it is called for.
  if (auto r = conn.exec("DELETE FROM note_links"); !r) return db_fail("DB note links reset failed: ", r.error());
  // Every note is read before any link is written; stubs made on the way
  // have empty bodies and need no visit.
  const auto notes = TRY(read_local_notes(conn));
  for (const auto& note : notes) TRY_VOID(extract_note_links(conn, note));
  return {};
}

}  // namespace tovemar::notes
