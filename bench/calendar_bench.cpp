// The calendar mirror: storing a 1,000-event week (the window cleared, every
// event mapped and upserted, the sync state and the account stamped, in one
// transaction) beside raw inserts of the same rows in one transaction, and
// the week query beside its raw SELECT, in the same run. Each benchmark
// makes its own database file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_guard.h"
#include "features/communications/calendar_store.h"
#include "features/communications/provider_accounts.h"
#include "db/connection.h"
#include "db_setup/schema.h"

namespace {

// Serves both as the number of events made and as the count that storing and reading must return,
// so a partly stored week ends a benchmark with an error.
constexpr int kEvents = 1000;

// Gives each event its own minute of 14 May: n = 75 becomes 01:15 and n = 999 becomes 16:39.
// Starts would repeat from n = 1,440 on, when the hour wraps.
std::string event_start(int n) { return fmt::format("2024-05-14T{:02}:{:02}:00Z", (n / 60) % 24, n % 60); }

// Prepares a migrated file with one Google account and the events as JSON, but stores no events.
// Benchmarks that read call store_week first.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, true)) throw std::runtime_error("schema step failed");
    auto conn = tovemar::db::open_database_connection(path);
    if (!conn) throw std::runtime_error(conn.error());
    // The id 'a' is repeated in the raw statements below, both as the account column and as the
    // prefix of the row ids.
    const auto done = conn->exec(R"(
      INSERT INTO connected_provider_accounts (id, provider_kind, provider_account_id, created_at, updated_at)
      VALUES ('a', 'google', 'g-a', 1, 1))");
    if (!done) throw std::runtime_error(done.error().message);
    // The account record is read back through the listing, so it has the form that the store and
    // query functions take. The insert must come first, because front() needs at least one row.
    account = tovemar::communications::list_connected_provider_accounts(*conn, "google").value().front();
    events = nlohmann::json::array();
    for (int n = 0; n < kEvents; ++n) {
      // Start and end are the same instant, which is why the raw insert binds one value for both.
      // The etag contains quote characters of its own, so it appears escaped in the raw side's
      // context text.
      events.push_back({{"id", "e" + std::to_string(n)},
                        {"summary", "Event " + std::to_string(n)},
                        {"etag", "\"1\""},
                        {"attendees", nlohmann::json::array({{{"email", "a@x"}, {"displayName", "A"}}})},
                        {"start", {{"dateTime", event_start(n)}}},
                        {"end", {{"dateTime", event_start(n)}}}});
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path path;
  tovemar::communications::ConnectedProviderAccountRecord account;
  nlohmann::json events;
};

// The stored week every reading benchmark reads: its own, so it runs alone
// or in any order.
bool store_week(const Fixture& f) {
  auto conn = tovemar::db::open_database_connection(f.path);
  if (!conn) return false;
  const auto stored = tovemar::communications::store_calendar_week_events(*conn, f.account, "2024-05-13", f.events);
  return stored && *stored == kEvents;
}

void BM_StoreCalendarWeek(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. Each
  // call then starts from a new file, and this set-up stays outside the timed loop.
  const Fixture f;
  auto conn = tovemar::db::open_database_connection(f.path);
  if (!conn) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    // Each pass stores the same week again. The window is cleared first, so the table stays at
    // 1,000 events instead of growing.
    const auto stored =
        tovemar::communications::store_calendar_week_events(*conn, f.account, "2024-05-13", f.events);
    if (!stored || *stored != kEvents) {
      state.SkipWithError("store failed");
      break;
    }
  }
}
TOVEMAR_BENCHMARK(BM_StoreCalendarWeek)->Unit(benchmark::kMillisecond);

