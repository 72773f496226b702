// The clean-up journal: folders under the transcription folder that are to
// go once nothing names them. It finishes two kinds of work that a kill or a
// file that cannot go yet may cut short:
//   - an upload's replacement: the directories it makes (a job's working
//     directory, a new recording directory) are journalled before anything
//     goes into them, and a job holds a lease file in each while it works;
//     the recording folders it retires are queued in the commit that
//     deletes their rows;
//   - a recording's cancel: its folder is queued in the commit that deletes
//     its rows, and forgotten again once the cancel has removed it.
// The clean-up pass removes every journalled directory that no recording row
// names and no live job holds, then forgets it; so a directory left behind
// by a crash goes at the next pass.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// Queues the recording folder `name` of the workspace for the pass (a row
// already there takes the workspace), inside the caller's transaction: the
// one that deletes the rows naming it, so that the folder is named by a row
// or by the journal at every moment. A failure is `failure_text` followed by
// the database's text.
Status queue_recording_folder_removal(db::Connection& conn, std::string_view name, std::string_view workspace_id,
                                      std::string_view failure_text);

// Takes the recording folder `name` off the queue: a cancel that removed it
// itself, or a replacement whose new recording takes that name. A failure is
// `failure_text` followed by the database's text.
Status forget_recording_folder_removal(db::Connection& conn, std::string_view name, std::string_view failure_text);

// One pass over the journal inside one BEGIN IMMEDIATE transaction. Each
// directory is reached from the data folder one level at a time without
// following a link (so a link put at the transcription folder, a root or
// the name while the pass runs never leads it out of the data folder), and
// is removed through the descriptor it was checked on. A row stays when its
// recording directory is still named by a recording row, its directory
// cannot be verified (a link, or no folder, at any level), its lease is held
// or its removal fails; it goes when nothing is at its name, or once that
// very directory is gone (one moved away from its name keeps its row).
Status run_transcription_replacement_cleanup(db::Connection& conn, const std::filesystem::path& app_data_dir);

// Whether no job holds the open directory's lease: there is no lease file,
// or its lock is taken here (into `taken`, held until it is closed). A
// lease file that is a link, or cannot be opened or tried, counts as held.
bool replacement_lease_free(int dir_fd, files::UniqueFd& taken);

// A clean-up's removal of the folder `name` of the open root `root_fd` (the
// jobs root for `kind` "job", the recordings root for "recording"), opened
// as `dir_fd` and checked by the caller, who holds its lease when it has
// one: files::remove_opened_folder, so that whatever is put at a name in
// the meantime leads nowhere outside, and the answer tells whether that very
// folder is gone.
Expected<bool, std::error_code> remove_checked_folder(int root_fd, std::string_view kind, const std::string& name,
                                                      int dir_fd);

// Tests: called with the folder's kind and name (a journal row's kind and
// locator) by remove_checked_folder, once a pass has checked the folder and
// before it removes it, so that a test can change the folders at exactly
// that point. An empty function removes it.
using CleanupRemovalHook = std::function<void(std::string_view kind, std::string_view locator)>;
void install_cleanup_removal_hook_for_testing(CleanupRemovalHook hook);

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
