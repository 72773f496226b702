// The start-up repair of recording directories that still hold their lock:
// header patched to the samples on disk, row aborted, session failed, lock
// removed; anything else passed by.
#include "features/recording/capture/startup_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "db/database_state.h"
#include "features/recording/capture/capture_files.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::recording {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_rows;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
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
      auto w = create_capture_wav_writer(name, "default", dir / "capture.wav", dir / "capture.meta.json", 16000, 1, 1);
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

TEST_F(RecordingRepair, FirstFailureEndsThePassAndKeepsTheLock) {
  add_recording("broken");
  leave_dir("broken", 16);
  exec_sql(conn_, "CREATE TRIGGER refuse BEFORE UPDATE ON transcription_recordings BEGIN "
                  "SELECT RAISE(ABORT, 'refused'); END");
  const auto repaired = repair_recordings_on_startup(db_, root_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), "DB recording update failed: refused");
  EXPECT_TRUE(fs::exists(root_ / "broken" / "capture.lock"));
  exec_sql(conn_, "DROP TRIGGER refuse");
  ASSERT_TRUE(repair_recordings_on_startup(db_, root_));
  EXPECT_FALSE(fs::exists(root_ / "broken" / "capture.lock"));
}

}  // namespace
}  // namespace tovemar::recording
