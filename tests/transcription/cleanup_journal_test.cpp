// The clean-up passes reach each folder they remove from the data folder
// without following a link: a link put at the transcription folder, a root,
// the folder's name or a folder inside, before the pass or between its check
// and its removal, never leads them to a folder outside. The journal's pass
// forgets a row, and the interrupted-jobs pass counts a dead job's folder,
// only once that very folder is gone.
#include "features/transcription/store/cleanup_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "features/transcription/store/interrupted_jobs.h"
#include "support/file_obstacles.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::transcription {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file beneath `top`, links not followed, with its content.
std::map<std::string, std::string> files_beneath(const fs::path& top) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    found[it->path().lexically_relative(top).string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return found;
}

// The text with each placeholder replaced by its value.
std::string filled_in(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values) {
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Wherever a followed link would lead a pass from the data folder, a folder
// of the name `name` under `root`, holding audio, is waiting in `planted`.
void plant_decoys(const fs::path& planted, const std::string& root, const std::string& name) {
  for (const fs::path& under : {fs::path(), fs::path(name), fs::path(root) / name}) {
    put_file(planted / under / "capture.wav", "planted");
    put_file(planted / under / "sub" / "part.wav", "planted");
  }
}

// Moves what is at `path` to `aside` and puts a link to `planted`, or an
// empty folder, in its place.
void swap_aside(const fs::path& path, const fs::path& aside, const fs::path& planted, bool link) {
  fs::rename(path, aside);
  if (link) {
    fs::create_directory_symlink(planted, path);
  } else {
    fs::create_directory(path);
  }
}

class TranscriptionCleanupJournal : public testing::PreparedDatabaseTest {
 protected:
  void TearDown() override { install_cleanup_removal_hook_for_testing({}); }

  std::string journal() {
    return testing::query_value(conn_, "SELECT group_concat(kind || ':' || locator) FROM "
                                       "transcription_replacement_cleanup")
        .value_or("");
  }

  testing::TempDir outside_;
};

TEST_F(TranscriptionCleanupJournal, APassFollowsNoLinkAndForgetsOnlyTheFolderItRemoved) {
  enum class When { Before, AtRemoval };
  struct Case {
    const char* what;
    When when;
    // What is moved aside and replaced, beneath the data folder; {root} is
    // the kind's root folder, {name} the queued name. Empty: nothing.
    std::string at;
    // Replaced by a link to the planted folder, or by an empty folder.
    bool link;
    bool row_kept;
    std::string said;
  };
  const std::string unverified =
      "[tovemar] Transcription cleanup could not verify directory: ai.transcription.error.invalidRecordingDirName\n";
  const std::string retried = "[tovemar] Transcription directory cleanup will be retried: ";
  const Case cases[] = {
      {"nothing changed", When::AtRemoval, "", true, false, ""},
      {"transcription folder", When::AtRemoval, "transcription", true, false, ""},
      {"root", When::AtRemoval, "transcription/{root}", true, false, ""},
      {"queued name", When::AtRemoval, "transcription/{root}/{name}", true, true, retried + "Not a directory\n"},
      {"folder inside", When::AtRemoval, "transcription/{root}/{name}/sub", true, false, ""},
      {"queued name, for another folder", When::AtRemoval, "transcription/{root}/{name}", false, true,
       retried + "the directory was moved away from its name\n"},
      {"transcription folder", When::Before, "transcription", true, true, unverified},
      {"root", When::Before, "transcription/{root}", true, true, unverified},
      {"queued name", When::Before, "transcription/{root}/{name}", true, true, unverified},
  };
  int round = 0;
  for (const std::string kind : {"recording", "job"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind + ", " + c.what + (c.when == When::Before ? ", before the pass" : ", at the removal"));
      ++round;
      const fs::path data = dir_ / ("data-" + std::to_string(round));
      const std::string root = kind == "job" ? "jobs" : "recordings";
      const std::string name = "queued-" + std::to_string(round);
      const fs::path folder = data / "transcription" / root / name;
      put_file(folder / "capture.wav", "audio of " + name);
      put_file(folder / "sub" / "part.wav", "part of " + name);
      if (kind == "job") put_file(folder / std::string(kReplacementLeaseFile), "");
      // Wherever a followed link would lead the pass, a folder of the queued
      // name, holding audio, is waiting.
      const fs::path planted = outside_ / ("planted-" + std::to_string(round));
      plant_decoys(planted, root, name);
      const auto planted_before = files_beneath(planted);
      testing::exec_sql(conn_, "DELETE FROM transcription_replacement_cleanup");
      testing::exec_sql(conn_, "INSERT INTO transcription_replacement_cleanup VALUES ('" + kind + "', '" + name +
                                   "', 'default')");

      const auto swap = [&] {
        const fs::path path = data / filled_in(c.at, {{"{root}", root}, {"{name}", name}});
        swap_aside(path, path.string() + ".aside", planted, c.link);
      };
      int checked = 0;
      install_cleanup_removal_hook_for_testing([&](std::string_view k, std::string_view locator) {
        ++checked;
        EXPECT_EQ(k, kind);
        EXPECT_EQ(locator, name);
        if (c.when == When::AtRemoval && !c.at.empty()) swap();
      });
      if (c.when == When::Before) swap();
      const auto data_before = files_beneath(data);

      ::testing::internal::CaptureStderr();
      const Status passed = run_transcription_replacement_cleanup(conn_, data);
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(passed) << passed.error();
      EXPECT_EQ(checked, c.when == When::AtRemoval ? 1 : 0);
      EXPECT_EQ(said, c.said);
      EXPECT_EQ(files_beneath(planted), planted_before) << "the planted folder outside was changed";
      const std::string left = journal();
      EXPECT_EQ(left, c.row_kept ? kind + ":" + name : "");
      // A row that went took its folder's audio along, wherever the swap
      // moved the folder: nothing is left that no row names.
      if (left.empty()) {
        EXPECT_EQ(files_beneath(data), (std::map<std::string, std::string>{}));
      }
      // A link there before the pass stops it before anything is removed.
      if (c.when == When::Before) {
        EXPECT_EQ(files_beneath(data), data_before);
      }
    }
  }
}

