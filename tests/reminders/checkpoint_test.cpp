// The reminder checkpoint on a prepared database with a recording
// notification service and a fixed clock: the once-a-day nudges and their
// texts, the end-of-day time, failed notifications, housekeeping, a
// database switched away mid-checkpoint, and the thread that repeats it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/reminders/checkpoint/reminder_checkpoint.h"
#include "platform/notifications.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::reminders {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_value;
using Shown = platform::RecordingNotificationService::Shown;

// One day in milliseconds, used to place completion times a known number of days before the real
// present.
constexpr std::int64_t kDayMs = 86'400'000;

// Tests write settings and tasks through conn_ and read results back through it, while the
// checkpoint reaches the same file by way of state_. Between checkpoints a test moves today_ and
// minutes_ by hand, so a new day or a late hour needs no waiting.
class RemindersCheckpoint : public testing::PreparedDatabaseTest {
 protected:
  // The base set-up has to come first, because the insert below already uses conn_.
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'default')");
  }
  // The id and the extra text are pasted into the SQL as they stand, so callers quote their own
  // text values. Extra is a list of assignments run as a second statement, which lets it override
  // a column of the insert, as the 'ws-sync' workspace does in the housekeeping test.
  void add_task(const std::string& id, const std::string& extra) {
    exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, title, in_inbox, created_at, updated_at, "
                    "last_touched_at) VALUES ('" + id + "', 'local', 'default', 'T " + id + "', 0, 1, 1, 1)");
    // Without this check an empty extra would leave a SET with no assignment, which SQLite
    // rejects.
    if (!extra.empty()) exec_sql(conn_, "UPDATE tasks SET " + extra + " WHERE id = '" + id + "'");
  }
  // Replacing the row lets a test change the same key again between two checkpoints.
  void setting(const std::string& key, const std::string& value) {
    exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('" + key + "', '" + value + "')");
  }
  // Runs one checkpoint; answers what it wrote to standard error.
  std::string checkpoint(platform::NotificationService* notifier = nullptr) {
    ::testing::internal::CaptureStderr();
    // A null notifier means the fixture's recording one. The result is kept in a variable until
    // the capture has ended, since GoogleTest allows one capture of standard error at a time and
    // the next call starts another.
    const auto done = run_reminder_checkpoint(
        CheckpointEnvironment{runtime_, state_, notifier ? notifier : &notifier_, clock()});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done) << done.error();
    return err;
  }
  // Both functions read the fixture's members when they are called, so a later change to today_ or
  // minutes_ is seen. They hold this, so the clock must not outlive the fixture.
  ReminderClock clock() {
    return ReminderClock{[this] { return today_; }, [this] { return minutes_; }};
  }
  std::int64_t flag(const std::string& column, const std::string& day) {
    return query_int(conn_, "SELECT " + column + " FROM daily_state WHERE user_id = 'local' AND day = '" + day + "'");
  }
  // The first star opens the lock result and the second reads the guarded state. It is returned as
  // a copy, and the temporary guard is gone when the statement ends, so a following checkpoint can
  // take the lock.
  state::ReminderRuntimeState memory() { return **runtime_.reminder_runtime.lock(); }

  // Member initialisers run before SetUp, so the base class must have dir_ and path_ ready once it
  // is constructed.
  db::DatabaseState state_{dir_.path(), path_};
  state::AppRuntimeState runtime_;
  platform::RecordingNotificationService notifier_;
  std::string today_ = "2024-01-10";
  // Minutes since midnight: 540, well before the default end-of-day time of 17:00, so tests that
  // leave it alone see no end-of-day nudge.
  int minutes_ = 9 * 60;
};

// On the 10th the three tasks due on the 9th count, the blocked one is left out and the one due on
// the 11th is still to come, which gives 3.
TEST_F(RemindersCheckpoint, DueNudgeOncePerDayWithItsText) {
  for (const char* id : {"a", "b", "c"}) add_task(id, "due_date = '2024-01-09'");
  add_task("blocked", "due_date = '2024-01-09', status = 'blocked'");
  add_task("later", "due_date = '2024-01-11'");
  checkpoint();
  // Same day and same positive count, so this second run must add nothing to the list checked
  // below.
  checkpoint();
  EXPECT_EQ(notifier_.shown(),
            (std::vector<Shown>{{"Tovemar", "Tovemar: You have 3 tasks due/overdue today (excluding blocked)."}}));
  EXPECT_EQ(flag("due_nudge_sent", "2024-01-10"), 1);
  EXPECT_EQ(memory().day, "2024-01-10");
  EXPECT_EQ(memory().last_due_count, 3);

  // With blocked tasks included, the 11th counts a, b, c, the blocked task and the one now due: 5.
  // The text also loses its note about blocked tasks.
  setting("include_blocked_in_reminders", "true");
  today_ = "2024-01-11";
  checkpoint();
  ASSERT_EQ(notifier_.shown().size(), 2u);
  EXPECT_EQ(notifier_.shown()[1].body, "Tovemar: You have 5 tasks due/overdue today.");
}

