// Patching one segment of a 2,000-segment session: through the command
// channel (payload parsed, entry bound, the workspace connection opened and
// checked, the session and its segments and speakers read, every segment
// rewritten, the transcript mirrored, the record read back and written as
// JSON) beside the same DELETE, INSERTs and UPDATE on one raw sqlite3
// handle, in the same run. The difference is what reading, checking and
// answering cost on top of the writes every edit has to make.
//
// A second raw side runs every statement the edit is required to run, on
// one raw handle, each prepared as it is used: inside the transaction the
// session, its segments and speakers read, the DELETE, the INSERTs, the
// suggestions archived and the transcript mirrored; after the COMMIT the
// record read back (the session, its segments, speakers and recording).
// Against it the difference is the records, the checks and the answer's
// JSON alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench_guard.h"
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "platform/app.h"
#include "platform/invocation.h"
#include "features/transcription/store/job_registry.h"
#include "util/memory.h"
#include "util/time.h"

namespace {

// Shared by the seeding, both raw loops and the row count check, so they change together. It has
// to stay above 1000, because the payload edits g1000 and the raw loops pick out i == 1000.
constexpr int kSegments = 2000;

// A step that should finish passes SQLITE_DONE as want, since SQLITE_OK is not what it returns.
// The message is the last error recorded on the handle, so check has to run before another call on
// the same handle replaces it.
void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) throw std::runtime_error(db ? sqlite3_errmsg(db) : "sqlite3 failed");
}

struct RawDb {
  explicit RawDb(const std::filesystem::path& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, so the schema step has to have made
    // the file first. NOMUTEX leaves out SQLite's own locking of the handle, so only one thread
    // may use it at a time.
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
    // A lock held by another connection, such as the application's, is waited on for up to 5
    // seconds before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db, 5000);
    // Deleted content is overwritten with zeros, which adds work to the DELETE of all the
    // segments. The setting belongs to the connection, so each new handle needs it again.
    exec("PRAGMA secure_delete = ON");
    // Also set per connection, and SQLite ignores it inside a transaction, so it has to come
    // before any BEGIN.
    exec("PRAGMA foreign_keys = ON");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void exec(const char* sql) const { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }
  sqlite3* db = nullptr;
};

struct TempFolder {
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-transcription-bench-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs the string's writable
    // buffer, and path is taken only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// "g<i>", built without the operator+ on a literal that GCC 12 misreads as
// an overlapping copy.
std::string segment_id(int i) {
  std::string id = "g";
  id += std::to_string(i);
  return id;
}

// Depends on the index alone, so the raw loops can rebuild a segment's original text without
// reading it: 7 gives "Segment number 7 says something short."
std::string segment_text(int i) { return "Segment number " + std::to_string(i) + " says something short."; }

// Holds the application and one seeded session, s1, that every benchmark here edits. The order in
// the constructor matters: the schema comes before the first open, the managed states and the
// entries before any call, and the rows last, through a separate raw handle that is closed when
// the constructor ends.
struct Fixture {
  Fixture() {
    tovemar::memory::keep_freed_memory_for_reuse();
    path = folder.path / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
    app = std::make_shared<tovemar::platform::App>(std::make_shared<tovemar::platform::RecordingEventSink>(),
                                                   tovemar::platform::Folders{folder.path, folder.path, folder.path},
                                                   tovemar::platform::App::Options{1, 1});
    app->states().manage(std::make_shared<tovemar::state::AppRuntimeState>());
    app->states().manage(std::make_shared<tovemar::transcription::TranscriptionState>());
    db = std::make_shared<tovemar::db::DatabaseState>(folder.path, path);
    app->states().manage(db);
    tovemar::ipc::register_transcription_entries(dispatcher);
    if (!tovemar::db::open_active_database(*db)) throw std::runtime_error("first open failed");

    RawDb raw(path);
    // One transaction around all the rows means one commit instead of one per insert. IMMEDIATE
    // takes the write lock at once, not at the first write.
    raw.exec("BEGIN IMMEDIATE");
    raw.exec("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, created_at, "
             "updated_at, has_segments) VALUES ('s1', 'default', 'uploaded_file', 'a.wav', 'completed', 1, 1, 1)");
    raw.exec("INSERT INTO transcription_speakers(session_id, speaker_id, position, label_mode, display_name) "
             "VALUES ('s1', 'speaker-1', 0, 'anonymous', 'Speaker 1')");
    sqlite3_stmt* s = nullptr;
    // ?5 fills both text and original_text, so each segment starts out unedited.
    check(sqlite3_prepare_v2(raw.db,
                             "INSERT INTO transcription_segments(id, session_id, position, start_ms, end_ms, "
                             "speaker_id, text, original_text) VALUES (?1, 's1', ?2, ?3, ?4, 'speaker-1', ?5, ?5)",
                             -1, &s, nullptr),
          raw.db);
    for (int i = 0; i < kSegments; ++i) {
      const std::string id = segment_id(i);
      const std::string text = segment_text(i);
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 2, i);
      // Each segment lasts 2.5 seconds with half a second of silence after it: segment 1000 runs
      // from 3,000,000 to 3,002,500 ms. The last one ends at 5,999,500, well within an int.
      sqlite3_bind_int64(s, 3, i * 3000);
      sqlite3_bind_int64(s, 4, i * 3000 + 2500);
      sqlite3_bind_text(s, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(s), raw.db, SQLITE_DONE);
      // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
      // bind results are not checked here. Without the reset the next step would run with the old
      // values.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    raw.exec("COMMIT");
  }
  // Runs before any member is destroyed, so the runtime stops while the database state and the
  // folder still exist.
  ~Fixture() { app->shutdown_runtime(); }

