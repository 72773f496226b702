// A bootstrap page of 50,000 booking records, read from its text, turned
// into change objects by the adapters and stored by the appliers in one
// transaction, against prepared upserts of the same rows with the values
// already converted, in the same run. Before timing, both sides write a
// file each and the six tables must come out equal row for row, so the gap
// is the reader's, the adapters' and the appliers' own work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_guard.h"
#include "db/connection.h"
#include "db_setup/schema.h"
#include "features/booking/booking_bootstrap_records.h"
#include "sync_apply/bootstrap_apply.h"
#include "sync_apply/bootstrap_page.h"

namespace {

using namespace tovemar;
using nlohmann::json;
// Both sides write under this workspace id: it goes into each JSON record and is bound by the raw
// statements, so the two dumps can only match while they share it.
constexpr const char* kWs = "ws-bench";
// The counts depend on each other. Booking i names slot i, so kSlots may not fall below kBookings,
// and answer i names booking i, so kAnswers may not exceed it. Links and questions are fewer than
// the rows that point at them and are reached by remainder.
constexpr int kQuestions = 2'000, kLinks = 8'000, kSlots = 15'000, kBookings = 15'000, kAnswers = 9'999;
// The leading 1 is the settings row: 1 + 2,000 + 8,000 + 15,000 + 15,000 + 9,999 = 50,000. The
// benchmarks report the literal 50'000 as items processed, so a changed count has to be balanced
// here.
static_assert(1 + kQuestions + kLinks + kSlots + kBookings + kAnswers == 50'000);

// Gives "q-7" for ("q", 7). Page and raw side both build keys and references with it, which keeps
// them identical without a shared table of ids.
std::string id(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); }

// Builds the whole page as one JSON tree and returns it as text. Each value here has a twin in
// apply_raw, either a bound value or a literal in the SQL, so a change in one place needs the same
// change in the other or the fixture throws.
std::string page_text() {
  // json::array keeps the outer braces a list holding one object, since a bare brace list can be
  // taken for an object when its elements look like key and value pairs.
  json settings = json::array({{{"workspaceId", kWs}, {"displayName", "Bookings"},
                                {"cancellationPolicy", {{"mode", "FLEXIBLE"}}}, {"createdAt", 1}, {"updatedAt", 2},
                                {"serverVersion", 1}}});
  json questions = json::array(), links = json::array(), slots = json::array(), bookings = json::array(),
       answers = json::array();
  // Question 3, for example, is not required and carries createdAt 1003 and updatedAt 2003. No
  // description is given, which the raw side matches with NULL.
  for (int i = 0; i < kQuestions; ++i) {
    questions.push_back({{"id", id("q", i)}, {"workspaceId", kWs}, {"label", "Question " + std::to_string(i)},
                         {"type", "SHORT_TEXT"}, {"required", i % 2 == 0}, {"active", true}, {"orderIndex", i},
                         {"createdByUserId", "u"}, {"createdAt", 1000 + i}, {"updatedAt", 2000 + i},
                         {"serverVersion", 1}});
  }
  for (int i = 0; i < kLinks; ++i) {
    links.push_back({{"id", id("l", i)}, {"workspaceId", kWs}, {"publicId", id("p", i)},
                     {"title", "Link " + std::to_string(i)}, {"description", "About link " + std::to_string(i)},
                     {"durationMinutes", 30}, {"status", "PUBLISHED"}, {"timezone", "Europe/Stockholm"},
                     {"createdByUserId", "u"}, {"createdAt", 1000 + i}, {"updatedAt", 2000 + i},
                     {"publishedAt", 3000 + i}, {"serverVersion", 2}});
  }
  // Slots wrap around the links: slot 8,000 belongs to link 0 again, so links 0 to 6,999 get two
  // slots and the rest one. The slots are weekly and carry no startsAt or endsAt, which are NULL
  // on the raw side.
  for (int i = 0; i < kSlots; ++i) {
    slots.push_back({{"id", id("s", i)}, {"workspaceId", kWs}, {"bookingLinkId", id("l", i % kLinks)},
                     {"createdByUserId", "u"}, {"status", "ACTIVE"}, {"recurrenceKind", "WEEKLY"}, {"timezone", "UTC"},
                     {"weekday", i % 7}, {"localStartTime", "09:00"}, {"localEndTime", "17:00"},
                     {"recurrenceStartsOn", "2026-01-01"}, {"createdAt", 1000 + i}, {"updatedAt", 1000 + i},
                     {"serverVersion", 3}});
  }
  // The end lies 1,800,000 milliseconds after the start, the same 30 minutes as the duration
  // snapshot. The nested customer object corresponds to four flat customer columns in the raw
  // insert.
  for (int i = 0; i < kBookings; ++i) {
    bookings.push_back({{"id", id("b", i)}, {"workspaceId", kWs}, {"bookingLinkId", id("l", i % kLinks)},
                        {"availabilitySlotId", id("s", i)}, {"publicId", id("bp", i)}, {"status", "CONFIRMED"},
                        {"startsAt", 1'700'000'000'000LL + i}, {"endsAt", 1'700'001'800'000LL + i}, {"timezone", "UTC"},
                        {"customer", {{"name", "Customer " + std::to_string(i)}, {"email", "c@example.com"},
                                      {"phone", "+46 70"}, {"company", "Co"}}},
                        {"customerEmailNormalized", "c@example.com"}, {"bookingLinkTitleSnapshot", "Link"},
                        {"bookingLinkDurationMinutesSnapshot", 30}, {"linkCreatedByUserId", "u"},
                        {"createdAt", 1000 + i}, {"updatedAt", 1000 + i}, {"serverVersion", 4}});
  }
  // Answer 2,000 refers to question 0 again, but to its own booking 2,000. The order snapshot
  // cycles through 0 to 9.
  for (int i = 0; i < kAnswers; ++i) {
    answers.push_back({{"id", id("a", i)}, {"workspaceId", kWs}, {"bookingId", id("b", i)},
                       {"questionId", id("q", i % kQuestions)}, {"questionLabelSnapshot", "Question"},
                       {"questionTypeSnapshot", "SHORT_TEXT"}, {"requiredSnapshot", true},
                       {"answerText", "Answer " + std::to_string(i)}, {"orderIndexSnapshot", i % 10},
                       {"createdAt", 1000 + i}, {"serverVersion", 5}});
  }
  return json{{"workspaceId", kWs},
              {"cursor", 1},
              {"snapshot",
               {{"bookingSettings", settings}, {"bookingQuestions", questions}, {"bookingLinks", links},
                {"bookingAvailabilitySlots", slots}, {"confirmedBookings", bookings}, {"bookingAnswers", answers}}}}
      .dump();
}

// Accepts the two codes that mean finished, so a statement that returns a row counts as a failure
// as well. The text is the connection's latest error, so call this directly on the result, before
// anything else uses db.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The page through the reader, the adapters and the appliers.
void apply_page(const std::filesystem::path& path, const std::string& text) {
  // Parsing sits inside this function, so the timed applier run pays for it. The page must stay
  // alive until the appliers are done, as they are handed its snapshot.
  auto page = sync_apply::read_bootstrap_page(text);
  if (!page) throw std::runtime_error(page.error());
  auto conn = db::open_database_connection(path);
  if (!conn) throw std::runtime_error(conn.error());
  // IMMEDIATE takes the write lock at the start instead of at the first write, and the raw side
  // begins the same way, so locking costs both alike.
  if (!conn->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin failed");
  sync_apply::SyncBootstrapImportedCounts counts;
  // A failure throws before COMMIT is reached, so a page applied halfway is not committed.
  if (auto done = sync_apply::apply_bootstrap_booking_rows(*conn, kWs, 0, page->snapshot, counts); !done) {
    throw std::runtime_error(done.error());
  }
  if (!conn->exec("COMMIT")) throw std::runtime_error("commit failed");
}

// The same rows as prepared upserts with the values already converted.
void apply_raw(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // The flags leave out CREATE, so the file must exist already, with its schema; the callers pass
  // a path from fresh(). NOMUTEX drops the connection's own lock, which fits a handle used by this
  // one thread.
  check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  // Prepares the statement once and runs it for rows 0 to rows - 1. Bindings survive a reset, so
  // each bind callback has to set all its parameters, or a row would keep the value of the one
  // before.
  auto upsert_all = [&](const char* sql, int rows, auto bind) {
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr));
    for (int i = 0; i < rows; ++i) {
      // SQLite refuses to bind to a statement that has been stepped and not reset. On the first
      // row the reset has nothing to do.
      sqlite3_reset(stmt);
      bind(stmt, i);
      check(db, sqlite3_step(stmt));
    }
    sqlite3_finalize(stmt);
  };
  // TRANSIENT makes SQLite copy the bytes. The callers pass temporaries such as id("q", i), which
  // are gone by the time the statement is stepped.
  auto text = [](sqlite3_stmt* s, int at, const std::string& v) {
    sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  // Ids do not repeat within a table, so the generated rows do not conflict with one another and
  // take the insert branch. The tables follow in an order that writes a row before those that name
  // it: links, then slots, then bookings, then answers.
  upsert_all("INSERT INTO workspace_booking_settings(workspace_id, display_name, cancellation_mode, created_at, "
             "updated_at, server_version) VALUES (?1, 'Bookings', 'FLEXIBLE', 1, 2, 1) ON CONFLICT(workspace_id) DO "
             "UPDATE SET display_name = excluded.display_name",
             1, [&](sqlite3_stmt* s, int) { text(s, 1, kWs); });
  upsert_all("INSERT INTO workspace_booking_questions(id, workspace_id, label, description, question_type, required, "
             "active, order_index, created_by_user_id, updated_by_user_id, deleted_at, created_at, updated_at, "
             "server_version) VALUES (?1, ?2, ?3, NULL, 'SHORT_TEXT', ?4, 1, ?5, 'u', NULL, NULL, ?6, ?7, 1) "
             "ON CONFLICT(id) DO UPDATE SET label = excluded.label",
             kQuestions, [&](sqlite3_stmt* s, int i) {
               text(s, 1, id("q", i));
               text(s, 2, kWs);
               text(s, 3, "Question " + std::to_string(i));
               sqlite3_bind_int64(s, 4, i % 2 == 0 ? 1 : 0);
               sqlite3_bind_int64(s, 5, i);
               sqlite3_bind_int64(s, 6, 1000 + i);
               sqlite3_bind_int64(s, 7, 2000 + i);
             });
  // The publication time is ?6 because its column comes before created_at and updated_at, so the
  // bind order differs from the order of the JSON keys.
  upsert_all("INSERT INTO workspace_booking_links(id, workspace_id, public_id, title, description, duration_minutes, "
             "status, timezone, created_by_user_id, published_at, disabled_at, deleted_at, created_at, updated_at, "
             "server_version) VALUES (?1, ?2, ?3, ?4, ?5, 30, 'PUBLISHED', 'Europe/Stockholm', 'u', ?6, NULL, NULL, "
             "?7, ?8, 2) ON CONFLICT(id) DO UPDATE SET title = excluded.title",
             kLinks, [&](sqlite3_stmt* s, int i) {
               text(s, 1, id("l", i));
               text(s, 2, kWs);
               text(s, 3, id("p", i));
               text(s, 4, "Link " + std::to_string(i));
               text(s, 5, "About link " + std::to_string(i));
               sqlite3_bind_int64(s, 6, 3000 + i);
               sqlite3_bind_int64(s, 7, 1000 + i);
               sqlite3_bind_int64(s, 8, 2000 + i);
             });
  // ?5 fills both created_at and updated_at, which the page also gives as the same 1000 + i. The
  // final 1 is show_in_shared_calendar, a value the page does not mention, so the row comparison
  // also covers what the appliers store for it.
  upsert_all("INSERT INTO workspace_booking_availability_slots(id, workspace_id, booking_link_id, created_by_user_id, "
             "status, recurrence_kind, timezone, starts_at, ends_at, weekday, local_start_time, local_end_time, "
             "recurrence_starts_on, recurrence_ends_on, deleted_at, created_at, updated_at, server_version, "
             "show_in_shared_calendar) VALUES (?1, ?2, ?3, 'u', 'ACTIVE', 'WEEKLY', 'UTC', NULL, NULL, ?4, '09:00', "
             "'17:00', '2026-01-01', NULL, NULL, ?5, ?5, 3, 1) ON CONFLICT(id) DO UPDATE SET status = excluded.status",
             kSlots, [&](sqlite3_stmt* s, int i) {
               text(s, 1, id("s", i));
               text(s, 2, kWs);
               text(s, 3, id("l", i % kLinks));
               sqlite3_bind_int64(s, 4, i % 7);
               sqlite3_bind_int64(s, 5, 1000 + i);
             });
  // ?9 serves both timestamps. slot_created_by_user_id is NULL because the page's bookings have no
  // such field.
  upsert_all("INSERT INTO workspace_confirmed_bookings(id, workspace_id, booking_link_id, availability_slot_id, "
             "public_id, status, starts_at, ends_at, timezone, customer_name, customer_email, customer_phone, "
             "customer_company, customer_email_normalized, booking_link_title_snapshot, "
             "booking_link_duration_minutes_snapshot, slot_created_by_user_id, link_created_by_user_id, cancelled_at, "
             "deleted_at, created_at, updated_at, server_version) VALUES (?1, ?2, ?3, ?4, ?5, 'CONFIRMED', ?6, ?7, "
             "'UTC', ?8, 'c@example.com', '+46 70', 'Co', 'c@example.com', 'Link', 30, NULL, 'u', NULL, NULL, ?9, "
             "?9, 4) ON CONFLICT(id) DO UPDATE SET status = excluded.status",
             kBookings, [&](sqlite3_stmt* s, int i) {
               text(s, 1, id("b", i));
               text(s, 2, kWs);
               text(s, 3, id("l", i % kLinks));
               text(s, 4, id("s", i));
               text(s, 5, id("bp", i));
               sqlite3_bind_int64(s, 6, 1'700'000'000'000LL + i);
               sqlite3_bind_int64(s, 7, 1'700'001'800'000LL + i);
               text(s, 8, "Customer " + std::to_string(i));
               sqlite3_bind_int64(s, 9, 1000 + i);
             });
  upsert_all("INSERT INTO workspace_booking_answers(id, workspace_id, booking_id, question_id, "
             "question_label_snapshot, question_type_snapshot, required_snapshot, answer_text, order_index_snapshot, "
             "created_at, server_version) VALUES (?1, ?2, ?3, ?4, 'Question', 'SHORT_TEXT', 1, ?5, ?6, ?7, 5) "
             "ON CONFLICT(id) DO UPDATE SET answer_text = excluded.answer_text",
             kAnswers, [&](sqlite3_stmt* s, int i) {
               text(s, 1, id("a", i));
               text(s, 2, kWs);
               text(s, 3, id("b", i));
               text(s, 4, id("q", i % kQuestions));
               text(s, 5, "Answer " + std::to_string(i));
               sqlite3_bind_int64(s, 6, i % 10);
               sqlite3_bind_int64(s, 7, 1000 + i);
             });
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  // sqlite3_close refuses while statements are open; upsert_all has finalized each of its own by
  // now.
  sqlite3_close(db);
}

// Every row of the six tables, each column quoted, in a stable order.
std::string table_dump(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  std::string out;
  // The names are joined into the SQL text because a table name cannot be a bound parameter. The
  // list must cover each table that apply_raw fills, or a difference there would go unnoticed.
  for (const char* table : {"workspace_booking_settings", "workspace_booking_questions", "workspace_booking_links",
                            "workspace_booking_availability_slots", "workspace_confirmed_bookings",
                            "workspace_booking_answers"}) {
    sqlite3_stmt* stmt = nullptr;
    // Text ids sort as text, so q-10 comes before q-2. That does no harm, as both files are sorted
    // by the same rule.
    check(db, sqlite3_prepare_v2(db, (std::string("SELECT * FROM ") + table + " ORDER BY 1").c_str(), -1, &stmt,
                                 nullptr));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // The type is read first because sqlite3_column_text may convert the value, after which
        // the type is no longer defined. With the type code in front, integer 5 becomes "1:5|" and
        // text 5 becomes "3:5|", and NULL ("5:|") stays apart from empty text ("3:|").
        out += std::to_string(sqlite3_column_type(stmt, c)) + ":";
        if (const auto* t = sqlite3_column_text(stmt, c)) out += reinterpret_cast<const char*>(t);
        out += "|";
      }
      out += "\n";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Holds what the benchmarks share: the page text and a database file with the schema and no
// generated rows. The constructor also runs both sides once and compares them, so no timing starts
// from sides that disagree.
struct Fixture {
  Fixture() : text(page_text()) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir may
    // only be taken from it afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-booking-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    prepared = dir / "prepared.sqlite3";
    // The schema is built once here; later runs copy the file, which keeps the migration out of
    // each run.
    if (!db_setup::migrate_schema(prepared, false)) throw std::runtime_error("schema step failed");
    apply_page(fresh("through-appliers.sqlite3"), text);
    apply_raw(fresh("raw.sqlite3"));
    if (table_dump(dir / "through-appliers.sqlite3") != table_dump(dir / "raw.sqlite3")) {
      throw std::runtime_error("the two sides wrote different rows");
    }
  }
  ~Fixture() {
    // With an error_code remove_all reports a failed removal instead of throwing, which matters in
    // a destructor, where an escaping exception ends the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Gives each run a database without rows from the run before. The old file is removed first
  // because copy_file throws when the target exists; removing a missing file is no error.
  std::filesystem::path fresh(const std::string& name = "run.sqlite3") const {
    const auto path = dir / name;
    std::filesystem::remove(path);
    std::filesystem::copy_file(prepared, path);
    return path;
  }
  std::string text;
  std::filesystem::path dir;
  std::filesystem::path prepared;
};

// Built on the first call, which happens inside a benchmark, so an exception from the constructor
// reaches reporting_failure. A static whose constructor threw counts as not yet built, and the
// next benchmark tries again.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BookingBootstrapThroughAppliers50k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Copying the file is not part of the measured work, so the clock stands still for it. Opening
    // the database, the transaction and closing are timed on both sides.
    state.PauseTiming();
    const auto path = f.fresh();
    state.ResumeTiming();
    apply_page(path, f.text);
  }
  state.SetItemsProcessed(state.iterations() * 50'000);
}

void BM_BookingRawUpserts50k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = f.fresh();
    state.ResumeTiming();
    apply_raw(path);
  }
  state.SetItemsProcessed(state.iterations() * 50'000);
}

}  // namespace

