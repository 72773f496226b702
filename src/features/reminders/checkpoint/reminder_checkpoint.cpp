// The reminder checkpoint and the thread that repeats it.
#include "features/reminders/checkpoint/reminder_checkpoint.h"

#include <ctime>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "features/reminders/store/daily_state.h"
#include "features/reminders/store/reminder_settings.h"
#include "features/tasks/task_housekeeping.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::reminders {

namespace {

// Runs one pass of the day's reminder work and repeats it on a thread. A pass opens the active
// database under the lifecycle lock and notes which file it got; each later group of database
// writes, and each nudge, first compares that fence with the present state, and a mismatch ends
// the pass as a success. Progress is kept in two places: flags in today's database row, which
// outlast the process, and the day, housekeeping day and last due count in memory, which decide
// what the next pass tries again.
void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// What the checkpoint opened: a later write goes ahead only while the
// lifecycle state still names this file unchanged.
struct DatabaseFence {
  std::filesystem::path path;
  std::uint64_t selection_epoch = 0;
  std::uint64_t file_generation = 0;
};

using LifecycleGuard = PoisonGuard<db::DatabaseFileLifecycle>;

// The guard is moved out to the caller, so the lock stays held until the caller's variable goes
// out of scope.
Result<LifecycleGuard> lock_lifecycle(db::DatabaseState& state) {
  auto lock = state.lifecycle->lock();
  if (!lock) return fail(db::database_file_lifecycle_lock_error(std::move(lock.error())));
  return std::move(*lock);
}

// The active-database check, under the held lifecycle lock. An error of the
// path read ends the checkpoint with its text; false ends it quietly.
Result<bool> still_active(db::DatabaseState& state, const db::DatabaseFileLifecycle& lifecycle,
                          const DatabaseFence& fence) {
  const auto path = TRY(db::active_database_path(state));
  // The generation is looked up under the fence's own path, the key open_checkpoint used, so the
  // two numbers can be compared.
  return files::same_path(path, fence.path) && lifecycle.selection_epoch == fence.selection_epoch &&
         lifecycle.file_generation(fence.path) == fence.file_generation;
}

// The check alone, taking the lock for its duration.
Result<bool> check_active(db::DatabaseState& state, const DatabaseFence& fence) {
  // The lock is gone once this returns, so the answer holds only for that moment. Database writes
  // therefore take the lock themselves and call still_active under it.
  auto lock = TRY(lock_lifecycle(state));
  return still_active(state, *lock, fence);
}

struct Opening {
  DatabaseFence fence;
  db::Connection conn;
  std::string workspace_id;
  std::string today;
  ReminderSettings settings;
  std::int64_t due_count = 0;
  DailyStateRecord daily;
};

// Steps that read and create rows before any decision: all under one hold
// of the lifecycle lock, since the settings defaults, the workspace row and
// today's state row are writes too.
Result<Opening> open_checkpoint(const CheckpointEnvironment& env) {
  auto lock = TRY(lock_lifecycle(env.database));
  Opening o;
  o.fence.path = TRY(db::active_database_path(env.database));
  // Epoch and generation are read under the same hold as the open below, so they describe the file
  // the connection gets.
  o.fence.selection_epoch = lock->selection_epoch;
  o.fence.file_generation = lock->file_generation(o.fence.path);
  o.conn = TRY(db::open_database_connection(o.fence.path));
  o.workspace_id = TRY(db::active_workspace_id(o.conn));
  // Read once and used for the whole pass: a pass that crosses midnight still marks and records a
  // single day.
  o.today = env.clock.today();
  o.settings = TRY(reminders_get_settings(o.conn));
  // Without a workspace the count stays 0, which holds back both nudges; housekeeping still runs.
  if (!o.workspace_id.empty()) {
    o.due_count = TRY(tasks::count_due_overdue_tasks(o.conn, o.workspace_id, o.today,
                                                     o.settings.include_blocked_in_reminders));
  }
  o.daily = TRY(ensure_daily_state(o.conn, o.today));
  return o;
}

// Sends a nudge; only the first failure of a reminder day is printed.
void send_nudge(const CheckpointEnvironment& env, const std::string& body) {
  const auto sent = platform::send_desktop_notification(env.notifier, kReminderTitle, body);
  // A failed send goes no further than this line, so the caller still marks the nudge as sent and
  // does not repeat it that day. exchange returns the earlier value, so a second failure finds
  // true and stays silent.
  if (!sent && !env.runtime.reminder_notification_error_reported.exchange(true)) print_line(sent.error());
}

}  // namespace

int local_minutes_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // At 17:05 this gives 17 * 60 + 5 = 1025.
  return local.tm_hour * 60 + local.tm_min;
}

ReminderClock system_reminder_clock() { return ReminderClock{&time::local_today, &local_minutes_of_day}; }

std::string due_nudge_text(std::int64_t count, bool blocked_counted) {
  return blocked_counted ? fmt::format("Tovemar: You have {} tasks due/overdue today.", count)
                         : fmt::format("Tovemar: You have {} tasks due/overdue today (excluding blocked).", count);
}

