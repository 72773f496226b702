// The clean-up journal, its leases and the clean-up pass.
#include "features/transcription/store/cleanup_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "db/active_database.h"
#include "db/statements.h"
#include "features/transcription/store/interrupted_jobs.h"
#include "features/transcription/store/recording_files.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::transcription {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::atomic<std::shared_ptr<const CleanupRemovalHook>> g_removal_hook;

constexpr std::string_view kCouldNotVerify = "[tovemar] Transcription cleanup could not verify directory: ";
constexpr std::string_view kRetried = "[tovemar] Transcription directory cleanup will be retried: ";
// A removal that took away what stood at the name, but not the directory
// that was checked: that one was moved away meanwhile, and keeps its row.
constexpr std::string_view kMovedAway = "the directory was moved away from its name";

bool link_or_no_folder(const std::error_code& ec) {
  return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory;
}

// Works off one row; true when the row may be deleted: nothing is at its
// name, or the very directory that was checked is gone.
Result<bool> clean_row(db::Connection& conn, const fs::path& app_data_dir, const std::string& kind,
                       const std::string& locator) {
  if (kind == "recording") {
    auto in_use = transcription_recording_dir_in_use(conn, locator);
    if (!in_use) return fail("DB transcription verify cleanup failed: " + in_use.error());
    if (*in_use) return false;
  }
  const auto unverified = [](std::string_view why) {
    say(std::string(kCouldNotVerify) + std::string(why));
    return false;
  };
  const auto name = validate_recording_dir_name(locator);
  if (!name) return unverified(name.error());
  if (*name != locator) return unverified(kInvalidRecordingDirName);
  auto root = files::open_folder_beneath(app_data_dir, {});
  if (!root) return fail("Failed to resolve transcription data directory: " + root.error().message());
  // Below the data folder one level at a time, following no link: a link at
  // the transcription folder or the root leads somewhere that is not ours.
  for (const std::string part : {"transcription", kind == "job" ? "jobs" : "recordings"}) {
    auto next = files::open_subfolder(root->get(), part);
    if (!next) {
      if (next.error() == std::errc::no_such_file_or_directory) return true;
      if (link_or_no_folder(next.error())) return unverified(kInvalidRecordingDirName);
      return unverified("Failed to verify transcription recordings root before cleanup: " + next.error().message());
    }
    *root = std::move(*next);
  }
  auto dir = files::open_subfolder(root->get(), *name);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory) return true;
    if (link_or_no_folder(dir.error())) return unverified(kInvalidRecordingDirName);
    return unverified("Failed to verify transcription recording directory before cleanup: " + dir.error().message());
  }
  files::UniqueFd lease;
  if (!replacement_lease_free(dir->get(), lease)) return false;
  // Only the directory checked above being gone frees its row.
  const auto gone = remove_checked_folder(root->get(), kind, *name, dir->get());
  if (gone && *gone) return true;
  say(std::string(kRetried) + (gone ? std::string(kMovedAway) : gone.error().message()));
  return false;
}

// Deletes the journal's row of (kind, locator).
Status forget_row(db::Connection& conn, std::string_view kind, std::string_view locator,
                  std::string_view failure_text) {
  return db::execute(conn, "DELETE FROM transcription_replacement_cleanup WHERE kind = ?1 AND locator = ?2",
                     db::prefixed{failure_text}, kind, locator);
}

// Every folder name a row of the file names: the locators of the journal
// (either kind), and for the recordings root the recording rows' folder
// names. Read once per root, so a pass costs one walk of each table however
// many folders there are; none when the file cannot be read (the root is
// then left as it is).
std::optional<std::unordered_set<std::string>> named_folders(db::Connection& conn, bool recording) {
  std::unordered_set<std::string> names;
  const auto add = [&](const db::Statement& row) -> db::DbStatus {
    names.insert(TRY(row.get_text(0)));
    return {};
  };
  const auto on_error = [](const db::DbError& e) { return e.message; };
  if (!db::for_each_row(conn, "SELECT locator FROM transcription_replacement_cleanup", on_error, add)) {
    return std::nullopt;
  }
  if (recording && !db::for_each_row(conn,
                                     "SELECT recording_dir_name FROM transcription_recordings "
                                     "WHERE recording_dir_name IS NOT NULL",
                                     on_error, add)) {
    return std::nullopt;
  }
  return names;
}

