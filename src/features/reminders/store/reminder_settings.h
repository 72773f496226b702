// The eight reminder preferences: their record, the partial record that
// changes them, the read rules of their stored texts, the loaders every
// feature calls on its own connection, and the two settings commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::reminders {

inline constexpr std::string_view kEodTimeInvalid = "eodTime must be in HH:MM 24-hour format.";
inline constexpr std::string_view kDefaultEodTime = "17:00";

struct ReminderSettings {
  bool reminders_enabled = true;
  bool eod_reminder_enabled = false;
  std::string eod_time{kDefaultEodTime};
  bool include_blocked_in_reminders = false;
  std::int64_t tasks_auto_archive_days = 14;  // 0, 7, 14 or 30
  std::int64_t stuck_days_threshold = 7;      // 1..365
  bool triage_on_first_open_daily = true;
  bool daily_start_prompt_enabled = true;
  friend bool operator==(const ReminderSettings&, const ReminderSettings&) = default;
};
TOVEMAR_RECORD(ReminderSettings, field("remindersEnabled", &ReminderSettings::reminders_enabled),
               field("eodReminderEnabled", &ReminderSettings::eod_reminder_enabled),
               field("eodTime", &ReminderSettings::eod_time),
               field("includeBlockedInReminders", &ReminderSettings::include_blocked_in_reminders),
               field("tasksAutoArchiveDays", &ReminderSettings::tasks_auto_archive_days),
               field("stuckDaysThreshold", &ReminderSettings::stuck_days_threshold),
               field("triageOnFirstOpenDaily", &ReminderSettings::triage_on_first_open_daily),
               field("dailyStartPromptEnabled", &ReminderSettings::daily_start_prompt_enabled))
TOVEMAR_RECORD_DECLARE(ReminderSettings)

// Absent and null both keep the current value.
struct ReminderSettingsPatch {
  std::optional<bool> reminders_enabled;
  std::optional<bool> eod_reminder_enabled;
  std::optional<std::string> eod_time;
  std::optional<bool> include_blocked_in_reminders;
  std::optional<std::int64_t> tasks_auto_archive_days;
  std::optional<std::int64_t> stuck_days_threshold;
  std::optional<bool> triage_on_first_open_daily;
  std::optional<bool> daily_start_prompt_enabled;
};
TOVEMAR_RECORD(ReminderSettingsPatch, field("remindersEnabled", &ReminderSettingsPatch::reminders_enabled),
               field("eodReminderEnabled", &ReminderSettingsPatch::eod_reminder_enabled),
               field("eodTime", &ReminderSettingsPatch::eod_time),
               field("includeBlockedInReminders", &ReminderSettingsPatch::include_blocked_in_reminders),
               field("tasksAutoArchiveDays", &ReminderSettingsPatch::tasks_auto_archive_days),
               field("stuckDaysThreshold", &ReminderSettingsPatch::stuck_days_threshold),
               field("triageOnFirstOpenDaily", &ReminderSettingsPatch::triage_on_first_open_daily),
               field("dailyStartPromptEnabled", &ReminderSettingsPatch::daily_start_prompt_enabled))
TOVEMAR_RECORD_DECLARE(ReminderSettingsPatch)

struct HourMinute {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  friend bool operator==(const HourMinute&, const HourMinute&) = default;
};

// Trimmed, then exactly two ":"-separated unsigned decimals (an optional
// "+", digits fitting 32 bits): hour below 24, minute below 60.
std::optional<HourMinute> parse_hhmm(std::string_view text);
// Trimmed; the whole rest an optional sign and digits fitting 64 bits, else
// the default.
std::int64_t parse_i64_setting(std::string_view text, std::int64_t default_value);
// 0, 7, 14 and 30 stay; anything else is 14.
std::int64_t normalize_auto_archive_days(std::int64_t days);
std::int64_t normalize_auto_archive_days(std::string_view text);
// Held to 1..365.
std::int64_t clamp_stuck_days_threshold(std::int64_t days);
std::int64_t clamp_stuck_days_threshold(std::string_view text);

// Inserts every missing default row, one statement each and in a fixed
// order; an existing row is never changed; rows inserted before a failure
// stay. "DB setting default insert failed: <message>".
Status insert_reminder_setting_defaults(db::Connection& conn);
// Reads the eight keys with their read rules; inserts nothing.
// "DB setting read failed for '<key>': <message>".
Result<ReminderSettings> load_reminder_settings(db::Connection& conn);
// Inserts every missing default row first (each statement on its own; an
// existing row is never changed), then reads.
// "DB setting default insert failed: <message>".
Result<ReminderSettings> reminders_get_settings(db::Connection& conn);

// The commands, on their own connection to the active database.
Result<ReminderSettings> reminders_get_settings(db::DatabaseState& state);
// Every key is written, one statement each and without a transaction, so a
// failed write leaves the keys before it changed. The answer is the record
// as built, not read back.
Result<ReminderSettings> reminders_set_settings(db::DatabaseState& state, const ReminderSettingsPatch& patch);

}  // namespace tovemar::reminders
