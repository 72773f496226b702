// Ending the recording transcriptions a crash interrupted.
#include "features/transcription/store/interrupted_jobs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "db/statements.h"
#include "features/transcription/store/recording_files.h"
#include "json/json.h"
#include "util/files.h"

namespace tovemar::transcription {

namespace fs = std::filesystem;

namespace {

// What a recording job's folder says about its session.
struct JobSession {
  std::string workspace_id;
  std::string session_id;
  auto operator<=>(const JobSession&) const = default;
};
TOVEMAR_RECORD(JobSession, field("workspaceId", &JobSession::workspace_id),
               field("sessionId", &JobSession::session_id))

// Larger than any name file a job writes; a larger file is not one.
constexpr std::size_t kJobSessionFileLimit = 4096;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Why a folder that may hold a live job could not be judged.
constexpr std::string_view kJobsRootUnreadable = "Failed to read transcription jobs directory: ";
constexpr std::string_view kJobDirUnreadable = "Failed to read transcription job directory: ";
constexpr std::string_view kJobSessionUnreadable = "Failed to read transcription job session: ";
constexpr std::string_view kNotAJobSession = "the file does not name a session";

// Whether a folder could not be opened because nothing of ours is there: no
// such folder, or a link or no folder at a name on the way.
bool no_folder_there(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels ||
         ec == std::errc::not_a_directory;
}

// The session the open recording job's folder names; none for any other
// folder (an upload's, one from before jobs named their session), the
// failure's text when the file is there and cannot be read or is not one.
Result<std::optional<JobSession>> read_job_session(int dir_fd) {
  auto bytes = files::read_regular_file_at(dir_fd, std::string(kJobSessionFile), kJobSessionFileLimit,
                                           files::Links::Refuse);
  if (!bytes) return fail(std::string(kJobSessionUnreadable) + bytes.error().code.message());
  if (!*bytes) return std::optional<JobSession>();
  auto read = json::from_text<JobSession>(**bytes);
  // Not echoed: what stands in the file is not known to be ours.
  if (!read) return fail(std::string(kJobSessionUnreadable) + std::string(kNotAJobSession));
  return std::optional<JobSession>(std::move(*read));
}

// The recording job folders under the jobs root: whose sessions have a live
// job, the names of the folders of dead jobs, and why a folder that may hold
// a live job could not be judged, if one could not.
struct JobFolders {
  std::set<JobSession> live;
  std::vector<std::string> dead;
  std::optional<std::string> unjudged;
};

// The jobs root, opened below the data folder one level at a time without
// following a link; an invalid descriptor when it is missing, or a link
// elsewhere (not ours to clean), at any level; the error when it is there,
// or may be, and does not open.
Expected<files::UniqueFd, std::error_code> open_jobs_root(const fs::path& app_data_dir) {
  auto root = files::open_folder_beneath(app_data_dir,
                                         transcription_jobs_root(app_data_dir).lexically_relative(app_data_dir));
  if (!root && no_folder_there(root.error())) return files::UniqueFd();
  return root;
}

// Each folder is looked at through its own descriptor, reached from the
// root's without following a link. A lease that cannot be opened or tested
// counts as held: a folder is only ever taken from a job known to be gone.
// flock locks belong to open files, so a job of this very process shows as
// held. A job names its session before it takes its lease, so a held lease
// whose session cannot be read, like a folder or a root that cannot be
// looked into, may be a live job of any session's.
JobFolders survey_job_folders(const Expected<files::UniqueFd, std::error_code>& jobs_root) {
  JobFolders out;
  const auto unjudged = [&](std::string_view prefix, const std::string& why) {
    if (!out.unjudged) out.unjudged = std::string(prefix) + why;
  };
  if (!jobs_root) {
    unjudged(kJobsRootUnreadable, jobs_root.error().message());
    return out;
  }
  if (!jobs_root->valid()) return out;
  auto names = files::list_folder(jobs_root->get());
  if (!names) {
    unjudged(kJobsRootUnreadable, names.error().message());
    return out;
  }
  for (auto& name : *names) {
    auto dir = files::open_subfolder(jobs_root->get(), name);
    if (!dir) {
      // Gone since the listing, or no folder: no job there.
      if (!no_folder_there(dir.error())) unjudged(kJobDirUnreadable, dir.error().message());
      continue;
    }
    files::UniqueFd probe;
    const bool dead = replacement_lease_free(dir->get(), probe);
    auto session = read_job_session(dir->get());
    if (dead) {
      if (session && *session) out.dead.push_back(std::move(name));
    } else if (!session) {
      unjudged({}, session.error());
    } else if (*session) {
      out.live.insert(std::move(**session));
    }
  }
  return out;
}

// Live-recording sessions left running whose recording is no longer being
// captured: a transcription was started for them, or was about to be.
constexpr const char* kAnyLeftRunningSql = R"sql(
SELECT EXISTS(SELECT 1 FROM transcription_sessions s
  INNER JOIN transcription_recordings r ON r.session_id = s.id AND r.workspace_id = s.workspace_id
  WHERE s.source_kind = 'live_recording' AND s.status = 'running' AND r.status IN ('stopped', 'aborted')))sql";
constexpr const char* kLeftRunningSql = R"sql(
SELECT s.workspace_id, s.id, r.recording_dir_name FROM transcription_sessions s
  INNER JOIN transcription_recordings r ON r.session_id = s.id AND r.workspace_id = s.workspace_id
  WHERE s.source_kind = 'live_recording' AND s.status = 'running' AND r.status IN ('stopped', 'aborted'))sql";
