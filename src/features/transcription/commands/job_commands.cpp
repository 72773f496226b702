// The job commands (read, cancel, the session list) and a job's end: the
// session row written first, then the in-memory record.
#include <cstdio>
#include <utility>

#include "db/active_database.h"
#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/transcription_commands.h"
#include "features/transcription/store/cleanup_journal.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"

namespace tovemar::transcription {

namespace wa = workspace_access;

namespace {
// Clamps a clock reading before the epoch to 0, so that the finish time handed to the job record
// is never negative: a reading of -5 gives 0.
std::int64_t now_or_zero() { return std::max<std::int64_t>(time::now_millis(), 0); }
}  // namespace

Result<TranscriptionJobRecord> transcription_get_job(DatabaseState& db, AppRuntimeState&, TranscriptionState& jobs,
                                                     const std::string& workspace_id, const std::string& job_id) {
  const std::string ws = resolved_workspace_id(workspace_id);
  // The guard lives until the return, and a workspace that cannot be opened is answered before the
  // job table is looked at.
  auto guard = TRY(open_store_guard(db, ws));
  auto record = TRY(lookup_transcription_job(jobs, job_id));
  // Job ids are looked up across workspaces, so the owner has to be compared here. A job of
  // another workspace gets the plain "missing" answer.
  if (record.workspace_id != ws) return fail(std::string(kJobMissing));
  return record;
}

Result<TranscriptionJobRecord> transcription_cancel_job(DatabaseState& db, AppRuntimeState&, TranscriptionState& jobs,
                                                        const std::string& workspace_id, const std::string& job_id) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  // The table is released before the entry is locked.
  const SharedJobEntry shared = find_job_entry(jobs, job_id);
  // An unknown id and, below, a job of another workspace share one answer, so a caller cannot tell
  // the two apart.
  if (!shared) return fail(std::string(kJobMissing));
  TranscriptionJobRecord record;
  bool write_session = false;
  {
    auto entry = lock_entry(*shared);
    if (entry->job.workspace_id != ws) return fail(std::string(kJobMissing));
    // Has to be read before cancel_job_entry runs, since afterwards the earlier status may be
    // gone. Any status other than these three counts as running, so canceling a job that already
    // completed leaves its session row alone.
    const bool was_running = entry->job.status != "failed" && entry->job.status != "canceled" &&
                             entry->job.status != "completed";
    record = cancel_job_entry(*entry);
    // An entry with a deferred session gets no row written here, the same rule
    // finish_transcription_job follows. The decision is taken under the entry's lock, but the
    // write waits until the lock is released at the end of this block.
    write_session = was_running && !entry->deferred_session;
  }
  if (write_session) {
    // The job is canceled either way; a session that could not be marked is
    // answered, so that nobody takes a session still shown running for a
    // canceled one. A session that is gone (its recording canceled, another
    // database file selected) has nothing left to mark.
    auto marked =
        transcription_session_mark_canceled(db, record.workspace_id, record.session_id, std::string(kJobCanceled));
    if (!marked && marked.error() != kSessionMissing) return fail(std::move(marked.error()));
  }
  return record;
}

