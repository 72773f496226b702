// The start-up repair of recording directories that still hold their lock:
// header patched to the samples on disk, row aborted, session failed, lock
// removed; anything else passed by.
#include "features/recording/capture/startup_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <ranges>
#include <set>
#include <string_view>
#include <vector>

#include "db/database_state.h"
#include "features/recording/capture/capture_files.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/interrupted_jobs.h"
#include "support/bind_mount.h"
#include "support/file_obstacles.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::recording {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The ways a lock file that is there can fail to open, each leaving the
// folders on the way to it open to whoever tries it: only the lock file
// itself cannot be opened. Each runs `body` while the lock file at `file`,
// beneath the data folder `data`, cannot be opened, and answers why it could
// not be set up where the machine does not allow it.
using Trial = std::function<void()>;

// The pass holds two descriptors while it tries the lock file: the
// recordings root and the recording's folder. The limit leaves exactly two
// descriptor numbers free, so both folders open and the lock file does not.
std::optional<std::string> with_two_descriptors_left(const fs::path&, const fs::path&, const Trial& body) {
  return testing::with_descriptors_left(2, body);
}

// Another process holds a write lease on the file: an open that does not
// wait fails with EWOULDBLOCK until that process lets go.
std::optional<std::string> with_a_lease_elsewhere(const fs::path&, const fs::path& file, const Trial& body) {
  int ready[2];
  int done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return "no pipe";
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The lease's holder is told of every open that breaks it.
    ::signal(SIGIO, SIG_IGN);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const char leased = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &leased, 1);
    char end = 0;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char leased = 'n';
  std::optional<std::string> skipped;
  if (child < 0 || ::read(ready[0], &leased, 1) != 1 || leased != 'y') {
    skipped = "no lease could be taken";
  } else {
    body();
  }
  ::close(done[1]);
  ::close(ready[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return skipped;
}

class RecordingRepair : public testing::PreparedDatabaseTest {
 protected:
  void add_recording(const std::string& sid, std::int64_t rate = 16000, std::int64_t channels = 1,
                     std::int64_t depth = 16) {
    exec_sql(conn_, "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                    "created_at, updated_at) VALUES ('" + sid + "', 'default', 'live_recording', 'R', 'running', 1, 1)");
    exec_sql(conn_, "INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, sample_rate, "
                    "channels, bit_depth, duration_ms, bytes_written, capture_source, status, started_at) VALUES ('" +
                        sid + "', 'default', '" + sid + "', " + std::to_string(rate) + ", " +
                        std::to_string(channels) + ", " + std::to_string(depth) + ", 0, 0, 'mic', 'recording', 1)");
  }
  // A directory as a killed recording leaves it: lock, metadata and a WAV
  // whose header still carries the unknown sizes.
  fs::path leave_dir(const std::string& name, std::optional<std::size_t> data_bytes, bool lock = true) {
    const auto dir = root_ / name;
    fs::create_directories(dir);
    if (lock) testing::write_file(dir / "capture.lock", "{}");
    testing::write_file(dir / "capture.meta.json", "{\"status\":\"recording\"}");
    if (data_bytes) {
      const files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto w = create_capture_wav_writer_in(folder.get(), name, "default", dir / "capture.meta.json", 16000, 1, 1);
      EXPECT_TRUE(w) << w.error();
      testing::write_file(dir / "capture.meta.json", "{\"status\":\"recording\"}");
      std::ofstream(dir / "capture.wav", std::ios::binary | std::ios::app) << std::string(*data_bytes, '\x01');
    }
    return dir;
  }
  std::string row(const std::string& sid) {
    const auto rows = query_rows(conn_, "SELECT r.status, r.duration_ms, r.bytes_written, r.stopped_at IS NOT NULL, "
                                        "r.last_error, s.status, s.error_message FROM transcription_recordings r "
                                        "JOIN transcription_sessions s ON s.id = r.session_id WHERE r.session_id = '" +
                                            sid + "'");
    return rows.empty() ? "<none>" : rows[0];
  }
  db::DatabaseState db_{dir_.path(), path_};
  fs::path root_ = dir_.path() / "transcription" / "recordings";
};

TEST_F(RecordingRepair, InterruptedRecordingsAreAbortedAndUnlocked) {
  add_recording("crashed");
  add_recording("tiny");
  add_recording("nowav", 0, 0, 0);
  add_recording("finished");
  add_recording("held");
  const auto crashed = leave_dir("crashed", 32000);
  leave_dir("tiny", std::nullopt);
  testing::write_file(root_ / "tiny" / "capture.wav", std::string(30, 'x'));
  leave_dir("nowav", std::nullopt);
  leave_dir("finished", 100, false);
  leave_dir("orphan", 10);
  fs::create_directory_symlink(crashed, root_ / "linked");
  testing::write_file(root_ / "loose-file", "x");
  // A recording that runs holds its lock, here as another process would.
  const auto held = leave_dir("held", 10);
  files::UniqueFd holder(::open((held / "capture.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const auto held_wav = read_all(held / "capture.wav");

  ASSERT_TRUE(repair_recordings_on_startup(db_, root_));
  const std::string aborted = "|1|ai.transcription.recording.error.abortedOnStartup|failed|"
                              "ai.transcription.recording.error.abortedOnStartup";
  EXPECT_EQ(row("crashed"), "aborted|1000|32000" + aborted);
  const auto wav = read_all(crashed / "capture.wav");
  EXPECT_EQ(le32(wav, 4), 32036u);
  EXPECT_EQ(le32(wav, 40), 32000u);
  EXPECT_FALSE(fs::exists(crashed / "capture.lock"));
  EXPECT_EQ(read_all(crashed / "capture.meta.json"), "{\"status\":\"recording\"}") << "metadata left as it was";
  EXPECT_EQ(row("tiny"), "aborted|0|0" + aborted);
  EXPECT_EQ(read_all(root_ / "tiny" / "capture.wav"), std::string(30, 'x'));
  EXPECT_EQ(row("nowav"), "aborted|0|0" + aborted);
  EXPECT_EQ(row("finished"), "recording|0|0|0|<null>|running|<null>") << "no lock, nothing to repair";
  EXPECT_EQ(le32(read_all(root_ / "orphan" / "capture.wav"), 40), 10u) << "an orphan gets its header fixed";
  EXPECT_FALSE(fs::exists(root_ / "orphan" / "capture.lock"));
  EXPECT_EQ(row("held"), "recording|0|0|0|<null>|running|<null>") << "a held lock is a recording that runs";
  EXPECT_TRUE(fs::exists(held / "capture.lock"));
  EXPECT_EQ(read_all(held / "capture.wav"), held_wav);
}

TEST_F(RecordingRepair, DurationFollowsTheRowsFormat) {
  EXPECT_EQ(repaired_duration_ms(32000, 16000, 1, 16), 1000);
  EXPECT_EQ(repaired_duration_ms(32000, 0, 1, 16), 0);
  EXPECT_EQ(repaired_duration_ms(1000, 1000, 0, 0), 1000) << "channels and depth of 0 count one byte a frame";
  EXPECT_EQ(repaired_duration_ms(3, 2000, 1, 8), 2) << "1.5 ms rounds away from zero";
}

// A capture.lock that is there but cannot be opened may be held by a stop
// handing its session on, so it counts as held: the interrupted-job pass
// leaves that session running. In each case the recording's folder opens,
// the way the pass opens it, and the lock file in it is what cannot be
// tried. Once the file can be tried and is free, the same pass ends the
// session that no job carries.
TEST_F(RecordingRepair, ALockFileThatCannotBeTriedCountsAsHeld) {
  add_recording("handing");
  const fs::path lock = leave_dir("handing", 16) / "capture.lock";
  // The pass writes no journal file, so only the probes meet the failures.
  exec_sql(conn_, "PRAGMA journal_mode = MEMORY");
  const files::UniqueFd dir(::open((root_ / "handing").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto handing = [&] {
    exec_sql(conn_, "UPDATE transcription_recordings SET status = 'stopped'");
    exec_sql(conn_, "UPDATE transcription_sessions SET status = 'running', error_message = NULL");
  };
  struct Case {
    const char* failure;
    int errnum;
    std::optional<std::string> (*trial)(const fs::path&, const fs::path&, const Trial&);
  };
  std::string skipped;
  for (const Case c : {Case{"EACCES", EACCES, &testing::without_permission}, Case{"EMFILE", EMFILE, &with_two_descriptors_left},
                       Case{"EWOULDBLOCK", EWOULDBLOCK, &with_a_lease_elsewhere}}) {
    SCOPED_TRACE(c.failure);
    handing();
    std::optional<std::string> not_set_up;
    std::optional<CaptureLockProbe::State> probed;
    Result<transcription::InterruptedJobsPass> pass = fail(std::string("not run"));
    const auto trial_skipped = c.trial(dir_.path(), lock, [&] {
      {
        // The pass's own way there: the recordings root beneath the data
        // folder, then the recording's folder; the lock file's open fails
        // for this case's reason alone.
        auto root = files::open_folder_beneath(dir_.path(), fs::path("transcription") / "recordings");
        if (!root) {
          not_set_up = "the recordings root does not open: " + root.error().message();
          return;
        }
        auto folder = files::open_subfolder(root->get(), "handing");
        if (!folder) {
          not_set_up = "the recording's folder does not open: " + folder.error().message();
          return;
        }
        const files::UniqueFd opened(::openat(folder->get(), "capture.lock", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const int why = errno;
        if (opened.valid() || why != c.errnum) {
          not_set_up = opened.valid() ? std::string("the lock file opens")
                                      : "the lock file fails otherwise: " + std::string(std::strerror(why));
          return;
        }
        probed = try_capture_lock(folder->get()).state;
      }
      pass = transcription::end_interrupted_recording_jobs(conn_, dir_.path(), 7);
    });
    if (trial_skipped || not_set_up) {
      skipped += std::string(c.failure) + ": " + trial_skipped.value_or(not_set_up.value_or("")) + "; ";
      continue;
    }
    EXPECT_EQ(probed, CaptureLockProbe::State::Held);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->sessions_ended, 0u);
    EXPECT_EQ(query_value(conn_, "SELECT status FROM transcription_sessions"), "running");
  }
  handing();
  EXPECT_EQ(try_capture_lock(dir.get()).state, CaptureLockProbe::State::Taken);
  const auto pass = transcription::end_interrupted_recording_jobs(conn_, dir_.path(), 7);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->sessions_ended, 1u);
  if (!skipped.empty()) GTEST_SKIP() << "cases that cannot be set up here are left out: " << skipped;
}

// A folder that cannot be repaired keeps its lock and is named in the
// answer; the folders after it are repaired all the same, and the next
// start-up repairs it once it can.
TEST_F(RecordingRepair, APassGoesOnPastAFolderItCannotClean) {
  for (const char* sid : {"broken", "later-1", "later-2", "later-3"}) {
    add_recording(sid);
    leave_dir(sid, 16);
  }
  exec_sql(conn_, "CREATE TRIGGER refuse BEFORE UPDATE ON transcription_recordings WHEN OLD.session_id = 'broken' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::set<std::string> failures{"recording broken: DB recording update failed: refused"};
  // A killed recording whose lock file cannot be removed, where a mount is
  // allowed: its rows are ended all the same.
  add_recording("stuck");
  leave_dir("stuck", 16);
  testing::BindMountOver stuck(root_ / "stuck" / "capture.lock");
  if (stuck.mounted()) {
    failures.insert("recording stuck: Failed to remove recording lock: Device or resource busy (os error 16)");
  } else {
    std::cerr << "the unremovable lock is left out: " << stuck.why << "\n";
    stuck.release();
  }

  const auto repaired = repair_recordings_on_startup(db_, root_);
  ASSERT_FALSE(repaired);
  std::set<std::string> named;
  for (const auto part : std::views::split(repaired.error(), std::string_view("; "))) {
    named.emplace(part.begin(), part.end());
  }
  EXPECT_EQ(named, failures) << repaired.error();
  const std::string aborted = "aborted|1|16|1|ai.transcription.recording.error.abortedOnStartup|failed|"
                              "ai.transcription.recording.error.abortedOnStartup";
  for (const char* sid : {"later-1", "later-2", "later-3", "stuck"}) {
    EXPECT_EQ(row(sid), aborted) << sid;
    EXPECT_EQ(fs::exists(root_ / sid / "capture.lock"), sid == std::string("stuck") && stuck.mounted()) << sid;
  }
  EXPECT_EQ(row("broken"), "recording|0|0|0|<null>|running|<null>");
  EXPECT_TRUE(fs::exists(root_ / "broken" / "capture.lock"));

  exec_sql(conn_, "DROP TRIGGER refuse");
  stuck.release();
  const auto again = repair_recordings_on_startup(db_, root_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(row("broken"), aborted);
  EXPECT_EQ(row("stuck"), aborted);
  for (const char* sid : {"broken", "stuck"}) EXPECT_FALSE(fs::exists(root_ / sid / "capture.lock")) << sid;
}

// A free lock whose recording's stop wrote its row is what the stop could not
// remove: the start-up (the interrupted-job pass, then the repair) removes
// it and leaves the rows and the audio to what the job made of them. Only a
// session that no job carries on any more is ended, and by the job pass.
TEST_F(RecordingRepair, AStopsLeftoverLockSparesItsRows) {
  struct Case {
    const char* sid;
    const char* recording_status;
    const char* session_status;
    std::string error;  // the stop's or the job's, on the rows it ended
    bool live_job;
    std::string after;  // recording status|last_error|session status|error_message
  };
  const std::string silent = "ai.transcription.recording.error.noAudioDetected";
  const Case cases[] = {
      {"completed", "stopped", "completed", "", false, "stopped|-|completed|-"},
      {"job-failed", "stopped", "failed", "", false, "stopped|-|failed|-"},
      {"job-elsewhere", "stopped", "running", "", true, "stopped|-|running|-"},
      {"silent", "aborted", "failed", silent, false, "aborted|" + silent + "|failed|" + silent},
      {"job-died", "stopped", "running", "", false,
       "aborted|ai.transcription.recording.error.abortedOnStartup|failed|"
       "ai.transcription.recording.error.abortedOnStartup"},
  };
  std::vector<transcription::ReplacementLease> leases;
  for (const auto& c : cases) {
    add_recording(c.sid);
    leave_dir(c.sid, 32000);
    const std::string error = c.error.empty() ? "NULL" : "'" + c.error + "'";
    exec_sql(conn_, std::string("UPDATE transcription_recordings SET status = '") + c.recording_status +
                        "', last_error = " + error + " WHERE session_id = '" + c.sid + "'");
    exec_sql(conn_, std::string("UPDATE transcription_sessions SET status = '") + c.session_status +
                        "', error_message = " + error + " WHERE id = '" + c.sid + "'");
    if (c.live_job) {
      auto lease = transcription::reserve_recording_job_dir(
          transcription::transcription_jobs_root(dir_.path()) / "job-elsewhere", "default", c.sid);
      ASSERT_TRUE(lease) << lease.error();
      leases.push_back(std::move(*lease));
    }
  }

  transcription::clean_replacements_of_active_database(db_);
  const auto repaired = repair_recordings_on_startup(db_, root_);
  ASSERT_TRUE(repaired) << repaired.error();
  for (const auto& c : cases) {
    const auto rows = query_rows(conn_, std::string("SELECT r.status || '|' || coalesce(r.last_error, '-') || '|' || "
                                                    "s.status || '|' || coalesce(s.error_message, '-') FROM "
                                                    "transcription_recordings r JOIN transcription_sessions s ON "
                                                    "s.id = r.session_id WHERE r.session_id = '") +
                                            c.sid + "'");
    EXPECT_EQ(rows, std::vector<std::string>{c.after}) << c.sid;
    EXPECT_FALSE(fs::exists(root_ / c.sid / "capture.lock")) << c.sid;
    EXPECT_EQ(le32(read_all(root_ / c.sid / "capture.wav"), 40), 0xFFFFFFFFu) << c.sid << ": the audio is not touched";
  }
}

}  // namespace
}  // namespace tovemar::recording
