// Directories made while an upload replaces a workspace's transcription (a
// job's working directory, a new recording directory) are written into a
// journal before anything goes into them, and a job holds a lease file in
// each while it works; the recording folders a replacement retires, and a
// cancelled recording's folder, go into it in the commit that deletes their
// rows. The clean-up pass removes every journalled directory that no
// recording row names and no live job holds, then forgets it; so a
// directory left behind by a crash goes at the next pass.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "util/files.h"
#include "util/result.h"

namespace tovemar::transcription {

inline constexpr std::string_view kReplacementLeaseFile = ".replacement-lease";

// The open, exclusively locked (flock) lease file of a reserved directory;
// closing it, or the end of the process, releases the directory.
struct ReplacementLease {
  files::UniqueFd fd;
  void close() { fd.close(); }
};

// <app data>/transcription/jobs.
std::filesystem::path transcription_jobs_root(const std::filesystem::path& app_data_dir);

// Creates the directory (it must not exist yet), locks its new lease file and
// journals it under (kind, locator) for the workspace. On a failure after the
// directory was made, it is removed again.
Result<ReplacementLease> reserve_transcription_replacement_dir(db::Connection& conn, std::string_view kind,
                                                               std::string_view locator,
                                                               std::string_view workspace_id,
                                                               const std::filesystem::path& dir);

// One pass over the journal inside one BEGIN IMMEDIATE transaction. A row
// stays when its recording directory is still named by a recording row, its
// directory cannot be verified, its lease is held or its removal fails.
Status run_transcription_replacement_cleanup(db::Connection& conn, const std::filesystem::path& app_data_dir);

// The pass on the active file, run when a file becomes the active one (start-up
// and every switch), so that a user's file chosen after start-up is not left
// with its directories until a job ends. It first ends the recording
// transcriptions a crash interrupted (end_interrupted_recording_jobs). A
// failure is printed and waits for the next pass; the caller never stops for
// it.
void clean_replacements_of_active_database(db::DatabaseState& database);

// A folder made under the jobs or the recordings root is empty for a moment
// before its first file (a job's lease, a recording's capture.lock) is made
// and locked, and the clean-up below would take it for a crash's leftover.
// So its maker holds a shared flock(2) of the root's open descriptor from
// before the folder is made until that file is locked (the lock goes with
// the descriptor), and the clean-up looks into a root only while it holds
// the exclusive lock. The maker runs on the command thread, so it never
// waits on another process's lock without an end: it tries again for at
// most kRootHoldWait while a clean-up holds the root, then fails with
// kRootHeldByCleanup and makes nothing; the system's text otherwise.
inline constexpr std::chrono::milliseconds kRootHoldWait{1000};
inline constexpr std::string_view kRootHeldByCleanup =
    "another instance's start-up is cleaning up the folder; try again in a moment";
Status hold_root_for_new_folder(int root_fd);

// Folders a crash left between their making and the row that names them: a
// job's working folder under the jobs root, or a recording folder, that
// holds nothing but a lease nobody holds (the reservation makes folder and
// lease before its journal row), or nothing at all (a recording's start cut
// short after its folder, once the start-up repair took its capture lock).
// Each goes when no journal row and no recording row of the active file
// names it; a folder whose lease a running job holds, in any process, stays,
// and so does anything with content. A root that is a link is not ours and
// is left alone, and so is a root held for a new folder at that moment (the
// next start-up's pass looks again). Run at start-up after the journal pass and the recording
// repair; it never fails (a folder it cannot judge stays).
void remove_unclaimed_reservation_folders(db::DatabaseState& database);

// Whether any recording row of any workspace names the directory.
Result<bool> transcription_recording_dir_in_use(db::Connection& conn, std::string_view name);

// The recording directory names of the workspace's recordings.
Result<std::vector<std::string>> transcription_workspace_recording_dirs(db::Connection& conn,
                                                                        std::string_view workspace_id);

// The ids of the workspace's sessions, in the database's order.
Result<std::vector<std::string>> list_workspace_session_ids(db::Connection& conn, std::string_view workspace_id);

}  // namespace tovemar::transcription