  // Sends one command through the dispatcher and returns the answer's JSON text. The responder
  // writes into a local by reference, so the answer has to arrive before invoke_handler returns;
  // if none has, this throws "no answer". A refused command throws with its own JSON text as the
  // message, so a failing call cannot be timed as a quick success.
  std::string call(const char* name, std::string_view payload) {
    tovemar::platform::CommandInvocation inv;
    inv.name = name;
    inv.payload.body = tovemar::json::Value(nlohmann::json::parse(payload));
    inv.window_label = "main";
    inv.app = app;
    std::optional<tovemar::platform::Answer> answer;
    inv.responder = tovemar::platform::CommandResponder([&](tovemar::platform::Answer a) { answer = std::move(a); });
    if (!dispatcher.invoke_handler(inv)) throw std::runtime_error("no entry");
    if (!answer || !answer->ok) throw std::runtime_error(answer ? answer->json_text : "no answer");
    return std::move(answer->json_text);
  }

  // Declared first and so destroyed last: the directory is removed after the members that use
  // files in it are gone.
  TempFolder folder;
  std::filesystem::path path;
  tovemar::platform::AppHandle app;
  std::shared_ptr<tovemar::db::DatabaseState> db;
  tovemar::ipc::Dispatcher dispatcher;
};

// Built on the first call and kept until the program exits. The benchmarks call it ahead of their
// loops, so the seeding is not timed. The rows are not restored between benchmarks; each one
// starts from what the last one left.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TranscriptionPatchSegment_Command(benchmark::State& state) {
  auto& f = fixture();
  // The ids have to match the seeded rows, and the text has to match what the raw loops write for
  // i == 1000, or the two sides store different data.
  constexpr std::string_view kPayload =
      R"({"workspaceId":"default","sessionId":"s1","segmentId":"g1000","patch":{"text":"An edited segment."}})";
  for (auto _ : state) benchmark::DoNotOptimize(f.call("transcription_patch_segment", kPayload));
}

// The writes of the same edit: every segment deleted and inserted again, the
// suggestions archived and the transcript mirrored.
void BM_TranscriptionPatchSegment_Raw(benchmark::State& state) {
  auto& f = fixture();
  RawDb raw(f.path);
  // Kept outside the loop so that clear() can leave the buffer in place, and later iterations do
  // not grow it again from nothing.
  std::string transcript;
  for (auto _ : state) {
    raw.exec("BEGIN IMMEDIATE");
    raw.exec("DELETE FROM transcription_segments WHERE session_id = 's1'");
    sqlite3_stmt* s = nullptr;
    // Prepared once per iteration, inside the timed part, then reused for all 2,000 rows.
    check(sqlite3_prepare_v2(raw.db,
                             "INSERT INTO transcription_segments(id, session_id, position, start_ms, end_ms, "
                             "speaker_id, text, original_text, edited_at) VALUES (?1, 's1', ?2, ?3, ?4, "
                             "'speaker-1', ?5, ?6, ?7)",
                             -1, &s, nullptr),
          raw.db);
    transcript.clear();
    const std::int64_t now = tovemar::time::now_millis();
    for (int i = 0; i < kSegments; ++i) {
      const std::string id = segment_id(i);
      const std::string text = i == 1000 ? "An edited segment." : segment_text(i);
      // TRANSIENT makes SQLite copy the text. The strings end with each pass of the loop, while a
      // binding stays on the statement until it is replaced.
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 2, i);
      sqlite3_bind_int64(s, 3, i * 3000);
      sqlite3_bind_int64(s, 4, i * 3000 + 2500);
      sqlite3_bind_text(s, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      const std::string original = segment_text(i);
      sqlite3_bind_text(s, 6, original.c_str(), -1, SQLITE_TRANSIENT);
      if (i == 1000) {
        sqlite3_bind_int64(s, 7, now);
      } else {
        // A reset keeps the bindings, so without this NULL the segments from 1001 on would inherit
        // the edit time bound for 1000.
        sqlite3_bind_null(s, 7);
      }
      check(sqlite3_step(s), raw.db, SQLITE_DONE);
      sqlite3_reset(s);
      // The newline goes between lines only: 2,000 segments give 1,999 newlines and none at the
      // end.
      if (!transcript.empty()) transcript += '\n';
      transcript += "[00:00] " + text;
    }
    sqlite3_finalize(s);
    raw.exec("UPDATE transcription_sessions SET summary_state = 'idle', summary_text = '', "
             "action_points_json = '[]', suggestions_verified_at = NULL WHERE workspace_id = 'default' AND id = 's1'");
    sqlite3_stmt* u = nullptr;
    // With two arguments MAX is the scalar function, so updated_at grows on every edit, even twice
    // in one millisecond: a stored 5000 with now at 5000 becomes 5001, while the seeded 1 simply
    // becomes now.
    check(sqlite3_prepare_v2(raw.db,
                             "UPDATE transcription_sessions SET transcript_text = ?1, updated_at = MAX(updated_at + "
                             "1, ?2), has_segments = 1, translation_state = 'idle', translation_text = '', "
                             "translation_error_message = NULL WHERE workspace_id = 'default' AND id = 's1'",
                             -1, &u, nullptr),
          raw.db);
    sqlite3_bind_text(u, 1, transcript.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(u, 2, now);
    check(sqlite3_step(u), raw.db, SQLITE_DONE);
    sqlite3_finalize(u);
    raw.exec("COMMIT");
  }
}

// Prepares, binds the texts given and steps to the end, reading every
// value as the store's readers do; answers the rows.
template <class... Texts>
int read_all(sqlite3* db, const char* sql, const Texts&... texts) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
  // The fold below binds from left to right, so the first text becomes ?1 and the second ?2.
  // SQLITE_STATIC makes no copy: the caller's strings have to stay valid until the statement is
  // finalized.
  int i = 0;
  ((sqlite3_bind_text(s, ++i, texts, -1, SQLITE_STATIC)), ...);
  int rows = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++rows;
    for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
      if (sqlite3_column_type(s, c) == SQLITE_INTEGER) {
        benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
      } else {
        // The blob is asked for before its length, so the length describes the form just fetched.
        // A NULL column gives a null pointer and 0 bytes.
        benchmark::DoNotOptimize(sqlite3_column_blob(s, c));
        benchmark::DoNotOptimize(sqlite3_column_bytes(s, c));
      }
    }
  }
  // The loop ends on any code other than a row, so an error partway through is told apart from the
  // normal end here.
  check(rc, db, SQLITE_DONE);
  sqlite3_finalize(s);
  return rows;
}