// As the start-up repair ends a recording cut short: the audio stays,
// offered for a retry.
constexpr const char* kAbortRecordingSql =
    "UPDATE transcription_recordings SET status = 'aborted', last_error = ?3 WHERE workspace_id = ?1 AND session_id = ?2";
constexpr const char* kFailSessionSql =
    "UPDATE transcription_sessions SET status = 'failed', error_message = ?3, updated_at = ?4 "
    "WHERE workspace_id = ?1 AND id = ?2";

constexpr std::string_view kLookupFailed = "DB transcription interrupted job lookup failed: ";
constexpr std::string_view kEndFailed = "DB transcription interrupted job end failed: ";

Result<bool> any_left_running(db::Connection& conn) {
  return db::query_one(conn, kAnyLeftRunningSql, db::prefixed{kLookupFailed}, db::no_rows_error{"no row"},
                       [](const db::Statement& row) -> db::DbResult<bool> { return TRY(row.get_i64(0)) != 0; });
}

// Whether the recording folder's capture.lock is held, in any process: by
// its recording while it captures, and by its stop until the transcription's
// job holds its lease. A folder that is not there (a linked root, no folder)
// holds nothing; one that is there but cannot be opened, like a lock file
// that cannot be tried, may, and counts as held.
bool capture_lock_held(const fs::path& app_data_dir, const std::optional<std::string>& dir_name) {
  if (!dir_name || !validate_recording_dir_name(*dir_name)) return false;
  auto root = files::open_folder_beneath(app_data_dir, recordings_root(app_data_dir).lexically_relative(app_data_dir));
  if (!root) return !no_folder_there(root.error());
  auto dir = files::open_subfolder(root->get(), *dir_name);
  if (!dir) return !no_folder_there(dir.error());
  return try_capture_lock(dir->get()).state == CaptureLockProbe::State::Held;
}

// Inside the caller's transaction: ends every session left running that
// neither a stop nor a live job holds. The recordings are asked before the
// jobs' leases: a stop lets its capture lock go only once its job holds the
// lease, so a session whose lock is found free here either shows its lease
// held in the survey after it, or has no job left at all. A survey that
// could not judge a folder ends none of them: each may be that folder's
// job's.
Result<std::size_t> end_sessions(db::Connection& conn, const fs::path& app_data_dir,
                                 const Expected<files::UniqueFd, std::error_code>& jobs_root, JobFolders& folders,
                                 std::int64_t now) {
  std::vector<std::pair<JobSession, std::optional<std::string>>> left;
  TRY_VOID(db::for_each_row(conn, kLeftRunningSql, db::prefixed{kLookupFailed},
                            [&](const db::Statement& row) -> db::DbStatus {
                              left.emplace_back(JobSession{TRY(row.get_text(0)), TRY(row.get_text(1))},
                                                TRY(row.get_optional_text(2)));
                              return {};
                            }));
  std::erase_if(left, [&](const auto& found) { return capture_lock_held(app_data_dir, found.second); });
  folders = survey_job_folders(jobs_root);
  if (!left.empty() && folders.unjudged) return fail(*folders.unjudged);
  std::size_t ended = 0;
  for (const auto& found : left) {
    const JobSession& s = found.first;
    if (folders.live.contains(s)) continue;
    TRY_VOID(db::execute(conn, kAbortRecordingSql, db::prefixed{kEndFailed}, s.workspace_id, s.session_id,
                         kRecordingAbortedOnStartup));
    TRY_VOID(db::execute(conn, kFailSessionSql, db::prefixed{kEndFailed}, s.workspace_id, s.session_id,
                         kRecordingAbortedOnStartup, now));
    ++ended;
  }
  return ended;
}

}  // namespace

