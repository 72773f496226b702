// Native clean-up of a retired workspace's directories, and the validation of
// action keys and locators.
#include "workspace_access/external_cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "app/feature_hooks.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "workspace_access/retirement_fixture.h"
#include "workspace_access/store_manifest.h"

namespace tovemar::workspace_access {
namespace {

namespace fs = std::filesystem;
using testing::kWorkspaceA;

// A canonical lower-case UUID that differs from the workspace id, used as a directory name and as
// a session id.
constexpr const char* kLocator = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// The file inside matters: removing such a directory has to be recursive, since a plain rmdir
// fails on one that is not empty.
void make_dir_with_file(const fs::path& dir) {
  fs::create_directories(dir);
  testing::write_file(dir / "data.bin", "x");
}

// Holds an exclusive flock on a file for the life of the object, as a running
// job holds its lease.
class HeldLock {
 public:
  // O_CREAT makes the file if it is missing, but its directory must exist. An flock belongs to the
  // open file description, so a second open of the file conflicts with it even within one process,
  // which lets the test play the running job.
  explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
  }

 private:
  files::UniqueFd fd_;
};

// A locator ends up as a directory name, so just the lower-case hyphenated UUID form passes. The
// nil UUID and texts with path parts are refused.
TEST(WorkspaceAccessExternalKeys, AcceptOnlyCanonicalKeysAndLocators) {
  struct Case {
    std::string locator;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{kLocator, true},
                                         {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", false},
                                         {"00000000-0000-0000-0000-000000000000", false},
                                         {"1b4e28ba2fa141d2883f0016d3cca427", false},
                                         {"..", false},
                                         {"../1b4e28ba-2fa1-41d2-883f-0016d3cca427", false},
                                         {"a/b", false},
                                         {"c:x", false},
                                         {"", false}}) {
    const auto checked = validate_native_locator(c.locator);
    EXPECT_EQ(checked.has_value(), c.valid) << c.locator;
    if (!c.valid) {
      EXPECT_EQ(checked.error(), kExternalLocatorInvalid) << c.locator;
    }
  }
  const std::string ws = kWorkspaceA;
  struct KeyCase {
    WorkspaceExternalActionKey key;
    std::string_view error;
  };
  // An empty error means the key is valid. The webview store takes the workspace id itself as
  // locator, and another UUID is refused there. A number of 0, a padded workspace id and an
  // upper-case store id are action errors, while a bad locator under a known store gives the
  // locator error.
  for (const KeyCase& c : std::vector<KeyCase>{
           {{ws, 1, "webview_workspace_storage", ws}, ""},
           {{ws, 1, "ocr_job_directories", kLocator}, ""},
           {{ws, 1, "webview_workspace_storage", kLocator}, kExternalActionInvalid},
           {{ws, 0, "ocr_job_directories", kLocator}, kExternalActionInvalid},
           {{" " + ws, 1, "ocr_job_directories", kLocator}, kExternalActionInvalid},
           {{ws, 1, "OCR_JOB_DIRECTORIES", kLocator}, kExternalActionInvalid},
           {{ws, 1, "recording_directories", "x"}, kExternalLocatorInvalid},
       }) {
    const auto checked = validate_external_action_key(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.key.store_id << " " << c.key.locator_token;
    } else {
      EXPECT_EQ(checked.error(), c.error) << c.key.store_id << " " << c.key.locator_token;
    }
  }
}

// Runs the native actions against a temporary base directory and real, initially idle recording,
// transcription and OCR states.
class WorkspaceAccessExternalCleanup : public ::testing::Test {
 protected:
  ExternalCleanupParticipants states() {
    return app::external_cleanup_participants(recording_, transcription_, ocr_);
  }
  Status run(std::string_view store, std::string_view locator) {
    // Workspace and number are fixed to valid values, so a test varies just the store and the
    // locator.
    return execute_native_external_action(base_, states(), {kWorkspaceA, 1, std::string(store), std::string(locator)});
  }