constexpr const char* kSessionLoad = "SELECT * FROM transcription_sessions WHERE workspace_id = ?1 AND id = ?2";
// Ending the sort on id settles ties in position and start_ms, so the order does not vary between
// runs.
constexpr const char* kSegmentsList =
    "SELECT id, session_id, position, start_ms, end_ms, speaker_id, text, original_text, edited_at FROM "
    "transcription_segments WHERE session_id = ?1 ORDER BY position ASC, start_ms ASC, id ASC";
constexpr const char* kSpeakersList =
    "SELECT session_id, speaker_id, position, label_mode, display_name, member_user_id, color FROM "
    "transcription_speakers WHERE session_id = ?1 ORDER BY position ASC, speaker_id ASC";
// The fixture seeds no recording for s1, so this statement is prepared and stepped but finds no
// row.
constexpr const char* kRecordingLoad =
    "SELECT session_id, workspace_id, recording_dir_name, audio_deleted_at, sample_rate, channels, bit_depth, "
    "duration_ms, bytes_written, capture_source, status, started_at, stopped_at, last_error FROM "
    "transcription_recordings WHERE workspace_id = ?1 AND session_id = ?2";

void BM_TranscriptionPatchSegment_RawStatements(benchmark::State& state) {
  auto& f = fixture();
  RawDb raw(f.path);
  std::string transcript;
  // Both point at literals that outlive every statement, which is why they can be bound as
  // SQLITE_STATIC.
  const char* ws = "default";
  const char* id = "s1";
  for (auto _ : state) {
    raw.exec("BEGIN IMMEDIATE");
    read_all(raw.db, kSessionLoad, ws, id);
    // Has to run before the DELETE. It also shows that the previous iteration put back every
    // segment; a short list would make the later figures too low.
    if (read_all(raw.db, kSegmentsList, id) != kSegments) throw std::runtime_error("segments missing");
    read_all(raw.db, kSpeakersList, id);
    raw.exec("DELETE FROM transcription_segments WHERE session_id = 's1'");
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(raw.db,
                             "INSERT INTO transcription_segments(id, session_id, position, start_ms, end_ms, "
                             "speaker_id, text, original_text, edited_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                             -1, &s, nullptr),
          raw.db);
    transcript.clear();
    const std::int64_t now = tovemar::time::now_millis();
    for (int i = 0; i < kSegments; ++i) {
      const std::string segment = segment_id(i);
      const std::string text = i == 1000 ? "An edited segment." : segment_text(i);
      const std::string original = segment_text(i);
      sqlite3_bind_text(s, 1, segment.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, id, -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 3, i);
      sqlite3_bind_int64(s, 4, i * 3000);
      sqlite3_bind_int64(s, 5, i * 3000 + 2500);
      sqlite3_bind_text(s, 6, "speaker-1", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 7, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 8, original.c_str(), -1, SQLITE_TRANSIENT);
      if (i == 1000) {
        sqlite3_bind_int64(s, 9, now);
      } else {
        sqlite3_bind_null(s, 9);
      }
      check(sqlite3_step(s), raw.db, SQLITE_DONE);
      sqlite3_reset(s);
      if (!transcript.empty()) transcript += '\n';
      transcript += "[00:00] " + text;
    }
    sqlite3_finalize(s);
    // SQLite computes every right-hand side from the old row, so the summary can be archived and
    // cleared in one statement. With summary_text 'abc', the archive becomes 'abc', the text ''
    // and the state 'stale'. With an idle state and empty text, the archive and the state stay as
    // they were. Action points follow the same pattern, with '[]' as their empty value.
    raw.exec("UPDATE transcription_sessions SET archived_summary_text = CASE WHEN summary_text <> '' THEN "
             "summary_text ELSE archived_summary_text END, archived_action_points_json = CASE WHEN "
             "action_points_json <> '[]' THEN action_points_json ELSE archived_action_points_json END, summary_state "
             "= CASE WHEN summary_state = 'idle' AND summary_text = '' THEN 'idle' ELSE 'stale' END, "
             "action_points_state = CASE WHEN action_points_state = 'idle' AND action_points_json = '[]' THEN 'idle' "
             "ELSE 'stale' END, summary_text = '', action_points_json = '[]', suggestions_verified_at = NULL WHERE "
             "workspace_id = 'default' AND id = 's1'");
    sqlite3_stmt* u = nullptr;
    // The CASE covers the largest 64-bit integer, where adding 1 would overflow and SQLite would
    // turn the result into a floating-point number. Such a row keeps its updated_at. The numbers
    // fix which value goes where, whatever their order in the text.
    check(sqlite3_prepare_v2(raw.db,
                             "UPDATE transcription_sessions SET transcript_text = ?3, updated_at = CASE WHEN "
                             "updated_at >= 9223372036854775807 THEN updated_at ELSE MAX(updated_at + 1, ?4) END, "
                             "has_segments = ?5, translation_state = 'idle', translation_text = '', "
                             "translation_error_message = NULL WHERE workspace_id = ?1 AND id = ?2",
                             -1, &u, nullptr),
          raw.db);
    sqlite3_bind_text(u, 1, ws, -1, SQLITE_STATIC);
    sqlite3_bind_text(u, 2, id, -1, SQLITE_STATIC);
    sqlite3_bind_text(u, 3, transcript.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(u, 4, now);
    sqlite3_bind_int64(u, 5, 1);
    check(sqlite3_step(u), raw.db, SQLITE_DONE);
    sqlite3_finalize(u);
    raw.exec("COMMIT");
    // The record read back after the commit.
    read_all(raw.db, kSessionLoad, ws, id);
    // The session is loaded once by itself and once more before each of the segments, speakers and
    // recording, four times in all. These reads follow the COMMIT, so they see the stored rows and
    // hold no write lock.
    read_all(raw.db, kSessionLoad, ws, id);
    read_all(raw.db, kSegmentsList, id);
    read_all(raw.db, kSessionLoad, ws, id);
    read_all(raw.db, kSpeakersList, id);
    read_all(raw.db, kSessionLoad, ws, id);
    read_all(raw.db, kRecordingLoad, ws, id);
  }
}

}  // namespace

// Google Benchmark runs in registration order by default, so this one normally builds the fixture
// and the next two work on the rows it has already edited.
TOVEMAR_BENCHMARK(BM_TranscriptionPatchSegment_RawStatements)->Unit(benchmark::kMillisecond);
TOVEMAR_BENCHMARK(BM_TranscriptionPatchSegment_Raw)->Unit(benchmark::kMillisecond);

TOVEMAR_BENCHMARK(BM_TranscriptionPatchSegment_Command)->Unit(benchmark::kMillisecond);
