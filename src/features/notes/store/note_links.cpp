// Note link parsing, extraction, the full rebuild and the record of whether
// the table still matches the bodies.
#include "features/notes/store/note_links.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "db/row.h"
#include "db/statements.h"

#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::notes {

namespace {

constexpr std::string_view kLocalUser = "local";

std::unexpected<std::string> db_fail(std::string_view prefix, const db::DbError& err) {
  return fail(std::string(prefix) + err.message);
}

// The table as a rebuild leaves it is a function of the notes; it stays so
// while every body write runs the extraction for its note. The database
// itself records what breaks that, in the writing statement's own
// transaction, whichever code (or older build) writes:
// - `note_links_pending` holds the notes whose body was written and whose
//   extraction has not run since (pulled and bootstrapped notes, rows written
//   by hand); the extraction enters its note while it runs and leaves it when
//   done, so a failure or a crash in between leaves it pending;
// - the marker in `settings` says the whole table was rebuilt and kept since.
//   Writes that change what other notes' links resolve to remove it: a note
//   moved to another workspace or owner, a linked note renamed or deleted, a
//   link row removed other than by its own note's extraction.
// A file from before this record has neither table nor marker, so its first
// start rebuilds.
constexpr std::string_view kTrackingSql = R"sql(
CREATE TABLE IF NOT EXISTS note_links_pending (
  note_id TEXT PRIMARY KEY NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS note_links_body_ai AFTER INSERT ON notes
WHEN new.body_md LIKE '%[[%' BEGIN
  INSERT OR IGNORE INTO note_links_pending(note_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS note_links_body_au AFTER UPDATE OF body_md ON notes
WHEN new.body_md IS NOT old.body_md AND (new.body_md LIKE '%[[%' OR old.body_md LIKE '%[[%') BEGIN
  INSERT OR IGNORE INTO note_links_pending(note_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS note_links_place_au AFTER UPDATE OF id, user_id, workspace_id, title ON notes
WHEN new.id IS NOT old.id OR new.user_id IS NOT old.user_id OR new.workspace_id IS NOT old.workspace_id
  OR (new.title IS NOT old.title AND EXISTS (SELECT 1 FROM note_links WHERE to_note_id = old.id)) BEGIN
  DELETE FROM settings WHERE key = 'note_links_version';
END;
CREATE TRIGGER IF NOT EXISTS note_links_target_ad AFTER DELETE ON notes
WHEN EXISTS (SELECT 1 FROM note_links WHERE to_note_id = old.id AND from_note_id <> old.id) BEGIN
  DELETE FROM settings WHERE key = 'note_links_version';
END;
CREATE TRIGGER IF NOT EXISTS note_links_row_ad AFTER DELETE ON note_links
WHEN NOT EXISTS (SELECT 1 FROM note_links_pending WHERE note_id = old.from_note_id) BEGIN
  DELETE FROM settings WHERE key = 'note_links_version';
END;
)sql";

// A file whose marker has this value was rebuilt by this layout.
constexpr std::string_view kLinksVersion = "1";

constexpr std::string_view kMarkCurrentSql = R"sql(
INSERT INTO settings(key, value) VALUES ('note_links_version', ?1)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value
)sql";

// True only when the marker is current and no note waits; any failure to
// tell counts as stale, so the rebuild runs and reports it.
bool links_current(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT (SELECT value FROM settings WHERE key = 'note_links_version') = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM note_links_pending)");
  if (!stmt || !stmt->bind(1, kLinksVersion)) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto current = stmt->get_i64(0);
  return current && *current == 1;
}

// The id of a note of the workspace whose title equals the text, ASCII case
// folded; none when there is no such note.
Result<std::optional<std::string>> find_link_target(db::Connection& conn, const std::string& workspace_id,
                                                    const std::string& link_text) {
  constexpr std::string_view kFailed = "DB note link lookup failed: ";
  return db::query_optional(
      conn, "SELECT id FROM notes WHERE user_id = ?1 AND workspace_id = ?2 AND LOWER(title) = LOWER(?3) LIMIT 1",
      db::per_stage_prefixed{"DB note link lookup prepare failed: ", kFailed, kFailed, kFailed}, db::first_text,
      kLocalUser, workspace_id, link_text);
}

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

// A note that holds at least one link, with its link texts; the body itself
// is not kept.
struct LinkingNote {
  std::string id;
  std::string workspace_id;
  std::vector<std::string> links;
};

// The notes of "local" whose bodies link somewhere, oldest first; a body
// without "[[" yields no link and is skipped while reading. (LIKE, which
// stops at the first match and compares bytes, reads the bodies about twice
// as fast as instr, which counts characters.)
Result<std::vector<LinkingNote>> read_linking_notes(db::Connection& conn) {
  std::vector<LinkingNote> notes;
  TRY_VOID(db::for_each_row(
      conn,
      "SELECT id, workspace_id, body_md FROM notes WHERE user_id = ?1 AND body_md LIKE '%[[%' "
      "ORDER BY created_at ASC",
      db::per_stage_prefixed{"DB note links rebuild prepare failed: ", "DB note links rebuild query failed: ",
                             "DB note links rebuild iteration failed: ", "DB note links parse failed: "},
      [&](const db::Statement& row) -> db::DbStatus {
        auto id = TRY(row.get_text(0));
        auto body = TRY(row.get_text(2));
        // As the note reader would: text that is not UTF-8 fails the row.
        for (const auto& [index, value] : {std::pair<int, const std::string*>{0, &id}, {2, &body}}) {
          if (!text::is_valid_utf8(*value)) {
            return std::unexpected(db::DbError{0, "Invalid UTF-8 text at index " + std::to_string(index)});
          }
        }
        LinkingNote note{std::move(id), db::row_get_optional_text(row, "workspace_id").value_or(""),
                         parse_note_link_texts(body)};
        if (!note.links.empty()) notes.push_back(std::move(note));
        return {};
      },
      kLocalUser));
  return notes;
}

// Every note title of "local" by (workspace, ASCII-lowered title), the first
// row of each kept: the rebuild's stand-in for one title lookup per link.
Result<std::map<std::pair<std::string, std::string>, std::string>> read_title_index(db::Connection& conn) {
  constexpr std::string_view kFailed = "DB note link lookup failed: ";
  std::map<std::pair<std::string, std::string>, std::string> index;
  TRY_VOID(db::for_each_row(
      conn, "SELECT id, workspace_id, title FROM notes WHERE user_id = ?1",
      db::per_stage_prefixed{"DB note link lookup prepare failed: ", kFailed, kFailed, kFailed},
      [&](const db::Statement& row) {
        auto id = row.get_text(0);
        auto workspace = row.get_optional_text(1);
        auto title = row.get_optional_text(2);
        // Rows whose columns do not read are left out of the index.
        if (!id || !workspace || !title || !*workspace || !*title) return;
        index.try_emplace({std::move(**workspace), text::ascii_lower(**title)}, std::move(*id));
      },
      kLocalUser));
  return index;
}

Status insert_link(db::Connection& conn, std::string_view from, std::string_view to, std::string_view text,
                   std::int64_t now) {
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO note_links (from_note_id, to_note_id, link_text, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return db_fail("DB note link insert failed: ", stmt.error());
  if (auto r = stmt->bind_all(from, to, text, now); !r) return db_fail("DB note link insert failed: ", r.error());
  if (auto r = stmt->run(); !r) return db_fail("DB note link insert failed: ", r.error());
  return {};
}

Status rebuild_links(db::Connection& conn) {
  if (auto r = conn.exec("DELETE FROM note_links"); !r) return db_fail("DB note links reset failed: ", r.error());
  // Every note is read before any link is written; stubs made on the way
  // have empty bodies and need no visit.
  const auto notes = TRY(read_linking_notes(conn));
  if (!notes.empty()) {
    auto titles = TRY(read_title_index(conn));
    for (const auto& note : notes) {
      const std::int64_t now = time::now_millis();
      for (const auto& link : note.links) {
        const auto key = std::make_pair(note.workspace_id, text::ascii_lower(link));
        auto found = titles.find(key);
        if (found == titles.end()) {
          auto stub = TRY(create_stub_note(conn, note.workspace_id, link, now));
          found = titles.emplace(key, std::move(stub)).first;
        }
        TRY_VOID(insert_link(conn, note.id, found->second, link, now));
      }
    }
  }
  // The table now matches every body: nothing waits, and the marker says so.
  if (auto r = conn.exec("DELETE FROM note_links_pending"); !r) {
    return db_fail("DB note links reset failed: ", r.error());
  }
  auto mark = conn.prepare(kMarkCurrentSql);
  if (!mark) return db_fail("DB note links reset failed: ", mark.error());
  if (auto r = mark->bind(1, kLinksVersion); !r) return db_fail("DB note links reset failed: ", r.error());
  if (auto r = mark->run(); !r) return db_fail("DB note links reset failed: ", r.error());
  return {};
}

}  // namespace

std::vector<std::string> parse_note_link_texts(std::string_view body) {
  std::vector<std::string> links;
  std::size_t i = 0;
  while (i + 4 <= body.size()) {
    if (body[i] != '[' || body[i + 1] != '[') {
      ++i;
      continue;
    }
    const std::size_t close = body.find("]]", i + 2);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string_view raw = text::trim(body.substr(i + 2, close - (i + 2)));
    i = close + 2;
    if (raw.empty() || raw.find_first_of("[]") != std::string_view::npos) continue;
    bool seen = false;
    for (const auto& l : links) seen = seen || text::ascii_iequals(l, raw);
    if (!seen) links.emplace_back(raw);
  }
  return links;
}

Status extract_note_links(db::Connection& conn, const NoteRecord& note) {
  const std::int64_t now = time::now_millis();
  const auto links = parse_note_link_texts(note.body_md);
  // The note waits while its links are replaced (see kTrackingSql): clearing
  // its own rows then does not count as a change to the table.
  constexpr db::prefixed kClearFailed{"DB note links clear failed: "};
  TRY_VOID(db::execute(conn, "INSERT OR IGNORE INTO note_links_pending(note_id) VALUES (?1)", kClearFailed, note.id));
  TRY_VOID(db::execute(conn, "DELETE FROM note_links WHERE from_note_id = ?1", kClearFailed, note.id));
  for (const auto& link : links) {
    auto target = TRY(find_link_target(conn, note.workspace_id, link));
    if (!target) target = TRY(create_stub_note(conn, note.workspace_id, link, now));
    TRY_VOID(db::execute(conn,
                         "INSERT OR IGNORE INTO note_links (from_note_id, to_note_id, link_text, created_at) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         db::prefixed{"DB note link insert failed: "}, note.id, *target, link, now));
  }
  return db::execute(conn, "DELETE FROM note_links_pending WHERE note_id = ?1", kClearFailed, note.id);
}

Status note_links_tracking_ensure(db::Connection& conn) {
  if (auto r = conn.exec(kTrackingSql); !r) return db_fail("DB note links reset failed: ", r.error());
  return {};
}

Status note_links_refresh(db::Connection& conn) {
  TRY_VOID(note_links_tracking_ensure(conn));
  if (links_current(conn)) return {};
  return note_links_rebuild(conn);
}

Status note_links_rebuild(db::Connection& conn) {
  // One transaction: the same rows on success, nothing half rebuilt on
  // failure, and one commit instead of one per link. Inside a caller's
  // transaction the caller's commit decides.
  if (conn.in_transaction()) return rebuild_links(conn);
  auto tx = db::Transaction::begin(conn);
  if (!tx) return db_fail("DB note links reset failed: ", tx.error());
  TRY_VOID(rebuild_links(conn));
  if (auto c = tx->commit(); !c) return db_fail("DB note links reset failed: ", c.error());
  return {};
}

}  // namespace tovemar::notes
