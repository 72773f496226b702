// Reminder preferences: the read rules of stored texts, the default rows,
// and changing them through the command.
#include <gtest/gtest.h>

#include "db/database_state.h"
#include "features/reminders/store/daily_state.h"
#include "features/reminders/store/reminder_settings.h"
#include "support/sqlite_helpers.h"

namespace tovemar::reminders {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_value;

// Loaders are called directly on conn_, while the command that changes settings gets state_ and
// opens the same file through it.
class RemindersSettings : public testing::PreparedDatabaseTest {
 protected:
  // Removes the eight reminder rows, whatever the prepared database holds, so each test starts
  // with these keys absent.
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    exec_sql(conn_, "DELETE FROM settings WHERE key IN ('reminders_enabled', 'eod_reminder_enabled', 'eod_time', "
                    "'include_blocked_in_reminders', 'tasks_auto_archive_days', 'stuck_days_threshold', "
                    "'triage_on_first_open_daily', 'daily_start_prompt_enabled')");
  }
  // Writes the text straight into the table, past the command's checks, so a test can plant values
  // the command would refuse or rewrite.
  void store(const std::string& key, const std::string& value) {
    exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('" + key + "', '" + value + "')");
  }
  // An empty result means that there is no row, which is different from a row with some other
  // text.
  std::optional<std::string> stored(const std::string& key) {
    return query_value(conn_, "SELECT value FROM settings WHERE key = '" + key + "'");
  }
  // Counts the same eight keys that SetUp deletes. A new reminder setting has to be added to both
  // lists and to the expected count.
  std::int64_t reminder_rows() {
    return query_int(conn_, "SELECT COUNT(*) FROM settings WHERE key IN ('reminders_enabled', "
                            "'eod_reminder_enabled', 'eod_time', 'include_blocked_in_reminders', "
                            "'tasks_auto_archive_days', 'stuck_days_threshold', 'triage_on_first_open_daily', "
                            "'daily_start_prompt_enabled')");
  }
  db::DatabaseState state_{dir_.path(), path_};
};

