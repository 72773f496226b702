// The reminder thread: once a minute a checkpoint on the active database
// does the day's housekeeping (missed repeating tasks, archiving completed
// tasks) and sends the once-a-day due nudge and end-of-day nudge.
//
// The checkpoint opens the active database outside the workspace guard, so
// it holds the database-file lifecycle lock around each group of its
// writes: on Linux a file deleted or moved aside keeps taking the writes of
// a connection that still has it open, and they would be lost. Under that
// lock it also confirms that the database it opened is still the active one
// (same path, same selection epoch, same file generation); when it is not,
// the checkpoint ends quietly, sends nothing more and records nothing more.
// Locks, in their order (util/lock_ranks.h): the reminder runtime lock, held
// from the decision on the day to the end; the lifecycle lock briefly inside
// it; the active-path mutex briefly inside that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "platform/notifications.h"
#include "util/result.h"

namespace tovemar::reminders {

inline constexpr std::string_view kReminderTitle = "Tovemar";
inline constexpr std::string_view kReminderRuntimePoisoned = "Reminder runtime lock poisoned";
inline constexpr std::chrono::milliseconds kReminderInterval{60'000};
// The end-of-day minute when the stored time does not read (17:00).
inline constexpr int kDefaultEodMinute = 1020;

// The local wall clock as the checkpoint reads it; tests replace both.
struct ReminderClock {
  std::function<std::string()> today;      // "YYYY-MM-DD"
  std::function<int()> minutes_of_day;     // hour × 60 + minute, 0..1439
};
ReminderClock system_reminder_clock();
// Minutes since local midnight.
int local_minutes_of_day();

// The nudge bodies, for the count and whether blocked tasks were counted.
std::string due_nudge_text(std::int64_t count, bool blocked_counted);
std::string eod_nudge_text(std::int64_t count, bool blocked_counted);

struct CheckpointEnvironment {
  state::AppRuntimeState& runtime;
  db::DatabaseState& database;
  // None: every nudge fails as a notification without a service.
  platform::NotificationService* notifier = nullptr;
  ReminderClock clock = system_reminder_clock();
};

// One checkpoint. Errors end it with the failing step's text (nothing is
// rolled back); a failed notification is not an error. Diagnostics go to
// standard error.
Status run_reminder_checkpoint(const CheckpointEnvironment& env);

// Runs the work at once and then again an interval after each run ends,
// until stopped. stop() wakes a waiting thread and joins it.
class ReminderThread {
 public:
  ReminderThread(std::function<void()> work, std::chrono::milliseconds interval);
  ~ReminderThread();
  ReminderThread(const ReminderThread&) = delete;
  ReminderThread& operator=(const ReminderThread&) = delete;

  void start();
  void stop();

 private:
  void main();

  std::function<void()> work_;
  std::chrono::milliseconds interval_;
  // Plain, unranked: guards only the stop flag for the wait, private to this
  // class and never held while the work runs (see util/lock_ranks.h).
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The body the application runs on the thread: one checkpoint, its failure
// printed as "Reminder checkpoint failed: <text>".
void run_reminder_checkpoint_logged(const CheckpointEnvironment& env);

}  // namespace tovemar::reminders