Result<std::vector<TranscriptionSessionRecord>> transcription_list_sessions(DatabaseState& db, AppRuntimeState&,
                                                                            const std::string& workspace_id) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  auto& conn = guard.connection();
  // Directories an earlier replacement left behind go before the listing.
  if (auto cleaned = run_transcription_replacement_cleanup(conn, db.app_data_dir); !cleaned) {
    // A failed cleanup is only logged; the listing goes on and answers as usual.
    std::fprintf(stderr, "[tovemar] Transcription cleanup will be retried: %s\n", cleaned.error().c_str());
    std::fflush(stderr);
  }
  // LIMIT 1 makes this a list of at most one: a workspace with three sessions answers the one
  // updated last, and a workspace with none answers an empty list.
  auto stmt = conn.prepare("SELECT * FROM transcription_sessions WHERE workspace_id = ?1 ORDER BY updated_at DESC LIMIT 1");
  if (!stmt) return fail("DB transcription session list prepare failed: " + stmt.error().message);
  static constexpr std::string_view kCollect = "DB transcription session collect failed: ";
  if (auto b = stmt->bind(1, ws); !b) return fail("DB transcription session list failed: " + b.error().message);
  std::vector<TranscriptionSessionRecord> sessions;
  while (true) {
    const auto row = stmt->step();
    if (!row) return fail("DB transcription session list failed: " + row.error().message);
    if (!*row) break;
    // The row gives the session itself, and transcription_session_record_load then completes it
    // over the same connection. An error in either step fails the whole call instead of dropping
    // the row.
    auto record = transcription_session_from_row(*stmt);
    if (!record) return fail(std::string(kCollect) + record.error().message);
    auto full = transcription_session_record_load(conn, std::move(*record));
    if (!full) return fail(std::string(kCollect) + full.error());
    sessions.push_back(std::move(*full));
  }
  return sessions;
}

void finish_transcription_job(DatabaseState& db, TranscriptionState& jobs, const std::string& workspace_id,
                              const std::string& session_id, const std::string& job_id, std::string status,
                              std::string progress_label, std::optional<std::string> error_message,
                              std::optional<std::string> transcript_text, std::optional<std::string> source_language,
                              std::optional<std::int64_t> last_transcribed_at) {
  const SharedJobEntry shared = find_job_entry(jobs, job_id);
  bool deferred = false;
  std::shared_ptr<const state::NativeWorkspaceOperationToken> token;
  if (shared) {
    // Flag and token are copied out under the entry's lock, which is released before any database
    // work starts.
    auto entry = lock_entry(*shared);
    deferred = entry->deferred_session;
    token = entry->operation_token;
  }
  if (shared && !deferred) {
    TranscriptionSessionPatchInput patch;
    // Status and error text are copied, not moved, because the in-memory record below still needs
    // them and may get different ones.
    patch.status = status;
    patch.transcript_text = std::move(transcript_text);
    patch.source_language = std::move(source_language);
    patch.error_message = error_message;
    patch.last_transcribed_at = last_transcribed_at;
    const bool completing = status == "completed";
    std::optional<std::string> write_error;
    bool stale = false;
    // A job without a token is written with no check that its workspace is still current.
    if (!token) {
      auto conn = db::open_active_database(db);
      if (!conn) {
        write_error = conn.error();
      } else if (auto written = transcription_session_update(*conn, workspace_id, session_id, std::move(patch));
                 !written) {
        write_error = written.error();
      }
    } else if (auto lifecycle = db.lifecycle->lock(); !lifecycle) {
      // A lifecycle lock that reports an error counts as stale. A successful one stays in scope
      // through the remaining branches, so the token check and the session update both run while
      // it is held.
      stale = true;
    } else if (auto conn = db::open_active_database(db); !conn) {
      write_error = conn.error();
    } else if (!wa::operation_token_is_current(db, *conn, **lifecycle, *token)) {
      stale = true;
    } else if (auto written = transcription_session_update(*conn, workspace_id, session_id, std::move(patch));
               !written) {
      write_error = written.error();
    }
    // A finished job whose workspace or database changed stored nothing: it
    // did not complete. A completion that could not be written failed.
    if (completing && stale) {
      // Only a completion is rewritten. A job ending as failed or canceled keeps that status and
      // its own error text, whether or not its row could be written.
      status = "canceled";
      progress_label = std::string(kProgressCanceled);
      error_message = std::string(kJobCanceled);
    } else if (completing && write_error) {
      status = "failed";
      progress_label = "ai.transcription.progress.failed";
      error_message = std::move(write_error);
    }
  }
  // Runs last, so whoever sees a recording job as completed in memory finds its session row
  // already written.
  update_transcription_job(jobs, job_id, std::move(status), std::move(progress_label), std::move(error_message),
                           now_or_zero());
}

}  // namespace tovemar::transcription