// Space around the whole text is dropped but space inside it is refused, one-digit parts and a
// plus sign are accepted, and both parts must be present and in range. 4294967296 is 2 to the
// power 32: cut to 32 bits it would become 0 and pass as midnight.
TEST_F(RemindersSettings, ParseHourMinute) {
  const struct {
    const char* text;
    std::optional<HourMinute> expected;
  } cases[] = {
      {"07:30", HourMinute{7, 30}}, {"7:30", HourMinute{7, 30}},  {"7:5", HourMinute{7, 5}},
      {" 07:30\t", HourMinute{7, 30}}, {"+7:05", HourMinute{7, 5}}, {"23:59", HourMinute{23, 59}},
      {"24:00", std::nullopt},      {"12:60", std::nullopt},      {"07:30:00", std::nullopt},
      {"07", std::nullopt},         {":30", std::nullopt},        {"07:", std::nullopt},
      {"-1:00", std::nullopt},      {"4294967296:00", std::nullopt}, {"7 :30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.expected) << c.text;
}

// Two kinds of number rule stand side by side. Archive days take values such as 0, 7 or 30 and
// turn anything unfit into 14, so 21 is not rounded to a neighbour. The stuck threshold is held
// between 1 and 365, so 400 becomes 365, and falls back to 7 only when it can't be read.
TEST_F(RemindersSettings, StoredTextsReadByTheirRules) {
  const struct {
    const char* key;
    const char* value;
    // Each row brings its own check of the loaded record. An unreadable switch takes the default
    // of its own key, so "maybe" reads as off for one and on for another, and a valid time keeps
    // its text, leading space included.
    std::function<bool(const ReminderSettings&)> check;
  } cases[] = {
      {"tasks_auto_archive_days", "30", [](const auto& s) { return s.tasks_auto_archive_days == 30; }},
      {"tasks_auto_archive_days", "21", [](const auto& s) { return s.tasks_auto_archive_days == 14; }},
      {"tasks_auto_archive_days", "-7", [](const auto& s) { return s.tasks_auto_archive_days == 14; }},
      {"tasks_auto_archive_days", " 7 ", [](const auto& s) { return s.tasks_auto_archive_days == 7; }},
      {"tasks_auto_archive_days", "0", [](const auto& s) { return s.tasks_auto_archive_days == 0; }},
      {"tasks_auto_archive_days", "abc", [](const auto& s) { return s.tasks_auto_archive_days == 14; }},
      {"stuck_days_threshold", "0", [](const auto& s) { return s.stuck_days_threshold == 1; }},
      {"stuck_days_threshold", "400", [](const auto& s) { return s.stuck_days_threshold == 365; }},
      {"stuck_days_threshold", "+12", [](const auto& s) { return s.stuck_days_threshold == 12; }},
      {"stuck_days_threshold", "1e3", [](const auto& s) { return s.stuck_days_threshold == 7; }},
      {"stuck_days_threshold", "99999999999999999999", [](const auto& s) { return s.stuck_days_threshold == 7; }},
      {"reminders_enabled", "YES", [](const auto& s) { return s.reminders_enabled; }},
      {"reminders_enabled", "off", [](const auto& s) { return !s.reminders_enabled; }},
      {"eod_reminder_enabled", "maybe", [](const auto& s) { return !s.eod_reminder_enabled; }},
      {"daily_start_prompt_enabled", "maybe", [](const auto& s) { return s.daily_start_prompt_enabled; }},
      {"eod_time", "25:00", [](const auto& s) { return s.eod_time == "17:00"; }},
      {"eod_time", " 8:05", [](const auto& s) { return s.eod_time == " 8:05"; }},
  };
  for (const auto& c : cases) {
    // Empties the whole table so that a value from an earlier case can't affect this one.
    exec_sql(conn_, "DELETE FROM settings");
    store(c.key, c.value);
    const auto s = load_reminder_settings(conn_);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(c.check(*s)) << c.key << " = " << c.value;
  }
}

// The plain loader fills gaps in the returned record and leaves the table alone, while the shared
// one also stores the missing rows.
TEST_F(RemindersSettings, LoaderInsertsNothingAndTheSharedLoaderInsertsTheDefaults) {
  const auto loaded = load_reminder_settings(conn_);
  ASSERT_TRUE(loaded) << loaded.error();
  // The defaults live in the record's own initial values, so changing one there changes what an
  // empty table loads as.
  EXPECT_EQ(*loaded, ReminderSettings{});
  EXPECT_EQ(reminder_rows(), 0);

  store("stuck_days_threshold", "12");
  const auto got = reminders_get_settings(conn_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->stuck_days_threshold, 12);  // an existing row is kept
  // The row stored above plus seven inserted defaults.
  EXPECT_EQ(reminder_rows(), 8);
  EXPECT_EQ(stored("include_blocked_in_reminders"), "false");
  EXPECT_EQ(stored("tasks_auto_archive_days"), "14");
}

// An empty patch is still a full write: stored texts are read by the loader's rules and written
// back in clean form, so "abc" becomes 14 and "0" becomes 1.
TEST_F(RemindersSettings, SetWritesEveryKeyNormalisedAndAnswersTheBuiltRecord) {
  store("tasks_auto_archive_days", "abc");
  store("stuck_days_threshold", "0");
  const auto empty = reminders_set_settings(state_, ReminderSettingsPatch{});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(stored("tasks_auto_archive_days"), "14");
  EXPECT_EQ(stored("stuck_days_threshold"), "1");
  EXPECT_EQ(stored("reminders_enabled"), "true");

  ReminderSettingsPatch patch;
  // Patch values go through the same rules as stored ones: 21 ends as 14 and 0 as 1, without an
  // error.
  patch.tasks_auto_archive_days = 21;
  patch.stuck_days_threshold = 0;
  patch.eod_time = "9:5";
  patch.eod_reminder_enabled = true;
  const auto set = reminders_set_settings(state_, patch);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->tasks_auto_archive_days, 14);
  EXPECT_EQ(set->stuck_days_threshold, 1);
  // A readable time is kept as typed and not padded to 09:05.
  EXPECT_EQ(set->eod_time, "9:5");
  EXPECT_TRUE(set->eod_reminder_enabled);
  // The answer is built from the merged values, so the table is read separately to show that the
  // same values were stored.
  EXPECT_EQ(stored("eod_time"), "9:5");
  EXPECT_EQ(stored("eod_reminder_enabled"), "true");
  EXPECT_EQ(stored("tasks_auto_archive_days"), "14");
}

TEST_F(RemindersSettings, RefusedEndOfDayTimeWritesNothing) {
  // "off" is a readable but not a normalised text. Both the patch and a plain rewrite would
  // replace it with "true" or "false", so finding it unchanged proves that no setting was written.
  store("reminders_enabled", "off");
  ReminderSettingsPatch patch;
  patch.eod_time = "24:00";
  patch.reminders_enabled = true;
  const auto set = reminders_set_settings(state_, patch);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), kEodTimeInvalid);
  EXPECT_EQ(stored("reminders_enabled"), "off");
  // The default rows are therefore stored even when the patch is refused.
  EXPECT_EQ(stored("eod_time"), "17:00");  // a default row of the loader
}

// Each mark changes its own column and creates the day's row if there is none, so marks may come
// in any order and without ensure_daily_state first.
TEST_F(RemindersSettings, DailyStateRowsAndFlags) {
  const auto first = ensure_daily_state(conn_, "2024-01-01");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, DailyStateRecord{});
  ASSERT_TRUE(mark_due_nudge_sent(conn_, "2024-01-01"));
  ASSERT_TRUE(mark_review_opened(conn_, "2024-01-01", 42));
  ASSERT_TRUE(mark_daily_start_shown(conn_, "2024-01-02"));  // creates its own day's row
  // Plants a value that is neither 0 nor 1 to show how a flag is read back.
  exec_sql(conn_, "UPDATE daily_state SET eod_nudge_sent = 2 WHERE day = '2024-01-01'");
  const auto again = ensure_daily_state(conn_, "2024-01-01");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->due_nudge_sent);
  EXPECT_FALSE(again->eod_nudge_sent);  // only exactly 1 is set
  EXPECT_FALSE(again->daily_start_shown);
  EXPECT_EQ(again->last_review_opened_at, 42);
  // One row for each of the two days: asking for the 1st again did not add a second.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM daily_state WHERE user_id = 'local'"), 2);
  EXPECT_EQ(query_int(conn_, "SELECT daily_start_shown FROM daily_state WHERE day = '2024-01-02'"), 1);
}

}  // namespace
}  // namespace tovemar::reminders
