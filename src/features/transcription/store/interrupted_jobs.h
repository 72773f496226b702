// Recording transcriptions that a crash interrupted. A recording's job works
// in a folder of its own under the jobs root that names its session and
// holds a lease (the same ".replacement-lease" the upload jobs hold) for as
// long as the job lives, so any process can tell a live job from a dead one.
// The pass over the active file ends every live-recording session left
// running with no live job behind it the way an interrupted recording ends
// (recording aborted, session failed, both with the interruption's key),
// which keeps its recording offered for a retry, and removes the folders of
// the dead jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/sqlite.h"
#include "features/transcription/store/cleanup_journal.h"
#include "util/result.h"

namespace tovemar::transcription {

// The error key of a recording whose work a crash interrupted; the start-up
// repair of a recording cut short while capturing writes it too.
inline constexpr std::string_view kRecordingAbortedOnStartup = "ai.transcription.recording.error.abortedOnStartup";

// The file in a recording job's folder that names the job's session.
inline constexpr std::string_view kJobSessionFile = ".job-session.json";

inline constexpr std::string_view kPrepareJobDirFailed = "Failed to prepare transcription working directory: ";

// Creates the working folder of a recording's job (missing parents too; the
// folder itself must not exist yet), names the session in it and then locks
// its lease; closing the lease, or the end of the process, marks the job
// dead. Any failure removes what was made and answers kPrepareJobDirFailed
// followed by the system's text.
Result<ReplacementLease> reserve_recording_job_dir(const std::filesystem::path& dir, std::string_view workspace_id,
                                                   std::string_view session_id);

// What one pass did.
struct InterruptedJobsPass {
  std::size_t sessions_ended = 0;
  std::size_t folders_removed = 0;
};

// One pass on the connection's file. Sessions are ended in one BEGIN
// IMMEDIATE transaction, with `now` as their change time; a session whose
// job's lease is held (in this process or another) is left alone, and so is
// a recording still being captured, or stopped and being handed to its job
// (its capture.lock held, in any process, or there but not to be tried).
// The folders of dead recording jobs are removed after the commit. The jobs
// root and each folder in it are reached from the data folder one level at
// a time without following a link, and a folder is removed through the
// descriptor it was checked on, so a link put at the transcription folder,
// the jobs root or a job's folder, before the pass or while it runs, never
// leads it to a folder outside (a link there before it: nothing is looked at
// there). A folder counts as removed only once that very folder is gone; one
// that cannot be removed, or was moved away from its name, waits for the
// next pass. Where a job may be alive and cannot be told apart from a dead
// one (a jobs root that is there and cannot be read, a job's folder that
// does not open, a held lease whose session file cannot be read or is not
// one), the pass ends no session and removes nothing, and answers why: the
// sessions wait for the next pass.
Result<InterruptedJobsPass> end_interrupted_recording_jobs(db::Connection& conn,
                                                           const std::filesystem::path& app_data_dir,
                                                           std::int64_t now);

}  // namespace tovemar::transcription
