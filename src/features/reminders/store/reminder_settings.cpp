// Reminder preferences: defaults, read rules, loaders and the two commands.
#include "features/reminders/store/reminder_settings.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "db/active_database.h"
#include "db/settings.h"
#include "json/coerce.h"
#include "util/text.h"

namespace tovemar::reminders {

// Keeps eight reminder preferences as text rows and turns them into a typed record and back.
// Reading through reminders_get_settings first adds missing rows from a table of defaults, then
// applies a rule to each value, so an unreadable number or time falls back instead of failing the
// load. A change starts from the record so read, lays the given fields over it and writes every
// key. The same number rules serve both directions, which keeps out-of-range values out of the
// record and the table.
TOVEMAR_RECORD_DEFINE(ReminderSettings)
TOVEMAR_RECORD_DEFINE(ReminderSettingsPatch)

namespace {

constexpr std::string_view kRemindersEnabled = "reminders_enabled";
constexpr std::string_view kEodReminderEnabled = "eod_reminder_enabled";
constexpr std::string_view kEodTime = "eod_time";
constexpr std::string_view kIncludeBlocked = "include_blocked_in_reminders";
constexpr std::string_view kAutoArchiveDays = "tasks_auto_archive_days";
constexpr std::string_view kStuckDaysThreshold = "stuck_days_threshold";
constexpr std::string_view kTriageOnFirstOpen = "triage_on_first_open_daily";
constexpr std::string_view kDailyStartPrompt = "daily_start_prompt_enabled";

// The same defaults also stand in the record's initialisers and in the fallbacks of the read
// rules; change them together, or a missing row and a freshly inserted one will read differently.
constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {kRemindersEnabled, "true"},   {kEodReminderEnabled, "false"}, {kEodTime, kDefaultEodTime},
    {kIncludeBlocked, "false"},    {kAutoArchiveDays, "14"},       {kStuckDaysThreshold, "7"},
    {kTriageOnFirstOpen, "true"},  {kDailyStartPrompt, "true"},
};

// An optional "+" and ASCII digits whose value fits 32 bits.
std::optional<std::uint32_t> parse_unsigned_part(std::string_view part) {
  // Only one sign is dropped: "+7" reads as 7, while "++7" fails the digit test.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  const auto r = std::from_chars(part.data(), part.data() + part.size(), value);
  // With only digits left, what fails here is a value too large, such as 4294967296.
  if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
  return value;
}

Result<bool> read_bool(db::Connection& conn, std::string_view key, bool fallback) {
  const auto stored = TRY(db::settings_get(conn, key));
  // A missing row gives the fallback directly; a stored text is parsed with the same fallback.
  return stored ? db::parse_bool_setting(*stored, fallback) : fallback;
}

}  // namespace

std::optional<HourMinute> parse_hhmm(std::string_view text) {
  const std::string_view t = text::trim(text);
  const auto colon = t.find(':');
  // Exactly one colon is allowed, so "17:00:00" is refused.
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const auto hour = parse_unsigned_part(t.substr(0, colon));
  const auto minute = parse_unsigned_part(t.substr(colon + 1));
  // The number of digits is not checked, so "9:5" reads as hour 9, minute 5. Blanks around the
  // whole text are trimmed, but "17: 30" fails because of the inner one.
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return HourMinute{*hour, *minute};
}

std::int64_t parse_i64_setting(std::string_view text, std::int64_t default_value) {
  return json::parse_i64_text(text::trim(text)).value_or(default_value);
}

std::int64_t normalize_auto_archive_days(std::int64_t days) {
  return (days == 0 || days == 7 || days == 14 || days == 30) ? days : 14;
}
std::int64_t normalize_auto_archive_days(std::string_view text) {
  // Text that does not read becomes 14, and so does a readable value outside the list, such as
  // "10".
  return normalize_auto_archive_days(parse_i64_setting(text, 14));
}

std::int64_t clamp_stuck_days_threshold(std::int64_t days) { return std::clamp<std::int64_t>(days, 1, 365); }
std::int64_t clamp_stuck_days_threshold(std::string_view text) {
  // Unreadable text gives 7, but a number out of range goes to the nearest end: "0" gives 1 and
  // "400" gives 365.
  return clamp_stuck_days_threshold(parse_i64_setting(text, 7));
}