// Three fixed passes, so 150,000 records are counted in total for each side.
TOVEMAR_BENCHMARK(BM_BookingBootstrapThroughAppliers50k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_BookingRawUpserts50k)->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

// Where the applier side's time goes: the page read alone, and the adapters
// alone (each record written as text and read back as the change object).
void BM_BookingPageRead50k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The page is declared inside the loop, so freeing the parsed records is timed along with
    // reading them.
    auto page = sync_apply::read_bootstrap_page(f.text);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->snapshot.booking_answers.size());
  }
}

void BM_BookingAdapters50k(benchmark::State& state) {
  auto& f = fixture();
  // Parsed once before the loop, so the timing below holds the adapters alone. s refers into this
  // page, which therefore has to outlive the loop.
  const auto page = sync_apply::read_bootstrap_page(f.text);
  if (!page) {
    state.SkipWithError(page.error().c_str());
    return;
  }
  const auto& s = page->snapshot;
  for (auto _ : state) {
    // Summing the size of each result uses what the adapters return, so the calls cannot be
    // optimized away. The settings row is not among them, which leaves 49,999 records a pass.
    std::size_t n = 0;
    for (const auto& r : s.booking_questions) n += booking::booking_question_dto_to_object(r)->get().size();
    for (const auto& r : s.booking_links) n += booking::booking_link_dto_to_object(r)->get().size();
    for (const auto& r : s.booking_availability_slots) n += booking::booking_slot_dto_to_object(r)->get().size();
    for (const auto& r : s.confirmed_bookings) n += booking::confirmed_booking_dto_to_object(r)->get().size();
    for (const auto& r : s.booking_answers) n += booking::booking_answer_dto_to_object(r)->get().size();
    benchmark::DoNotOptimize(n);
  }
}

}  // namespace

TOVEMAR_BENCHMARK(BM_BookingPageRead50k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_BookingAdapters50k)->Unit(benchmark::kMillisecond)->Iterations(3);