// Two things can set off the due nudge: a day not yet handled, or a count that rises from zero
// within the day.
TEST_F(RemindersCheckpoint, DueNudgeWaitsForANewDayOrACountThatWasZero) {
  // Nothing due in the morning: the first task that falls due is nudged.
  checkpoint();
  // The run before this saw a count of 0, so the rise to 1 on the same day brings the nudge.
  add_task("a", "due_date = '2024-01-10'");
  checkpoint();
  EXPECT_EQ(notifier_.shown().size(), 1u);

  // Switched on while the count stays positive: only the next day nudges.
  today_ = "2024-01-11";
  setting("reminders_enabled", "false");
  // This silent run still uses up the change of day. If it did not, the run after switching back
  // on would take the 11th for a new day and nudge.
  checkpoint();
  setting("reminders_enabled", "true");
  checkpoint();
  EXPECT_EQ(notifier_.shown().size(), 1u);
  today_ = "2024-01-12";
  checkpoint();
  ASSERT_EQ(notifier_.shown().size(), 2u);
  EXPECT_EQ(notifier_.shown()[1].body, "Tovemar: You have 1 tasks due/overdue today (excluding blocked).");
}

// The end-of-day nudge has its own flag and time, apart from the due nudge, so one run may send
// neither, one or both.
TEST_F(RemindersCheckpoint, EndOfDayNudgeFromItsTimeOnce) {
  add_task("a", "due_date = '2024-01-10'");
  setting("eod_reminder_enabled", "true");
  setting("eod_time", "25:00");  // unreadable: 17:00
  // 16:59 is minute 1019, one short of 17:00 at 1020. The pair of runs shows that the end-of-day
  // time itself already counts as reached.
  minutes_ = 16 * 60 + 59;
  checkpoint();
  EXPECT_EQ(notifier_.shown().size(), 1u);  // the due nudge only
  EXPECT_EQ(flag("eod_nudge_sent", "2024-01-10"), 0);
  minutes_ = 17 * 60;
  const std::string err = checkpoint();
  checkpoint();
  ASSERT_EQ(notifier_.shown().size(), 2u);
  EXPECT_EQ(notifier_.shown()[1], (Shown{"Tovemar", "Tovemar: You have 1 due/overdue tasks (excluding blocked)."}));
  EXPECT_EQ(flag("eod_nudge_sent", "2024-01-10"), 1);
  // The bracket before the text and the line break after it pin the message to the end of the log
  // prefix and to a whole line. The run part of the prefix is left open, as it may differ.
  EXPECT_NE(err.find("] eod_nudge_sent count=1\n"), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("[tovemar][run-")) << err;

  // Started late with tasks due: both nudges in one checkpoint, due first.
  today_ = "2024-01-11";
  // The task is not blocked, so this changes the wording of both texts while the count stays 1.
  setting("include_blocked_in_reminders", "true");
  minutes_ = 20 * 60;
  checkpoint();
  // Two nudges from the day before plus two from this run. The assertion stops the test before the
  // indexes below could reach past the end.
  ASSERT_EQ(notifier_.shown().size(), 4u);
  EXPECT_EQ(notifier_.shown()[2].body, "Tovemar: You have 1 tasks due/overdue today.");
  EXPECT_EQ(notifier_.shown()[3].body, "Tovemar: You have 1 due/overdue tasks.");
}

// The general switch rules both nudges: an overdue task, the end-of-day switch on and a time of
// 23:00 are together not enough.
TEST_F(RemindersCheckpoint, RemindersOffSendNothing) {
  add_task("a", "due_date = '2024-01-01'");
  setting("reminders_enabled", "false");
  setting("eod_reminder_enabled", "true");
  minutes_ = 23 * 60;
  checkpoint();
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_EQ(flag("due_nudge_sent", "2024-01-10"), 0);
}