  // The order of these fields matters. C++ initialises them from top to bottom, and the paths and
  // ocr_ are built from the ones above. Destruction runs in reverse, so the directory outlives the
  // states.
  testing::TempDir dir_;
  fs::path base_ = dir_.path();
  fs::path recordings_ = base_ / "transcription" / "recordings";
  fs::path jobs_ = base_ / "transcription" / "jobs";
  fs::path ocr_jobs_ = base_ / "ocr" / "jobs";
  transcription::RecordingState recording_;
  transcription::TranscriptionState transcription_;
  ocr::OcrState ocr_{base_};
};

TEST_F(WorkspaceAccessExternalCleanup, RemovesRecordingDirectoriesUnlessLeased) {
  // Nothing there at all, then the directory itself: both complete.
  EXPECT_TRUE(run("recording_directories", kLocator));
  // A directory and a live recording with the same locator exist together, so the run has to stop
  // the recording as well as delete the files.
  make_dir_with_file(recordings_ / kLocator);
  bool released = false;
  **recording_.slot.lock() = transcription::ActiveRecording{kWorkspaceA, kLocator, [&] { released = true; }};
  ASSERT_TRUE(run("recording_directories", kLocator));
  EXPECT_FALSE(fs::exists(recordings_ / kLocator));
  EXPECT_TRUE(released) << "the recording writing into it was stopped first";
  EXPECT_FALSE(**recording_.slot.lock());

  // The first run removed the directory, so it is made again for the lease case.
  make_dir_with_file(recordings_ / kLocator);
  {
    HeldLock lease(recordings_ / kLocator / ".replacement-lease");
    EXPECT_EQ(run("recording_directories", kLocator).error(), kExternalDeleteFailed);
    EXPECT_TRUE(fs::exists(recordings_ / kLocator));
  }
  // The lease file is still on disk and only its lock is gone. It is the held lock that blocks the
  // removal, not the presence of the file.
  EXPECT_TRUE(run("recording_directories", kLocator));
  EXPECT_EQ(run("webview_workspace_storage", kWorkspaceA).error(), kExternalActionNotNative);
}

TEST_F(WorkspaceAccessExternalCleanup, RefusesToFollowALinkOutOfItsStore) {
  const fs::path outside = base_ / "elsewhere";
  make_dir_with_file(outside);
  fs::create_directories(recordings_);
  // The link carries a valid locator as its name, so checking the name cannot catch it. The
  // refusal has to come from where the path leads.
  fs::create_directory_symlink(outside, recordings_ / kLocator);
  EXPECT_EQ(delete_locator_directory(base_, recordings_, kLocator).error(), kExternalPathEscape);
  EXPECT_TRUE(fs::exists(outside / "data.bin"));

  // A store directory that is itself a link out of the base.
  const fs::path other_base = base_ / "other";
  // The base passed below is base_/transcription, so this directory lies outside it although both
  // share the temporary directory.
  make_dir_with_file(other_base / "jobs" / kLocator);
  fs::create_directories(base_ / "transcription");
  fs::create_directory_symlink(other_base / "jobs", jobs_);
  EXPECT_EQ(delete_locator_directory(base_ / "transcription", jobs_, kLocator).error(), kExternalPathEscape);
  EXPECT_TRUE(fs::exists(other_base / "jobs" / kLocator));
}

// Sets up 70 numbered orphans, the locator's own directory, a running job, an upload without a
// directory and one name that is no locator, then checks what a single run stops, deletes and
// leaves.
TEST_F(WorkspaceAccessExternalCleanup, StopsJobsAndSweepsAtMost64Orphans) {
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) {
    char name[40];
    // Zero padding makes the sorted order of the names equal to their numeric order: names[0] ends
    // in 1 and names[69] in 70. The text has 36 characters, so it fits the buffer with its
    // terminator.
    std::snprintf(name, sizeof name, "f0000000-0000-4000-8000-%012d", i + 1);
    names.push_back(name);
    make_dir_with_file(jobs_ / name);
  }
  make_dir_with_file(jobs_ / "ABCDEF00-0000-4000-8000-000000000001");  // not a locator: never touched
  make_dir_with_file(jobs_ / kLocator);
  // A running job of the workspace for the locator, and a leased orphan.
  auto child = platform::ChildProcess::spawn({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(child.has_value());
  // The job's own id differs from the locator. The job is found through its session id, yet its
  // directory is named after the job id and has to go too.
  const std::string job = "3d6f0a1e-0000-4000-8000-0000000000aa";
  make_dir_with_file(jobs_ / job);
  auto entry = transcription::new_job_entry({.job_id = job, .session_id = kLocator, .workspace_id = kWorkspaceA});
  (**entry->lock()).child = std::move(*child);
  (**transcription_.jobs->lock())[job] = entry;
  // An uploaded-file job of the workspace, matched by its job id alone.
  const std::string deferred = "3d6f0a1e-0000-4000-8000-0000000000bb";
  // Its session id is not the locator and the entry is marked as deferred, so the first run must
  // leave it alone although the workspace is the same.
  auto upload = transcription::new_job_entry({.job_id = deferred, .session_id = "s-new", .workspace_id = kWorkspaceA});
  (**upload->lock()).deferred_session = true;
  (**transcription_.jobs->lock())[deferred] = upload;
  // Held to the end of the test, so the directory with the smallest number cannot be removed by
  // either run.
  HeldLock lease(jobs_ / names[0] / ".replacement-lease");

  ASSERT_TRUE(run("transcription_job_directories", kLocator));
  EXPECT_EQ((**transcription_.jobs->lock()).size(), 1u) << "the upload is tied to its job id";
  EXPECT_TRUE((**entry->lock()).cancel_requested);
  // The entry is still reachable through this shared handle after its removal from the job map,
  // which lets the test see that the child was taken out of it.
  EXPECT_FALSE((**entry->lock()).child.has_value()) << "killed and reaped";
  EXPECT_EQ(platform::live_child_count(), 0u);

  EXPECT_FALSE(fs::exists(jobs_ / job)) << "the stopped job's directory";
  EXPECT_FALSE(fs::exists(jobs_ / kLocator));
  EXPECT_TRUE(fs::exists(jobs_ / names[0])) << "leased";
  // 70 orphans with the locator's own directory: the 64 smallest names go.
  for (int i = 1; i <= 63; ++i) EXPECT_FALSE(fs::exists(jobs_ / names[i])) << i;
  // Of the 70 numbered directories 63 go, the leased one stays and these six remain, which shows
  // that one run does not clear an unlimited backlog.
  for (int i = 64; i < 70; ++i) EXPECT_TRUE(fs::exists(jobs_ / names[i])) << "left for the next sweep: " << i;
  EXPECT_TRUE(fs::exists(jobs_ / "ABCDEF00-0000-4000-8000-000000000001"));
  // Here the locator is the upload's job id. That ends the job although no directory of that name
  // was ever made.
  ASSERT_TRUE(run("transcription_job_directories", deferred));
  EXPECT_TRUE((**transcription_.jobs->lock()).empty());
}

TEST_F(WorkspaceAccessExternalCleanup, RemovesAnOcrJobOnlyThroughItsMarker) {
  EXPECT_TRUE(run("ocr_job_directories", kLocator)) << "no directory: done";
  make_dir_with_file(ocr_jobs_ / kLocator);
  // The directory exists but has no marker to lock, so the run cannot tell whether a job is using
  // it and refuses.
  EXPECT_EQ(run("ocr_job_directories", kLocator).error(), kExternalDeleteFailed) << "no marker";
  // The marker stands beside the job directory, not in it, and so has to be removed separately.
  const fs::path marker = ocr_jobs_ / (std::string(kLocator) + ".ocr-job");
  {
    // Opening the lock also creates the marker file. When this scope ends the file stays and is
    // unlocked, which is the state the successful run below needs.
    HeldLock running(marker);
    EXPECT_EQ(run("ocr_job_directories", kLocator).error(), kExternalDeleteFailed) << "a job holds it";
  }
  (**ocr_.jobs->lock())["job-9"] = ocr::make_ocr_job_entry(
      ocr::OcrJobSlot{.job = {.job_id = "job-9", .session_id = kLocator, .workspace_id = kWorkspaceA}});
  // Matches the entry by its session id, although its job id is "job-9", and clears the job map
  // along with the directory and the marker.
  ASSERT_TRUE(run("ocr_job_directories", kLocator));
  EXPECT_FALSE(fs::exists(ocr_jobs_ / kLocator));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE((**ocr_.jobs->lock()).empty());
}

}  // namespace
}  // namespace tovemar::workspace_access