using TranscriptionInterruptedJobs = TranscriptionCleanupJournal;

// A dead recording job's folder goes through the descriptors the pass
// checked it on, and counts as removed only when that very folder is gone;
// the session its job left running is ended all the same.
TEST_F(TranscriptionInterruptedJobs, APassFollowsNoLinkToADeadJobsFolder) {
  enum class When { Before, AtRemoval };
  struct Case {
    const char* what;
    When when;
    // What is moved aside and replaced, beneath the data folder; {name} is
    // the dead job's folder. Empty: nothing.
    std::string at;
    // Replaced by a link to the planted folder, or by an empty folder.
    bool link;
    bool counted;
  };
  const Case cases[] = {
      {"nothing changed", When::AtRemoval, "", true, true},
      {"transcription folder", When::AtRemoval, "transcription", true, true},
      {"jobs root", When::AtRemoval, "transcription/jobs", true, true},
      {"job's folder", When::AtRemoval, "transcription/jobs/{name}", true, false},
      {"folder inside", When::AtRemoval, "transcription/jobs/{name}/sub", true, true},
      {"job's folder, for another folder", When::AtRemoval, "transcription/jobs/{name}", false, false},
      {"transcription folder", When::Before, "transcription", true, false},
      {"jobs root", When::Before, "transcription/jobs", true, false},
      {"job's folder", When::Before, "transcription/jobs/{name}", true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.when == When::Before ? ", before the pass" : ", at the removal"));
    ++round;
    const fs::path data = dir_ / ("data-" + std::to_string(round));
    const std::string name = "job-" + std::to_string(round);
    const std::string session = "session-" + std::to_string(round);
    testing::exec_sql(conn_, "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, "
                             "status, created_at, updated_at) VALUES ('" + session +
                                 "', 'default', 'live_recording', 'R', 'running', 1, 1)");
    testing::exec_sql(conn_, "INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, "
                             "sample_rate, channels, bit_depth, duration_ms, bytes_written, capture_source, status, "
                             "started_at) VALUES ('" + session + "', 'default', '" + session +
                                 "', 16000, 1, 16, 0, 0, 'mic', 'stopped', 1)");
    // A job that a crash ended: its folder names the session, its lease is
    // free.
    const fs::path folder = transcription_jobs_root(data) / name;
    {
      auto lease = reserve_recording_job_dir(folder, "default", session);
      ASSERT_TRUE(lease) << lease.error();
    }
    put_file(folder / "chunk.wav", "audio of " + name);
    put_file(folder / "sub" / "part.wav", "part of " + name);
    const fs::path planted = outside_ / ("planted-" + std::to_string(round));
    plant_decoys(planted, "jobs", name);
    const auto planted_before = files_beneath(planted);

    const auto swap = [&] {
      const fs::path path = data / filled_in(c.at, {{"{name}", name}});
      // The job's folder goes out of the jobs root, where the pass would
      // rightly take it for another dead job's folder.
      swap_aside(path, path == folder ? data / (name + ".aside") : fs::path(path.string() + ".aside"), planted,
                 c.link);
    };
    int checked = 0;
    install_cleanup_removal_hook_for_testing([&](std::string_view kind, std::string_view folder_name) {
      ++checked;
      EXPECT_EQ(kind, "job");
      EXPECT_EQ(folder_name, name);
      if (c.when == When::AtRemoval && !c.at.empty()) swap();
    });
    if (c.when == When::Before) swap();
    const auto data_before = files_beneath(data);

    const auto pass = end_interrupted_recording_jobs(conn_, data, 7);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(checked, c.when == When::AtRemoval ? 1 : 0);
    EXPECT_EQ(pass->sessions_ended, 1u);
    EXPECT_EQ(pass->folders_removed, c.counted ? 1u : 0u);
    EXPECT_EQ(files_beneath(planted), planted_before) << "the planted folder outside was changed";
    if (c.when == When::AtRemoval) {
      // The job's files went, wherever the swap moved its folder.
      EXPECT_EQ(files_beneath(data), (std::map<std::string, std::string>{}));
    } else {
      // A link there before the pass keeps it from looking behind it.
      EXPECT_EQ(files_beneath(data), data_before);
    }
  }
}

