// The OCR sessions store.
#include "features/ocr/jobs/ocr_sessions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "features/ocr/store/ocr_state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::ocr {

namespace fs = std::filesystem;

namespace {

// Keeps a workspace's OCR session in the database, with a record carried between the ocr_sessions
// table and callers by the column readers below. The public entry points open a guarded workspace
// connection, while load_ocr_session and replace_ocr_session work on a connection the caller
// already holds. Reads by id go through one query and one row reader, and an update reads the row
// the same way, merges the patch in memory and writes it back inside a transaction. Listing also
// clears registrations of pending jobs whose working directory has gone.
constexpr std::string_view kSelectSession = "SELECT * FROM ocr_sessions WHERE workspace_id = ?1 AND id = ?2";

// Finds the column by name, so the column order of a SELECT * does not matter. SQLite lets a
// value's type differ from row to row, hence the check on the value itself: a number or a null is
// an error here and is not converted to text.
Result<std::string> text_column(const db::Statement& row, std::string_view name) {
  const int i = row.column_index(name);
  if (i < 0 || row.column_type(i) != db::ColumnType::Text) {
    return fail(fmt::format("Invalid column type at column {}", name));
  }
  return row.column_text(i);
}

// Null becomes an empty optional, which is a success. A column that is not in the result has index
// -1, skips the null test and fails in text_column, so a missing column is never taken for a null.
Result<std::optional<std::string>> optional_text_column(const db::Statement& row, std::string_view name) {
  const int i = row.column_index(name);
  if (i >= 0 && row.column_type(i) == db::ColumnType::Null) return std::optional<std::string>();
  return text_column(row, name);
}

// As strict as text_column: a value stored as text or as a real number, such as 1.0, is refused
// and not converted.
Result<std::int64_t> int_column(const db::Statement& row, std::string_view name) {
  const int i = row.column_index(name);
  if (i < 0 || row.column_type(i) != db::ColumnType::Integer) {
    return fail(fmt::format("Invalid column type at column {}", name));
  }
  return row.column_i64(i);
}

Result<std::optional<std::int64_t>> optional_int_column(const db::Statement& row, std::string_view name) {
  const int i = row.column_index(name);
  if (i >= 0 && row.column_type(i) == db::ColumnType::Null) return std::optional<std::int64_t>();
  return int_column(row, name);
}

// Reads a JSON array of strings and never throws, because parsing is told to return a discarded
// value on bad input. Malformed text or a value other than an array gives an empty list. One
// element that is not a string drops the whole list, so ["a", 1] gives nothing and not just "a".
std::vector<std::string> parse_task_ids(const std::string& json_text) {
  std::vector<std::string> ids;
  auto v = nlohmann::json::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return ids;
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    ids.push_back(e.get<std::string>());
  }
  return ids;
}

// Writes compact JSON that parse_task_ids reads back. The replace handler turns invalid UTF-8 into
// the replacement character, where the default handler would throw out of the save.
std::string task_ids_json(const std::vector<std::string>& ids) {
  return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes the row the statement stands on, so a step must have just returned a row. The first
// required column that is absent or of the wrong type ends the read with its error, and no partly
// filled record gets out.
Result<OcrSessionRecord> read_ocr_session_row(const db::Statement& row) {
  OcrSessionRecord r;
  {
    // The task ids are the tolerant exception: a null, absent, wrongly typed or malformed value
    // leaves the list empty and the session still loads.
    auto ids = optional_text_column(row, "created_task_ids_json");
    if (ids && *ids) r.created_task_ids = parse_task_ids(**ids);
  }
  r.id = TRY(text_column(row, "id"));
  r.workspace_id = TRY(text_column(row, "workspace_id"));
  r.source_kind = TRY(text_column(row, "source_kind"));
  r.source_filename = TRY(text_column(row, "source_filename"));
  r.source_mime_type = TRY(text_column(row, "source_mime_type"));
  r.input_kind = TRY(text_column(row, "input_kind"));
  r.extraction_strategy = TRY(text_column(row, "extraction_strategy"));
  r.status = TRY(text_column(row, "status"));
  r.raw_extracted_text = TRY(text_column(row, "raw_extracted_text"));
  r.edited_text = TRY(text_column(row, "edited_text"));
  r.error_message = TRY(optional_text_column(row, "error_message"));
  r.summary_state = TRY(text_column(row, "summary_state"));
  r.summary_text = TRY(text_column(row, "summary_text"));
  r.question_state = TRY(text_column(row, "question_state"));
  r.last_question = TRY(text_column(row, "last_question"));
  r.last_answer = TRY(text_column(row, "last_answer"));
  r.email_draft_state = TRY(text_column(row, "email_draft_state"));
  r.email_draft_subject = TRY(text_column(row, "email_draft_subject"));
  r.email_draft_body = TRY(text_column(row, "email_draft_body"));
  r.created_note_id = TRY(optional_text_column(row, "created_note_id"));
  r.page_count = TRY(optional_int_column(row, "page_count"));
  r.created_at = TRY(int_column(row, "created_at"));
  r.updated_at = TRY(int_column(row, "updated_at"));
  r.last_extracted_at = TRY(optional_int_column(row, "last_extracted_at"));
  return r;
}

std::string with_db(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.message; }

}  // namespace