std::string eod_nudge_text(std::int64_t count, bool blocked_counted) {
  return blocked_counted ? fmt::format("Tovemar: You have {} due/overdue tasks.", count)
                         : fmt::format("Tovemar: You have {} due/overdue tasks (excluding blocked).", count);
}

Status run_reminder_checkpoint(const CheckpointEnvironment& env) {
  const std::string run_id = ids::generate_entity_id("run");
  auto o = TRY(open_checkpoint(env));

  // open_checkpoint has released the lifecycle lock by now, so taking the runtime lock here keeps
  // the lock order.
  auto memory_lock = env.runtime.reminder_runtime.lock();
  if (!memory_lock) return fail(std::string(kReminderRuntimePoisoned));
  state::ReminderRuntimeState& memory = **memory_lock;

  // memory.day is set at the very end, so a pass that stops early leaves the day counted as
  // changed and the next one tries again.
  const bool day_changed = memory.day != o.today;
  if (day_changed) {
    if (!TRY(check_active(env.database, o.fence))) return {};
    env.runtime.reminder_notification_error_reported.store(false);
  }

  // Tracked apart from memory.day: a nudge step that fails later does not repeat housekeeping,
  // while a failure in either step here leaves the day unset for a retry.
  if (memory.housekeeping_day != o.today) {
    auto lock = TRY(lock_lifecycle(env.database));
    if (!TRY(still_active(env.database, *lock, o.fence))) return {};
    const auto missed = TRY(tasks::mark_missed_recurring_tasks(o.conn, o.today));
    const auto archived = TRY(tasks::auto_archive_completed_tasks(o.conn, o.settings.tasks_auto_archive_days));
    if (missed > 0 || archived > 0) {
      print_line(fmt::format("[tovemar][{}] housekeeping missed_marked={} auto_archived={}", run_id, missed, archived));
    }
    memory.housekeeping_day = o.today;
  }

  const bool blocked_counted = o.settings.include_blocked_in_reminders;
  if (o.settings.reminders_enabled) {
    // On an unchanged day the count must rise from 0: 0 then 3 sends, 2 then 3 does not. The
    // stored flag prevents a second nudge after a restart.
    if (o.due_count > 0 && !o.daily.due_nudge_sent && (day_changed || memory.last_due_count == 0)) {
      if (!TRY(check_active(env.database, o.fence))) return {};
      // Sent without the lifecycle lock, so a slow notifier does not hold it; the fence is checked
      // anew before the flag is written.
      send_nudge(env, due_nudge_text(o.due_count, blocked_counted));
      {
        auto lock = TRY(lock_lifecycle(env.database));
        if (!TRY(still_active(env.database, *lock, o.fence))) return {};
        TRY_VOID(mark_due_nudge_sent(o.conn, o.today));
      }
      print_line(fmt::format("[tovemar][{}] due_nudge_sent count={}", run_id, o.due_count));
    }
    const auto eod = parse_hhmm(o.settings.eod_time);
    // A stored "17:30" gives 17 * 60 + 30 = 1050.
    const int eod_minute = eod ? static_cast<int>(eod->hour * 60 + eod->minute) : kDefaultEodMinute;
    // The row's flag alone limits this nudge to once a day. With >=, a first pass at 18:00 still
    // sends for a 17:00 setting.
    if (o.settings.eod_reminder_enabled && o.due_count > 0 && !o.daily.eod_nudge_sent &&
        env.clock.minutes_of_day() >= eod_minute) {
      if (!TRY(check_active(env.database, o.fence))) return {};
      send_nudge(env, eod_nudge_text(o.due_count, blocked_counted));
      {
        auto lock = TRY(lock_lifecycle(env.database));
        if (!TRY(still_active(env.database, *lock, o.fence))) return {};
        TRY_VOID(mark_eod_nudge_sent(o.conn, o.today));
      }
      print_line(fmt::format("[tovemar][{}] eod_nudge_sent count={}", run_id, o.due_count));
    }
  }

  if (!TRY(check_active(env.database, o.fence))) return {};
  memory.day = o.today;
  // Recorded even with reminders off, so turning them on later that day with tasks already due
  // does not by itself trigger the due nudge.
  memory.last_due_count = o.due_count;
  return {};
}

// A pass ended by a changed database counts as success and prints no failure.
void run_reminder_checkpoint_logged(const CheckpointEnvironment& env) {
  if (auto done = run_reminder_checkpoint(env); !done) print_line("Reminder checkpoint failed: " + done.error());
}

ReminderThread::ReminderThread(std::function<void()> work, std::chrono::milliseconds interval)
    : work_(std::move(work)), interval_(interval) {}

// The thread uses this object's members, and destroying a joinable std::thread would terminate the
// process, so it is joined first.
ReminderThread::~ReminderThread() { stop(); }

void ReminderThread::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { main(); });
}

void ReminderThread::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the waiting thread cannot miss it between testing the flag and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released, since main() needs it to leave its wait. A run in progress
  // finishes first.
  if (thread_.joinable()) thread_.join();
}

void ReminderThread::main() {
  for (;;) {
    work_();
    std::unique_lock lock(mutex_);
    // The flag is tested before sleeping, so a stop during the work ends the loop at once. A
    // timeout yields false and starts the next run.
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
  }
}

}  // namespace tovemar::reminders