// A failure must not leave the flags unset, or a desktop without notifications would be tried
// again at each checkpoint of the day.
TEST_F(RemindersCheckpoint, FailedNotificationsCountAsSentAndArePrintedOncePerDay) {
  add_task("a", "due_date = '2024-01-10'");
  setting("eod_reminder_enabled", "true");
  minutes_ = 18 * 60;
  // The recording service still lists what it was asked to show after this, so shown() counts
  // attempts here and not successes.
  notifier_.fail_with("no session bus");
  std::string err = checkpoint();
  EXPECT_EQ(notifier_.shown().size(), 2u);  // both attempted
  EXPECT_EQ(flag("due_nudge_sent", "2024-01-10"), 1);
  EXPECT_EQ(flag("eod_nudge_sent", "2024-01-10"), 1);
  const std::string line = "Notification failed: no session bus\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The first and the last place of the line are the same, so it was printed once although two
  // notifications failed.
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_NE(err.find("due_nudge_sent count=1"), std::string::npos) << err;

  today_ = "2024-01-11";
  err = checkpoint();
  EXPECT_NE(err.find(line), std::string::npos) << err;  // a new day prints again
}

// Housekeeping runs with reminders switched off, and its own housekeeping_day in memory keeps it
// to one run a day.
TEST_F(RemindersCheckpoint, HousekeepingOncePerDayWhateverTheReminders) {
  // Auto-archiving measures age against the real clock and not the fixture's today_, so completion
  // times are set from the present. With a limit of 7 days, 8 days old is archived and 6 days old
  // is kept.
  const std::int64_t now = time::now_millis();
  setting("reminders_enabled", "false");
  setting("tasks_auto_archive_days", "7");
  add_task("old", "is_done = 1, completed_at = " + std::to_string(now - 8 * kDayMs));
  add_task("recent", "is_done = 1, completed_at = " + std::to_string(now - 6 * kDayMs));
  // As old as the archived task, but its workspace gets a sync_state row below, and that keeps it
  // out of the archiving.
  add_task("synced", "is_done = 1, workspace_id = 'ws-sync', completed_at = " + std::to_string(now - 8 * kDayMs));
  exec_sql(conn_, "INSERT INTO sync_state(workspace_id) VALUES ('ws-sync')");
  // A repeating task one day overdue on the 10th, which is marked as missed with the checkpoint's
  // day.
  add_task("repeat", "is_recurring = 1, due_date = '2024-01-09'");

  const std::string err = checkpoint();
  EXPECT_NE(err.find("] housekeeping missed_marked=1 auto_archived=1\n"), std::string::npos) << err;
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks WHERE archived_at IS NOT NULL"), 1);
  EXPECT_TRUE(query_value(conn_, "SELECT archived_at FROM tasks WHERE id = 'old'"));
  EXPECT_EQ(query_value(conn_, "SELECT missed_marked_on FROM tasks WHERE id = 'repeat'"), "2024-01-10");
  EXPECT_EQ(memory().housekeeping_day, "2024-01-10");

  // The odd value serves as a marker: if it is still there after the next run, housekeeping did
  // not touch the row again.
  exec_sql(conn_, "UPDATE tasks SET missed_marked_on = 'x' WHERE id = 'repeat'");
  EXPECT_EQ(checkpoint(), "");  // once a day
  EXPECT_EQ(query_value(conn_, "SELECT missed_marked_on FROM tasks WHERE id = 'repeat'"), "x");
  today_ = "2024-01-11";
  checkpoint();
  EXPECT_EQ(query_value(conn_, "SELECT missed_marked_on FROM tasks WHERE id = 'repeat'"), "2024-01-11");
}

// Zero switches archiving off; it does not mean a limit of zero days. The completion time of 1 ms
// after the epoch would be past any real limit.
TEST_F(RemindersCheckpoint, AutoArchiveOffKeepsEveryTask) {
  setting("tasks_auto_archive_days", "0");
  add_task("old", "is_done = 1, completed_at = 1");
  checkpoint();
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks WHERE archived_at IS NOT NULL"), 0);
}

// Switches the active database while the nudge is on screen.
class SwitchingNotifier : public platform::NotificationService {
 public:
  // The state is held by reference and must outlive the notifier; the path is taken by value and
  // moved in.
  SwitchingNotifier(db::DatabaseState& state, std::filesystem::path other) : state_(state), other_(std::move(other)) {}
  // This takes the active_path lock from inside the notification call, so a checkpoint that kept a
  // plain lock across show would hang here.
  Status show(const std::string&, const std::string&) override {
    auto active = state_.active_path->lock();
    **active = other_;
    return {};
  }

 private:
  db::DatabaseState& state_;
  std::filesystem::path other_;
};