// A failed prepare, bind or step, an absent row and a row that does not decode all give the same
// message key, so a caller cannot tell a database error from a missing session. The query matches
// workspace and id together, so an id from another workspace is not found.
Result<OcrSessionRecord> load_ocr_session(db::Connection& conn, const std::string& workspace_id,
                                          const std::string& session_id) {
  const std::string missing = "ai.ocr.error.sessionMissing";
  auto stmt = conn.prepare(kSelectSession);
  if (!stmt || !stmt->bind_all(workspace_id, session_id)) return fail(missing);
  auto has = stmt->step();
  if (!has || !*has) return fail(missing);
  auto r = read_ocr_session_row(*stmt);
  if (!r) return fail(missing);
  return r;
}

std::vector<std::string> collect_stale_pending_ocr_job_ids(const std::vector<std::string>& job_ids,
                                                           const fs::path& jobs_root) {
  std::vector<std::string> stale;
  for (const auto& id : job_ids) {
    // The id is about to be joined to jobs_root, so it must be a plain name there. With a slash
    // ruled out, the path tested is a direct child of the root.
    if (!ids::parses_as_uuid(id) || id.find('/') != std::string::npos) continue;
    std::error_code ec;
    // The link itself is examined and not its target, so a dangling symbolic link still counts as
    // present.
    const auto st = fs::symlink_status(jobs_root / id, ec);
    // An error such as denied access does not prove that the directory is gone, so the id is
    // passed over and its registration stays. Only "no such file" goes on to be counted as stale.
    if (ec && ec != std::errc::no_such_file_or_directory) continue;
    if (fs::exists(st)) continue;
    stale.push_back(id);
  }
  return stale;
}