Result<ReminderSettings> load_reminder_settings(db::Connection& conn) {
  // Starts with the record's own defaults, so a missing key below, or an unreadable end-of-day
  // time, simply leaves its field alone.
  ReminderSettings s;
  s.reminders_enabled = TRY(read_bool(conn, kRemindersEnabled, true));
  s.eod_reminder_enabled = TRY(read_bool(conn, kEodReminderEnabled, false));
  if (auto stored = TRY(db::settings_get(conn, kEodTime)); stored && parse_hhmm(*stored)) {
    s.eod_time = std::move(*stored);  // exactly as stored, blanks and all
  }
  s.include_blocked_in_reminders = TRY(read_bool(conn, kIncludeBlocked, false));
  if (const auto stored = TRY(db::settings_get(conn, kAutoArchiveDays))) {
    s.tasks_auto_archive_days = normalize_auto_archive_days(std::string_view(*stored));
  }
  if (const auto stored = TRY(db::settings_get(conn, kStuckDaysThreshold))) {
    s.stuck_days_threshold = clamp_stuck_days_threshold(std::string_view(*stored));
  }
  s.triage_on_first_open_daily = TRY(read_bool(conn, kTriageOnFirstOpen, true));
  s.daily_start_prompt_enabled = TRY(read_bool(conn, kDailyStartPrompt, true));
  return s;
}

Status insert_reminder_setting_defaults(db::Connection& conn) {
  constexpr std::string_view kContext = "DB setting default insert failed: ";
  auto stmt = conn.prepare("INSERT OR IGNORE INTO settings(key, value) VALUES (?1, ?2)");
  if (!stmt) return fail(std::string(kContext) + stmt.error().message);
  for (const auto& [key, value] : kDefaults) {
    // SQLite refuses new bindings on a statement that has run until it is reset; the one prepared
    // statement serves all the rows.
    stmt->reset();
    if (auto bound = stmt->bind_all(key, value); !bound) return fail(std::string(kContext) + bound.error().message);
    if (auto ran = stmt->run(); !ran) return fail(std::string(kContext) + ran.error().message);
  }
  return {};
}

// Even this read may write, so a caller guarding its writes must cover it too, as the checkpoint
// does with the lifecycle lock.
Result<ReminderSettings> reminders_get_settings(db::Connection& conn) {
  TRY_VOID(insert_reminder_setting_defaults(conn));
  return load_reminder_settings(conn);
}

Result<ReminderSettings> reminders_get_settings(db::DatabaseState& state) {
  auto conn = TRY(db::open_active_database(state));
  return reminders_get_settings(conn);
}

Result<ReminderSettings> reminders_set_settings(db::DatabaseState& state, const ReminderSettingsPatch& patch) {
  auto conn = TRY(db::open_active_database(state));
  // Loading the present record first is what lets a field absent from the patch keep its value.
  ReminderSettings next = TRY(reminders_get_settings(conn));
  // Checked before any patched value is written, so a bad time rejects the whole patch; default
  // rows inserted by the load above remain.
  if (patch.eod_time && !parse_hhmm(*patch.eod_time)) return fail(std::string(kEodTimeInvalid));

  if (patch.reminders_enabled) next.reminders_enabled = *patch.reminders_enabled;
  if (patch.eod_reminder_enabled) next.eod_reminder_enabled = *patch.eod_reminder_enabled;
  if (patch.eod_time) next.eod_time = *patch.eod_time;  // as sent, not re-formatted
  if (patch.include_blocked_in_reminders) next.include_blocked_in_reminders = *patch.include_blocked_in_reminders;
  if (patch.tasks_auto_archive_days) {
    // Normalised in the record as well, so the returned value equals the stored one: a patch of 10
    // answers 14.
    next.tasks_auto_archive_days = normalize_auto_archive_days(*patch.tasks_auto_archive_days);
  }
  if (patch.stuck_days_threshold) next.stuck_days_threshold = clamp_stuck_days_threshold(*patch.stuck_days_threshold);
  if (patch.triage_on_first_open_daily) next.triage_on_first_open_daily = *patch.triage_on_first_open_daily;
  if (patch.daily_start_prompt_enabled) next.daily_start_prompt_enabled = *patch.daily_start_prompt_enabled;

  // The values are owned strings because several are built from temporaries that a view would
  // outlive; the keys are views of constants. Applying the number rules again changes nothing
  // already within them.
  const std::vector<std::pair<std::string_view, std::string>> writes = {
      {kRemindersEnabled, std::string(db::bool_setting_text(next.reminders_enabled))},
      {kEodReminderEnabled, std::string(db::bool_setting_text(next.eod_reminder_enabled))},
      {kEodTime, next.eod_time},
      {kIncludeBlocked, std::string(db::bool_setting_text(next.include_blocked_in_reminders))},
      {kAutoArchiveDays, std::to_string(normalize_auto_archive_days(next.tasks_auto_archive_days))},
      {kStuckDaysThreshold, std::to_string(clamp_stuck_days_threshold(next.stuck_days_threshold))},
      {kTriageOnFirstOpen, std::string(db::bool_setting_text(next.triage_on_first_open_daily))},
      {kDailyStartPrompt, std::string(db::bool_setting_text(next.daily_start_prompt_enabled))},
  };
  // Writes go in list order and stop at the first failure, which is returned in place of the
  // record.
  for (const auto& [key, value] : writes) TRY_VOID(db::settings_set(conn, key, value));
  return next;
}

}  // namespace tovemar::reminders