// The same rows with their mapped values already at hand: the window
// cleared and the rows inserted, in one transaction.
void BM_RawInsertCalendarWeek(benchmark::State& state) {
  const Fixture f;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  // Waits up to 5,000 milliseconds for a lock before a statement gives up as busy.
  sqlite3_busy_timeout(db, 5000);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Deletes whatever overlaps the window: ending after 12 May and starting before 21 May, one
    // day wider on each side than the week from 13 May. The events of 14 May all fall inside, so
    // the previous pass's rows are gone before the same ids are inserted again. julianday compares
    // points in time, not text.
    sqlite3_exec(db,
                 "DELETE FROM provider_calendar_events WHERE provider_account_id = 'a' AND julianday(ends_at) > "
                 "julianday('2024-05-12T00:00:00Z') AND julianday(starts_at) < julianday('2024-05-21T00:00:00Z')",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO provider_calendar_events (id, provider_account_id, provider_kind, "
                       "provider_event_id, title, starts_at, ends_at, timezone, attendee_count, attendees_summary, "
                       "week_start, edit_context_json, created_at, updated_at) VALUES (?1, 'a', 'google', ?2, ?3, "
                       "?4, ?4, 'UTC', 1, 'A', '2024-05-13', ?5, 1, 1)",
                       -1, &insert, nullptr);
    for (int n = 0; n < kEvents; ++n) {
      const std::string id = "e" + std::to_string(n);
      const std::string start = event_start(n);
      // For event 0 this is "a:e0:2024-05-14T00:00:00Z", the account, event and start joined into
      // one key.
      const std::string row = "a:" + id + ":" + start;
      const std::string title = "Event " + std::to_string(n);
      const std::string context =
          R"({"attendees":[{"email":"a@x","displayName":"A"}],"reminderMinutes":null,"description":null,)"
          R"("etag":"\"1\"","recurringEventId":null,"recurrence":null,"timeZoneSource":"absent"})";
      // The strings live only for this turn of the loop, and TRANSIENT gives SQLite its own copy
      // of each.
      sqlite3_bind_text(insert, 1, row.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, start.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, context.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // Without the reset the next turn's binds would be refused.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}
TOVEMAR_BENCHMARK(BM_RawInsertCalendarWeek)->Unit(benchmark::kMillisecond);

void BM_QueryCalendarWeek(benchmark::State& state) {
  const Fixture f;
  auto conn = tovemar::db::open_database_connection(f.path);
  // The week is stored before the loop, so the timing holds only the query.
  if (!conn || !store_week(f)) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    const auto items = tovemar::communications::query_calendar_week(*conn, f.account, "2024-05-13");
    if (!items || items->size() != kEvents) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(items);
  }
}
TOVEMAR_BENCHMARK(BM_QueryCalendarWeek)->Unit(benchmark::kMillisecond);

void BM_RawSelectCalendarWeek(benchmark::State& state) {
  const Fixture f;
  if (!store_week(f)) {
    state.SkipWithError("set-up failed");
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    // Prepared anew in each pass, so compiling the SQL is part of the raw figure. The bounds bound
    // below are the same window that the raw insert clears.
    sqlite3_prepare_v2(db,
                       "SELECT id, provider_account_id, provider_kind, provider_event_id, title, starts_at, ends_at, "
                       "timezone, location_summary, attendee_count, reminder_minutes, busy_state, is_all_day, "
                       "notes_preview FROM provider_calendar_events WHERE provider_account_id = ?1 AND "
                       "julianday(ends_at) > julianday(?2) AND julianday(starts_at) < julianday(?3) "
                       "ORDER BY starts_at ASC, updated_at DESC",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "a", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "2024-05-12T00:00:00Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, "2024-05-21T00:00:00Z", -1, SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // 14 is the number of columns in the SELECT and has to change with it. Reading each one as
      // text makes SQLite produce the value, including converting numbers.
      for (int c = 0; c < 14; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++rows;
    }
    // Finalized before the row count is checked, so leaving the loop on an error does not keep a
    // statement open when the connection closes.
    sqlite3_finalize(stmt);
    if (rows != kEvents) {
      state.SkipWithError("raw query failed");
      break;
    }
  }
  sqlite3_close(db);
}
TOVEMAR_BENCHMARK(BM_RawSelectCalendarWeek)->Unit(benchmark::kMillisecond);

}  // namespace