// Runs in two steps: stale registrations of the workspace are removed, then the session is read.
// Failing to prepare or bind the first query fails the listing, but a failure while stepping
// through it or deleting does not.
Result<std::vector<OcrSessionRecord>> ocr_list_sessions(db::DatabaseState& db_state, state::AppRuntimeState&,
                                                        const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  auto& conn = guard.connection();
  const std::string& ws = guard.workspace_id();
  {
    auto stmt = conn.prepare("SELECT job_id FROM ocr_pending_extractions WHERE workspace_id = ?1");
    if (!stmt) return fail(with_db("DB OCR list pending extractions failed: ", stmt.error()));
    if (auto b = stmt->bind(1, ws); !b) return fail(with_db("DB OCR pending extraction lookup failed: ", b.error()));
    // The ids are gathered before any delete, so the table is not changed while the query is still
    // walking it.
    std::vector<std::string> job_ids;
    while (true) {
      auto has = stmt->step();
      // A read error ends the scan just as the last row does, and the ids found so far are still
      // checked.
      if (!has || !*has) break;
      if (stmt->column_type(0) == db::ColumnType::Text) job_ids.push_back(stmt->column_text(0));
    }
    for (const auto& id : collect_stale_pending_ocr_job_ids(job_ids, ocr_jobs_root(db_state.app_data_dir))) {
      auto del = conn.prepare("DELETE FROM ocr_pending_extractions WHERE job_id = ?1");
      // A row that stays is found stale again at the next listing.
      if (del && del->bind(1, id)) (void)del->run();
    }
  }
  // The result holds at most one record, the one updated last, and is an empty list when the
  // workspace has no session.
  auto stmt = conn.prepare("SELECT * FROM ocr_sessions WHERE workspace_id = ?1 ORDER BY updated_at DESC LIMIT 1");
  if (!stmt) return fail(with_db("DB OCR prepare list sessions failed: ", stmt.error()));
  if (auto b = stmt->bind(1, ws); !b) return fail(with_db("DB OCR list sessions query failed: ", b.error()));
  std::vector<OcrSessionRecord> out;
  while (true) {
    auto has = stmt->step();
    // Unlike the scan above, a step that fails here is reported, so an error is not mistaken for
    // an empty workspace.
    if (!has) return fail(with_db("DB OCR row decode failed: ", has.error()));
    if (!*has) break;
    auto r = read_ocr_session_row(*stmt);
    if (!r) return fail("DB OCR row decode failed: " + r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<OcrSessionRecord> ocr_get_session(db::DatabaseState& db_state, state::AppRuntimeState&,
                                         const std::string& workspace_id, const std::string& session_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  return load_ocr_session(guard.connection(), guard.workspace_id(), session_id);
}

// Merges the patch into the stored row and writes back all the patchable columns. The read and the
// write share one transaction that takes the write lock at its start, so another writer cannot
// change the row in between and have its change overwritten by older values.
Result<OcrSessionRecord> ocr_update_session(db::DatabaseState& db_state, state::AppRuntimeState&,
                                            const std::string& workspace_id, const std::string& session_id,
                                            OcrSessionPatchInput patch,
                                            std::optional<std::vector<std::string>> append_created_task_ids) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  auto& conn = guard.connection();
  const std::string& ws = guard.workspace_id();
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(with_db("DB OCR begin save failed: ", tx.error()));
  // Every failure below drops the transaction, which rolls it back.
  if (append_created_task_ids) {
    auto stored = TRY(load_ocr_session(conn, ws, session_id));
    // Appending builds on the list in the patch if there is one, otherwise on the stored list.
    // With "a", "b" stored and "b", "c", "c" appended, the result is "a", "b", "c": each id is
    // checked against the list as it grows, and the order is kept. Duplicates already in the
    // starting list are left alone.
    std::vector<std::string> list = patch.created_task_ids ? *patch.created_task_ids : stored.created_task_ids;
    for (const auto& id : *append_created_task_ids) {
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
    patch.created_task_ids = std::move(list);
  }
  auto r = TRY(load_ocr_session(conn, ws, session_id));
  // An absent value keeps the stored one. A present value replaces it even when it is an empty
  // string, which is how a text is cleared.
  auto set = [](auto& target, auto& value) {
    if (value) target = std::move(*value);
  };
  set(r.extraction_strategy, patch.extraction_strategy);
  set(r.status, patch.status);
  set(r.raw_extracted_text, patch.raw_extracted_text);
  set(r.edited_text, patch.edited_text);
  // The record's field is itself optional, so the whole optional is assigned. The test beforehand
  // stops an absent patch value from wiping a stored message; it also means that a patch can store
  // an empty text but not a null.
  if (patch.error_message) r.error_message = std::move(patch.error_message);
  set(r.summary_state, patch.summary_state);
  set(r.summary_text, patch.summary_text);
  set(r.question_state, patch.question_state);
  set(r.last_question, patch.last_question);
  set(r.last_answer, patch.last_answer);
  set(r.email_draft_state, patch.email_draft_state);
  set(r.email_draft_subject, patch.email_draft_subject);
  set(r.email_draft_body, patch.email_draft_body);
  if (patch.created_note_id) r.created_note_id = std::move(patch.created_note_id);
  set(r.created_task_ids, patch.created_task_ids);
  if (patch.page_count) r.page_count = patch.page_count;
  if (patch.last_extracted_at) r.last_extracted_at = patch.last_extracted_at;
  // The time moves even when the patch is empty, and ocr_list_sessions orders by it.
  r.updated_at = time::now_millis();
  const std::string ids_json = task_ids_json(r.created_task_ids);
  // The id, workspace, source columns, input kind and creation time are not in the SET list, so an
  // update cannot alter them. A new patchable field needs a column here, a value at the same
  // position in the bind below and a merge step above.
  auto stmt = conn.prepare(R"sql(UPDATE ocr_sessions SET extraction_strategy = ?3, status = ?4,
  raw_extracted_text = ?5, edited_text = ?6, error_message = ?7, summary_state = ?8, summary_text = ?9,
  question_state = ?10, last_question = ?11, last_answer = ?12, email_draft_state = ?13,
  email_draft_subject = ?14, email_draft_body = ?15, created_note_id = ?16, created_task_ids_json = ?17,
  page_count = ?18, updated_at = ?19, last_extracted_at = ?20
WHERE workspace_id = ?1 AND id = ?2)sql");
  if (!stmt) return fail(with_db("DB OCR update session failed: ", stmt.error()));
  auto bound = stmt->bind_all(ws, session_id, r.extraction_strategy, r.status, r.raw_extracted_text, r.edited_text,
                              r.error_message, r.summary_state, r.summary_text, r.question_state, r.last_question,
                              r.last_answer, r.email_draft_state, r.email_draft_subject, r.email_draft_body,
                              r.created_note_id, ids_json, r.page_count, r.updated_at, r.last_extracted_at);
  if (!bound) return fail(with_db("DB OCR update session failed: ", bound.error()));
  if (auto run = stmt->run(); !run) return fail(with_db("DB OCR update session failed: ", run.error()));
  if (auto c = tx->commit(); !c) return fail(with_db("DB OCR commit save failed: ", c.error()));
  // This is the merged record as written, not a fresh read, and it is returned only once the
  // commit has succeeded.
  return r;
}

// The delete comes first so that a session stored again under its old id does not meet its own
// earlier row. If the insert or the commit fails, the transaction is dropped and the previous
// session is still there.
Status replace_ocr_session(db::Connection& conn, const OcrSessionRecord& s) {
  // Immediate: a writer waits for the write lock under the busy time-out
  // instead of being refused it after a read.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(with_db("DB OCR begin replacement failed: ", tx.error()));
  {
    auto del = conn.prepare("DELETE FROM ocr_sessions WHERE workspace_id = ?1");
    if (!del) return fail(with_db("DB OCR delete sessions failed: ", del.error()));
    if (auto b = del->bind(1, s.workspace_id); !b) return fail(with_db("DB OCR delete sessions failed: ", b.error()));
    if (auto run = del->run(); !run) return fail(with_db("DB OCR delete sessions failed: ", run.error()));
  }
  // Both timestamps are taken from the record as given; unlike ocr_update_session, nothing here
  // sets the current time.
  const std::string ids_json = task_ids_json(s.created_task_ids);
  auto ins = conn.prepare(R"sql(INSERT INTO ocr_sessions(id, workspace_id, source_kind, source_filename,
  source_mime_type, input_kind, extraction_strategy, status, raw_extracted_text, edited_text, error_message,
  summary_state, summary_text, question_state, last_question, last_answer, email_draft_state, email_draft_subject,
  email_draft_body, created_note_id, created_task_ids_json, page_count, created_at, updated_at, last_extracted_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23,
  ?24, ?25))sql");
  if (!ins) return fail(with_db("DB OCR insert session failed: ", ins.error()));
  // The values follow the column list one by one, from ?1 for the id to ?25 for last_extracted_at,
  // so a change to one list must be made at the same place in the other.
  auto bound = ins->bind_all(s.id, s.workspace_id, s.source_kind, s.source_filename, s.source_mime_type, s.input_kind,
                             s.extraction_strategy, s.status, s.raw_extracted_text, s.edited_text, s.error_message,
                             s.summary_state, s.summary_text, s.question_state, s.last_question, s.last_answer,
                             s.email_draft_state, s.email_draft_subject, s.email_draft_body, s.created_note_id,
                             ids_json, s.page_count, s.created_at, s.updated_at, s.last_extracted_at);
  if (!bound) return fail(with_db("DB OCR insert session failed: ", bound.error()));
  if (auto run = ins->run(); !run) return fail(with_db("DB OCR insert session failed: ", run.error()));
  if (auto c = tx->commit(); !c) return fail(with_db("DB OCR commit replacement failed: ", c.error()));
  return {};
}

}  // namespace tovemar::ocr