Result<ReplacementLease> reserve_recording_job_dir(const fs::path& dir, std::string_view workspace_id,
                                                   std::string_view session_id) {
  const auto failed = [](const std::string& why) { return fail(std::string(kPrepareJobDirFailed) + why); };
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return failed(ec.message());
  // Held until the lease is locked, so no start-up's clean-up takes the new,
  // still empty folder for an unclaimed one.
  const files::UniqueFd root(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return failed(errno_text(errno));
  if (const auto held = hold_root_for_new_folder(root.get()); !held) return failed(held.error());
  if (::mkdir(dir.c_str(), 0700) != 0) return failed(errno_text(errno));
  const auto undo = [&](const std::string& why) -> Result<ReplacementLease> {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return failed(why);
  };
  // The session is named before the lease is taken, so whoever finds the
  // lease held also finds whose job it is.
  const auto named = json::to_text(JobSession{std::string(workspace_id), std::string(session_id)});
  if (!named) return undo(named.error());
  {
    files::UniqueFd file(::open((dir / kJobSessionFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                0600));
    if (!file.valid()) return undo(errno_text(errno));
    if (const auto written = files::write_all(file.get(), *named)) return undo(written.message());
    if (!file.close()) return undo(errno_text(errno));
  }
  ReplacementLease lease;
  lease.fd = files::UniqueFd(
      ::open((dir / kReplacementLeaseFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lease.fd.valid()) return undo(errno_text(errno));
  while (::flock(lease.fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int e = errno;
      lease.close();
      return undo(errno_text(e));
    }
  }
  return lease;
}

Result<InterruptedJobsPass> end_interrupted_recording_jobs(db::Connection& conn, const fs::path& app_data_dir,
                                                           std::int64_t now) {
  InterruptedJobsPass pass;
  const auto jobs_root = open_jobs_root(app_data_dir);
  JobFolders folders;
  if (TRY(any_left_running(conn))) {
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
      return fail("DB transcription interrupted job begin failed: " + b.error().message);
    }
    // The folders are looked at under the write lock: a job's start takes
    // its lease before it marks its session running, so every session that
    // was running when this transaction began and has a job alive, in any
    // process, shows its lease held here.
    auto ended = end_sessions(conn, app_data_dir, jobs_root, folders, now);
    if (ended) {
      if (auto c = conn.exec("COMMIT"); !c) {
        ended = fail("DB transcription interrupted job commit failed: " + c.error().message);
      }
    }
    if (!ended) {
      db::rollback_if_open(conn);
      return std::unexpected(std::move(ended.error()));
    }
    pass.sessions_ended = *ended;
  } else {
    // No session is at stake: a folder that cannot be judged keeps only
    // its own removal for a later pass.
    folders = survey_job_folders(jobs_root);
  }
  for (const auto& name : folders.dead) {
    auto dir = files::open_subfolder(jobs_root->get(), name);
    if (!dir) continue;
    // Looked at again: a job of this name cannot come back, but the lease
    // decides, not the survey's memory of it. Taken here, it stays taken
    // until the folder is gone.
    files::UniqueFd lease;
    if (!replacement_lease_free(dir->get(), lease)) continue;
    const auto gone = remove_checked_folder(jobs_root->get(), "job", name, dir->get());
    if (gone && *gone) ++pass.folders_removed;
  }
  return pass;
}

}  // namespace tovemar::transcription