// The switch falls between showing the nudge and recording it, so the checkpoint has to look at
// the active path again before it writes.
TEST_F(RemindersCheckpoint, SwitchedDatabaseEndsTheCheckpointQuietly) {
  add_task("a", "due_date = '2024-01-10'");
  const auto other = dir_ / "other.sqlite3";
  // The second file is a full prepared database, so a write sent to the wrong place would not be
  // hidden by missing tables. The checks below read the old file, which conn_ still has open.
  testing::copy_prepared_database(other);
  SwitchingNotifier switching(state_, other);
  EXPECT_EQ(checkpoint(&switching), "");
  EXPECT_EQ(flag("due_nudge_sent", "2024-01-10"), 0);  // no write reaches the old file
  EXPECT_EQ(memory().day, "");                          // nothing recorded for it
  EXPECT_EQ(memory().last_due_count, 0);
}

// Deletes or quarantines the same file while the nudge is on screen: the
// path stays active but names a new file generation.
class ReplacingNotifier : public platform::NotificationService {
 public:
  explicit ReplacingNotifier(db::DatabaseState& state) : state_(state) {}
  // Lifecycle is locked before active_path, and both guards last until the return. Nothing on disk
  // is moved or deleted, so conn_ can still read the file afterwards.
  Status show(const std::string&, const std::string&) override {
    auto lifecycle = state_.lifecycle->lock();
    auto active = state_.active_path->lock();
    (*lifecycle)->bump_file_generation(**active);
    return {};
  }

 private:
  db::DatabaseState& state_;
};

// Comparing paths would find no difference here; what tells the checkpoint to stop is the changed
// file generation.
TEST_F(RemindersCheckpoint, ReplacedFileAtTheSamePathTakesNoWrite) {
  add_task("a", "due_date = '2024-01-10'");
  ReplacingNotifier replacing(state_);
  EXPECT_EQ(checkpoint(&replacing), "");
  EXPECT_EQ(flag("due_nudge_sent", "2024-01-10"), 0);
  EXPECT_EQ(memory().day, "");
  // The next checkpoint works on the file as it now is.
  checkpoint();
  // Memory kept no day from the interrupted run, so this one counts as the first of the day,
  // nudges and sets the flag.
  EXPECT_EQ(flag("due_nudge_sent", "2024-01-10"), 1);
}

// Leaves a mutex marked as poisoned by throwing while its guard is alive, so that the guard is
// destroyed during unwinding. The guard needs a name: a bare lock() call would release it before
// the throw.
template <class Mutex>
void poison(Mutex& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Each poisoned lock gives its own error text, and the failed result is returned to the caller
// instead of thrown.
TEST_F(RemindersCheckpoint, PoisonedLocksEndTheCheckpointWithTheirTexts) {
  add_task("a", "due_date = '2024-01-10'");
  poison(runtime_.reminder_runtime);
  auto failed = run_reminder_checkpoint(CheckpointEnvironment{runtime_, state_, &notifier_, clock()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Reminder runtime lock poisoned");
  EXPECT_TRUE(notifier_.shown().empty());

  // Clears what the earlier call may have left, so a row found at the end could come only from the
  // second call.
  exec_sql(conn_, "DELETE FROM daily_state");
  // The runtime lock is still poisoned too, so getting the lifecycle text shows that this lock is
  // taken first.
  poison(*state_.lifecycle);
  failed = run_reminder_checkpoint(CheckpointEnvironment{runtime_, state_, &notifier_, clock()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to lock database file lifecycle");
  EXPECT_FALSE(query_value(conn_, "SELECT day FROM daily_state"));  // nothing was opened or written
}

TEST_F(RemindersCheckpoint, ThreadRunsAtOnceRepeatsAndStopsPromptly) {
  std::atomic<int> runs{0};
  {
    // The counter is declared outside the block because the thread goes on using it until the
    // destructor has stopped it. Reaching three runs shows that the work repeats.
    ReminderThread repeating([&] { ++runs; }, std::chrono::milliseconds(1));
    repeating.start();
    while (runs.load() < 3) std::this_thread::yield();
  }
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> once{0};
  {
    // With an hour between runs, the first can arrive in time only if it does not wait for the
    // interval. A stop that slept the interval out would break the ten-second bound, which is kept
    // loose for slow machines.
    ReminderThread slow([&] { ++once; }, std::chrono::hours(1));
    slow.start();
    while (once.load() < 1) std::this_thread::yield();
  }
  // Stopping must not set off one more run on the way out.
  EXPECT_EQ(once.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tovemar::reminders