// What keeps a pass from looking at something beneath the data folder while
// `body` runs; why it could not be set up where the machine does not allow it.
using Obstacle = std::function<std::optional<std::string>(const fs::path& top, const fs::path& at,
                                                          const std::function<void()>& body)>;

// Only the `left` lowest descriptor numbers are free while the body runs.
Obstacle with_descriptors_left(int left) {
  return [left](const fs::path&, const fs::path&, const std::function<void()>& body) {
    return testing::with_descriptors_left(left, body);
  };
}

// A live job that the pass cannot tell from a dead one keeps every session
// left running: the pass ends none and answers why. Once it can look again
// and the job is gone, the next pass ends its session.
TEST_F(TranscriptionInterruptedJobs, AJobThatCannotBeJudgedKeepsTheSessionsRunning) {
  // The pass writes no journal file, so only the looks at the jobs meet the
  // obstacles.
  testing::exec_sql(conn_, "PRAGMA journal_mode = MEMORY");
  const Obstacle torn = [](const fs::path&, const fs::path& at, const std::function<void()>& body) {
    put_file(at, "{\"workspaceId\":\"def");
    body();
    return std::optional<std::string>();
  };
  struct Case {
    const char* what;
    // Beneath the data folder; {name} is the job's folder.
    std::string at;
    Obstacle obstacle;  // none: everything can be read
    bool alive;         // the job holds its lease during the first pass
    std::string said;   // the first pass's error; empty: it succeeds
    bool folder_goes;   // the second pass removes the job's folder
  };
  const std::string root_failed = "Failed to read transcription jobs directory: ";
  const std::string dir_failed = "Failed to read transcription job directory: ";
  const std::string session_failed = "Failed to read transcription job session: ";
  const std::string session_file = "transcription/jobs/{name}/.job-session.json";
  const Case cases[] = {
      {"all readable, the job alive", "", {}, true, "", true},
      {"all readable, the job dead", "", {}, false, "", true},
      {"jobs root, no permission", "transcription/jobs", &testing::without_permission, true,
       root_failed + "Permission denied", true},
      {"jobs root, one descriptor left", "", with_descriptors_left(1), true, root_failed + "Too many open files",
       true},
      {"job's folder, no permission", "transcription/jobs/{name}", &testing::without_permission, true,
       dir_failed + "Permission denied", true},
      {"session file, no permission", session_file, &testing::without_permission, true,
       session_failed + "Permission denied", true},
      {"session file, two descriptors left", session_file, with_descriptors_left(2), true,
       session_failed + "Too many open files", true},
      // A dead job's torn file names no session; its folder is not taken
      // for a recording job's.
      {"session file torn", session_file, torn, true, session_failed + "the file does not name a session", false},
  };
  std::string skipped;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const fs::path data = dir_ / ("data-" + std::to_string(round));
    const std::string name = "job-" + std::to_string(round);
    const std::string session = "session-" + std::to_string(round);
    // No recording folder: only the job's lease keeps the session.
    testing::exec_sql(conn_, "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, "
                             "status, created_at, updated_at) VALUES ('" + session +
                                 "', 'default', 'live_recording', 'R', 'running', 1, 1)");
    testing::exec_sql(conn_, "INSERT INTO transcription_recordings(session_id, workspace_id, sample_rate, channels, "
                             "bit_depth, duration_ms, bytes_written, capture_source, status, started_at) VALUES ('" +
                                 session + "', 'default', 16000, 1, 16, 0, 0, 'mic', 'stopped', 1)");
    const auto row = [&] {
      return testing::query_value(conn_, "SELECT s.status || '|' || coalesce(s.error_message, '-') || '|' || "
                                         "r.status || '|' || coalesce(r.last_error, '-') FROM transcription_sessions "
                                         "s JOIN transcription_recordings r ON r.session_id = s.id WHERE s.id = '" +
                                             session + "'")
          .value_or("");
    };
    const fs::path folder = transcription_jobs_root(data) / name;
    auto lease = reserve_recording_job_dir(folder, "default", session);
    ASSERT_TRUE(lease) << lease.error();
    if (!c.alive) lease->close();

    Result<InterruptedJobsPass> pass = fail(std::string("not run"));
    const auto run = [&] { pass = end_interrupted_recording_jobs(conn_, data, 7); };
    if (c.obstacle) {
      if (const auto why = c.obstacle(dir_.path(), data / filled_in(c.at, {{"{name}", name}}), run)) {
        skipped += std::string(c.what) + ": " + *why + "; ";
        continue;
      }
    } else {
      run();
    }
    const std::string running = "running|-|stopped|-";
    const std::string ended = "failed|ai.transcription.recording.error.abortedOnStartup|aborted|"
                              "ai.transcription.recording.error.abortedOnStartup";
    if (c.said.empty()) {
      ASSERT_TRUE(pass) << pass.error();
      EXPECT_EQ(pass->sessions_ended, c.alive ? 0u : 1u);
      EXPECT_EQ(row(), c.alive ? running : ended);
    } else {
      EXPECT_EQ(pass ? std::string("the pass succeeded") : pass.error(), c.said);
      EXPECT_EQ(row(), running);
    }

    // The job ends, and nothing stands in the way any more.
    lease->close();
    const auto again = end_interrupted_recording_jobs(conn_, data, 8);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->sessions_ended, c.alive ? 1u : 0u);
    EXPECT_EQ(row(), ended);
    EXPECT_EQ(fs::exists(folder), !c.folder_goes);
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases that cannot be set up here are left out: " << skipped;
}

}  // namespace
}  // namespace tovemar::transcription