// Removes the folder `name` of the open root when it holds nothing but a
// free lease, or nothing. The lease is taken and unlinked before the folder
// goes, so a job that has locked it keeps its folder; a folder that gained
// an entry meanwhile is not empty and stays.
void remove_if_only_free_lease(int root_fd, const std::string& name) {
  auto dir = files::open_subfolder(root_fd, name);
  if (!dir) return;
  const auto entries = files::folder_entry_names(dir->get());
  if (entries.size() > 1 || (entries.size() == 1 && entries.front() != kReplacementLeaseFile)) return;
  if (!entries.empty()) {
    const std::string lease_name(kReplacementLeaseFile);
    files::UniqueFd lease(::openat(dir->get(), lease_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!lease.valid() || ::fstat(lease.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::flock(lease.get(), LOCK_EX | LOCK_NB) != 0) return;
    if (::unlinkat(dir->get(), lease_name.c_str(), 0) != 0) return;
  }
  // A folder that is no longer empty (or gone) stays as it is.
  (void)::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Status hold_root_for_new_folder(int root_fd) {
  // A clean-up's hold is one pass over the root, well under the bound; a
  // root held longer belongs to a start-up that is stuck, not one to wait on.
  constexpr auto kRetryEvery = std::chrono::milliseconds(10);
  const auto give_up_at = std::chrono::steady_clock::now() + kRootHoldWait;
  while (::flock(root_fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(files::last_errno().message());
    if (std::chrono::steady_clock::now() >= give_up_at) return fail(std::string(kRootHeldByCleanup));
    std::this_thread::sleep_for(kRetryEvery);
  }
  return {};
}

void remove_unclaimed_reservation_folders(db::DatabaseState& database) {
  auto conn = db::open_active_database(database);
  if (!conn) {
    say("[tovemar] Transcription folder cleanup skipped: " + conn.error());
    return;
  }
  const fs::path& data = database.app_data_dir;
  const std::pair<fs::path, bool> roots[] = {{transcription_jobs_root(data), false}, {recordings_root(data), true}};
  for (const auto& [root, recording] : roots) {
    // Opened without following a link at any level below the data folder.
    auto root_fd = files::open_folder_beneath(data, root.lexically_relative(data));
    if (!root_fd) continue;
    // A start or a job making its folder here holds the root until the
    // folder's first file is locked; the pass waits for no one (it runs
    // before the first answer) and leaves the root to the next start-up.
    if (::flock(root_fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Read under the hold: a row written after it names a folder made under
    // a maker's shared hold, which has its locked file by then.
    const auto named = named_folders(*conn, recording);
    if (!named) continue;
    for (const auto& name : files::folder_entry_names(root_fd->get())) {
      if (!text::is_valid_utf8(name) || named->contains(name)) continue;
      remove_if_only_free_lease(root_fd->get(), name);
    }
  }
}

fs::path transcription_jobs_root(const fs::path& app_data_dir) { return app_data_dir / "transcription" / "jobs"; }

Result<ReplacementLease> reserve_transcription_replacement_dir(db::Connection& conn, std::string_view kind,
                                                               std::string_view locator,
                                                               std::string_view workspace_id, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail("Failed to create transcription replacement directory: " + ec.message());
  // Held until the lease is locked, so no start-up's clean-up takes the new,
  // still empty folder for an unclaimed one.
  const files::UniqueFd root(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return fail("Failed to create transcription replacement directory: " + errno_text(errno));
  if (const auto held = hold_root_for_new_folder(root.get()); !held) {
    return fail("Failed to create transcription replacement directory: " + held.error());
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return fail("Failed to create transcription replacement directory: " + errno_text(errno));
  }
  auto undo = [&](std::string error) -> Result<ReplacementLease> {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return fail(std::move(error));
  };
  ReplacementLease lease;
  lease.fd = files::UniqueFd(
      ::open((dir / kReplacementLeaseFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lease.fd.valid()) return undo("Failed to reserve transcription directory: " + errno_text(errno));
  int locked;
  do {
    locked = ::flock(lease.fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int e = errno;
    lease.close();
    return undo("Failed to reserve transcription directory: " + errno_text(e));
  }
  auto stmt = conn.prepare(
      "INSERT INTO transcription_replacement_cleanup (kind, locator, workspace_id) VALUES (?1, ?2, ?3)");
  db::DbStatus inserted = stmt ? stmt->bind_all(kind, locator, workspace_id) : db::DbStatus(std::unexpected(stmt.error()));
  if (inserted) inserted = stmt->run();
  if (!inserted) {
    lease.close();
    return undo("DB transcription register cleanup failed: " + inserted.error().message);
  }
  return lease;
}

Result<bool> transcription_recording_dir_in_use(db::Connection& conn, std::string_view name) {
  return db::query_one(
      conn, "SELECT EXISTS(SELECT 1 FROM transcription_recordings WHERE recording_dir_name = ?1)",
      [](const db::DbError& e) { return e.message; }, "no row",
      [](const db::Statement& row) -> db::DbResult<bool> { return TRY(row.get_i64(0)) != 0; }, name);
}

Result<std::vector<std::string>> transcription_workspace_recording_dirs(db::Connection& conn,
                                                                        std::string_view workspace_id) {
  constexpr std::string_view kQueryFailed = "DB transcription recording dir query failed: ";
  return db::query_rows(conn,
                        "SELECT DISTINCT r.recording_dir_name FROM transcription_recordings r "
                        "LEFT JOIN transcription_sessions s ON s.id = r.session_id "
                        "WHERE (r.workspace_id = ?1 OR s.workspace_id = ?1) AND r.recording_dir_name IS NOT NULL",
                        db::per_stage_prefixed{"DB transcription recording dir prepare failed: ", kQueryFailed,
                                               kQueryFailed, "DB transcription recording dir read failed: "},
                        db::first_text, workspace_id);
}

Result<std::vector<std::string>> list_workspace_session_ids(db::Connection& conn, std::string_view workspace_id) {
  constexpr std::string_view kListFailed = "DB transcription session id list failed: ";
  return db::query_rows(conn, "SELECT id FROM transcription_sessions WHERE workspace_id = ?1",
                        db::per_stage_prefixed{"DB transcription prepare session id list failed: ", kListFailed,
                                               kListFailed, "DB transcription session id decode failed: "},
                        db::first_text, workspace_id);
}

Status run_transcription_replacement_cleanup(db::Connection& conn, const fs::path& app_data_dir) {
  {
    auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM transcription_replacement_cleanup)");
    if (!stmt) return fail("DB transcription locate cleanup failed: " + stmt.error().message);
    auto row = stmt->step();
    if (!row) return fail("DB transcription locate cleanup failed: " + row.error().message);
    if (!*row) return fail(std::string("DB transcription locate cleanup failed: no row"));
    auto any = stmt->get_i64(0);
    if (!any) return fail("DB transcription locate cleanup failed: " + any.error().message);
    if (*any == 0) return {};
  }
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return fail("DB transcription begin cleanup failed: " + b.error().message);
  auto pass = [&]() -> Status {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto stmt = conn.prepare("SELECT kind, locator FROM transcription_replacement_cleanup");
      if (!stmt) return fail("DB transcription prepare cleanup failed: " + stmt.error().message);
      while (true) {
        auto row = stmt->step();
        if (!row) return fail("DB transcription read cleanup failed: " + row.error().message);
        if (!*row) break;
        auto kind = stmt->get_text(0);
        if (!kind) return fail("DB transcription decode cleanup failed: " + kind.error().message);
        auto locator = stmt->get_text(1);
        if (!locator) return fail("DB transcription decode cleanup failed: " + locator.error().message);
        if (!text::is_valid_utf8(*kind) || !text::is_valid_utf8(*locator)) {
          return fail(std::string("DB transcription decode cleanup failed: invalid UTF-8"));
        }
        rows.emplace_back(std::move(*kind), std::move(*locator));
      }
    }
    for (const auto& [kind, locator] : rows) {
      if (!TRY(clean_row(conn, app_data_dir, kind, locator))) continue;
      TRY_VOID(forget_row(conn, kind, locator, "DB transcription clear cleanup failed: "));
    }
    if (auto c = conn.exec("COMMIT"); !c) return fail("DB transcription commit cleanup failed: " + c.error().message);
    return {};
  };
  auto outcome = pass();
  if (!outcome) db::rollback_if_open(conn);
  return outcome;
}

Status queue_recording_folder_removal(db::Connection& conn, std::string_view name, std::string_view workspace_id,
                                      std::string_view failure_text) {
  return db::execute(conn, R"sql(
INSERT INTO transcription_replacement_cleanup(kind, locator, workspace_id) VALUES ('recording', ?1, ?2)
ON CONFLICT(kind, locator) DO UPDATE SET workspace_id = excluded.workspace_id)sql",
                     db::prefixed{failure_text}, name, workspace_id);
}

Status forget_recording_folder_removal(db::Connection& conn, std::string_view name, std::string_view failure_text) {
  return forget_row(conn, "recording", name, failure_text);
}

bool replacement_lease_free(int dir_fd, files::UniqueFd& taken) {
  const std::string name(kReplacementLeaseFile);
  files::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errno == ENOENT;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  taken = std::move(fd);
  return true;
}

Expected<bool, std::error_code> remove_checked_folder(int root_fd, std::string_view kind, const std::string& name,
                                                      int dir_fd) {
  if (const auto hook = g_removal_hook.load()) (*hook)(kind, name);
  return files::remove_opened_folder(root_fd, name, dir_fd);
}

void install_cleanup_removal_hook_for_testing(CleanupRemovalHook hook) {
  g_removal_hook.store(hook ? std::make_shared<const CleanupRemovalHook>(std::move(hook)) : nullptr);
}

void clean_replacements_of_active_database(db::DatabaseState& database) {
  auto conn = db::open_active_database(database);
  if (!conn) {
    say("[tovemar] Transcription cleanup will be retried: " + conn.error());
    return;
  }
  // Sessions whose job a crash ended first, so that their folders go in the
  // same visit.
  if (auto ended = end_interrupted_recording_jobs(*conn, database.app_data_dir, time::now_millis()); !ended) {
    say("[tovemar] Interrupted transcription cleanup will be retried: " + ended.error());
  }
  if (auto cleaned = run_transcription_replacement_cleanup(*conn, database.app_data_dir); !cleaned) {
    say("[tovemar] Transcription cleanup will be retried: " + cleaned.error());
  }
}

}  // namespace tovemar::transcription
