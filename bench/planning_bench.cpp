// Planning at scale, each command beside a raw run of the same work.
//
// "Raw" is the floor a hand-written reader could reach: one sqlite3 handle
// kept open, the same SQL prepared and stepped, and the answer's JSON written
// straight from the column values into one string (quotes, backslashes and
// control bytes escaped a run at a time, integers by to_chars, instants from
// their stored milliseconds by hand), with the matrix's columns, warnings and
// summary worked out in one pass. Raw output is checked to be byte-identical
// to the command's answer before anything is timed. The command side is what
// the command's entry does: open the active database, load the records,
// build the answer and write its JSON text. Neither side writes the answer
// line to standard output. Both run with the host's allocator settings
// (freed memory kept for reuse); without them, on machines where touching
// fresh pages is dear, the records' memory costs more than the rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_guard.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "features/planning/planning_matrix.h"
#include "features/planning/planning_statements.h"
#include "features/planning/planning_store.h"
#include "features/planning/rows_cells.h"
#include "json/json.h"
#include "util/memory.h"
#include "util/time.h"

namespace {

using tovemar::db::DatabaseState;
namespace planning = tovemar::planning;

// ---------------------------------------------------------------------------
// Raw SQLite and JSON helpers

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  // sqlite3_errmsg gives the text of the handle's latest failure, so check has to follow the call
  // it judges, before another call on the same handle replaces that text.
  if (rc != want) throw std::runtime_error(sqlite3_errmsg(db));
}

// One connection, closed when the struct goes out of scope. SQLITE_OPEN_NOMUTEX leaves out
// SQLite's own locking on the handle, so a RawDb must not be used by two threads at once.
struct RawDb {
  explicit RawDb(const std::filesystem::path& path) {
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
    // The command side opens connections of its own on the same file. A lock held by one of them
    // makes this handle wait up to two seconds instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 2000);
  }
  ~RawDb() { sqlite3_close_v2(db); }
  void exec(const char* sql) const { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }
  sqlite3* db = nullptr;
};

// A prepared statement, finalized with the struct. text and i64 return the statement so that binds
// can be chained, and parameter indexes start at 1 while column indexes start at 0.
struct Stmt {
  Stmt(sqlite3* db, std::string_view sql) {
    // The length is passed along, so the SQL view needs no terminating zero.
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr), db);
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. fill_plan binds temporaries
    // such as the string from uuid_like, which are gone by the time run steps the statement.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& i64(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  // False means that no row is there to read, which covers the normal end and an error alike.
  // raw_delete therefore checks sqlite3_changes after its step.
  bool step() const { return sqlite3_step(s) == SQLITE_ROW; }
  // The reset makes the statement ready for the next set of values. Bindings outlive a reset, so a
  // parameter that is not bound again keeps the value of the run before.
  void run() {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  std::string_view col(int i) const {
    // The braces evaluate left to right: the text is fetched first, then the byte count that
    // belongs to it. The view points into SQLite's memory and ends with the next step, reset or
    // finalize, so a value needed later must be copied. SQL NULL comes out as an empty view; use
    // null to tell the two apart.
    return {reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
            static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
  }
  bool null(int i) const { return sqlite3_column_type(s, i) == SQLITE_NULL; }
  std::int64_t num(int i) const { return sqlite3_column_int64(s, i); }
  sqlite3_stmt* s = nullptr;
};

// Copies stretches of plain bytes whole and breaks them just at a byte that needs escaping; run is
// the start of the stretch not yet copied. For a"b the quote at index 1 flushes a, writes the
// escaped quote and sets run to 2, and the append after the loop adds b.
void put_str(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // fall below 0x20 and be escaped one by one instead of passing through unchanged.
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(v.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += "\\u00"; out.push_back(kHex[c >> 4]); out.push_back(kHex[c & 15]);
    }
  }
  out.append(v.data() + run, v.size() - run);
  out.push_back('"');
}

void put_int(std::string& out, std::int64_t v) {
  // The longest 64-bit value, the most negative one, takes 20 characters, so to_chars cannot run
  // out of room. It writes no terminating zero; the length comes from the returned pointer.
  char b[24];
  out.append(b, static_cast<std::size_t>(std::to_chars(b, b + sizeof b, v).ptr - b));
}

// Milliseconds as "YYYY-MM-DDTHH:MM:SS.mmmZ" (the fixture's years have four digits).
void put_instant(std::string& out, std::int64_t ms) {
  std::int64_t days = ms / 86'400'000;
  std::int64_t in_day = ms % 86'400'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative rest. For ms = -1,
  // days is 0 and in_day is -1; the correction gives day -1 and 86,399,999, the last millisecond
  // of 1969-12-31.
  if (in_day < 0) {
    in_day += 86'400'000;
    --days;
  }
  // Days to civil date.
  const std::int64_t z = days + 719468;
  // Works in blocks of 400 years, which all have 146,097 days, with years that begin in March so
  // that a leap day falls at the year's end. For 2025-01-01, days is 20089 and z is 739557, giving
  // era 5, doe 9072, yoe 24, doy 306 and mp 10.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year. Continuing the example, mp 10 gives month 1, d is 306 - 306 + 1 = 1, and y
  // is 24 + 2000 + 1 = 2025.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  char b[] = "\"0000-00-00T00:00:00.000Z\"";
  // Fills n digits backwards from index end, leaving the template's zeros and separators in place.
  // Index 0 is the opening quote, so the year ends at 4 and the month at 7: put(7, 1, 2) writes 1
  // at index 7 and 0 at index 6.
  const auto put = [&](int end, std::int64_t v, int n) {
    for (int k = 0; k < n; ++k, v /= 10) b[end - k] = static_cast<char>('0' + v % 10);
  };
  put(4, y, 4);
  put(7, m, 2);
  put(10, d, 2);
  put(13, in_day / 3'600'000, 2);
  put(16, in_day / 60'000 % 60, 2);
  put(19, in_day / 1000 % 60, 2);
  put(23, in_day % 1000, 3);
  out.append(b, sizeof b - 1);
}

// Keeps SQL NULL apart from an empty string, which would be written as two quotes.
void put_opt_str(std::string& out, const Stmt& st, int i) {
  if (st.null(i)) {
    out += "null";
  } else {
    put_str(out, st.col(i));
  }
}

// The same SQL as the loaders.
constexpr std::string_view kDepartmentsSql = R"(
SELECT id, workspace_id, name, created_by_user_id, created_at, updated_at
FROM planning_departments
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY name COLLATE NOCASE ASC, created_at ASC)";

// The select lists here are read by position. Adding or moving a column shifts the col and num
// indexes in raw_matrix, and a changed ORDER BY reorders the output so that it no longer matches
// the command's bytes.
constexpr std::string_view kResourcesSql = R"(
SELECT id, workspace_id, resource_type, name, department_id, capacity_pct, created_by_user_id,
       created_at, updated_at
FROM planning_resources
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY name COLLATE NOCASE ASC, created_at ASC)";

constexpr std::string_view kRowsSql = R"(
SELECT id, workspace_id, kind, department_id, resource_id, display_order, created_at, updated_at
FROM planning_rows
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY display_order ASC, created_at ASC)";

// Both bounds are inclusive and apply to the start date alone, so a bucket that starts in the
// range and ends after it is still returned. Dates written as YYYY-MM-DD compare as text in
// calendar order.
constexpr std::string_view kCellsInRangeSql = R"(
SELECT id, workspace_id, planning_row_id, bucket_type, bucket_start_date, bucket_end_date,
       estimation_pct, actual_allocation_pct, created_at, updated_at
FROM planning_cells
WHERE user_id = ?1 AND workspace_id = ?2 AND bucket_type = ?3
  AND bucket_start_date >= ?4 AND bucket_start_date <= ?5
ORDER BY bucket_start_date ASC, created_at ASC)";

constexpr std::string_view kMilestonesSql = R"(
SELECT id, workspace_id, name, milestone_date, color_token, display_order, created_by_user_id,
       created_at, updated_at
FROM planning_milestones
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY milestone_date ASC, display_order ASC, created_at ASC)";

// The row delete as the command runs it before the row index was used.
constexpr std::string_view kDeleteRowCellsWorkspaceIndexSql = R"(
DELETE FROM planning_cells WHERE user_id = ?1 AND workspace_id = ?2 AND planning_row_id = ?3)";
constexpr std::string_view kDeleteRowSql = R"(
DELETE FROM planning_rows WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3)";

// Appends to out without clearing it, which lets raw_matrix embed the same array in its larger
// answer. The keys follow the order of the command's JSON, not of the columns: the creator, column
// 6, is written last.
void raw_milestones(sqlite3* db, std::string& out) {
  Stmt st(db, kMilestonesSql);
  st.text(1, "local").text(2, "default");
  out.push_back('[');
  bool first = true;
  while (st.step()) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"id\":";
    put_str(out, st.col(0));
    out += ",\"workspaceId\":";
    put_str(out, st.col(1));
    out += ",\"name\":";
    put_str(out, st.col(2));
    out += ",\"milestoneDate\":";
    put_str(out, st.col(3));
    out += ",\"colorToken\":";
    put_str(out, st.col(4));
    out += ",\"displayOrder\":";
    put_int(out, st.num(5));
    out += ",\"createdAt\":";
    put_instant(out, st.num(7));
    out += ",\"updatedAt\":";
    put_instant(out, st.num(8));
    out += ",\"createdByUserId\":";
    put_str(out, st.col(6));
    out.push_back('}');
  }
  out.push_back(']');
}

// Maps a stored name to one of the accepted ones and falls back to the first in the list, so that
// order matters: an unlisted resource type becomes person, a row kind resource, a bucket type
// month. The result refers to the literal passed in, not to SQLite's memory, so a Row can keep it
// after the statement moves on.
std::string_view known(std::string_view stored, std::initializer_list<std::string_view> names) {
  for (const auto n : names) {
    if (n == stored) return n;
  }
  return *names.begin();
}

// The whole matrix answer of week buckets between two dates.
void raw_matrix(sqlite3* db, std::string_view first, std::string_view last, std::string& out) {
  // The sections are written in answer order, and each leaves behind what a later one needs:
  // resources give the capacities for rows, rows and columns decide which cells can warn, and the
  // warnings and summary come last from what was gathered. Nothing is read from the database
  // twice.
  out += "{\"departments\":[";
  std::size_t departments = 0;
  {
    Stmt st(db, kDepartmentsSql);
    st.text(1, "local").text(2, "default");
    while (st.step()) {
      // The count for the summary serves as the comma test too: it is zero just before the first
      // department.
      if (departments++) out.push_back(',');
      out += "{\"id\":";
      put_str(out, st.col(0));
      out += ",\"workspaceId\":";
      put_str(out, st.col(1));
      out += ",\"name\":";
      put_str(out, st.col(2));
      out += ",\"createdAt\":";
      put_instant(out, st.num(4));
      out += ",\"updatedAt\":";
      put_instant(out, st.num(5));
      out += ",\"createdByUserId\":";
      put_str(out, st.col(3));
      out.push_back('}');
    }
  }
  out += "],\"resources\":[";
  std::unordered_map<std::string, std::int64_t> resource_capacity;
  std::unordered_map<std::string, std::int64_t> department_capacity;
  std::uint64_t type_counts[3] = {0, 0, 0};
  {
    Stmt st(db, kResourcesSql);
    st.text(1, "local").text(2, "default");
    bool any = false;
    while (st.step()) {
      if (std::exchange(any, true)) out.push_back(',');
      const auto type = known(st.col(2), {"person", "machine", "place"});
      // Counted from the mapped type, so a resource with an unlisted type is in the people count,
      // just as it is written out as a person.
      ++type_counts[type == "person" ? 0 : type == "machine" ? 1 : 2];
      resource_capacity.emplace(st.col(0), st.num(5));
      // A department's capacity is the sum over its resources. In the matrix fixture, department 0
      // has resources 0, 10, up to 190, four each at 50, 60, 70, 80 and 90 percent, which adds up
      // to 1400.
      if (!st.null(4)) department_capacity[std::string(st.col(4))] += st.num(5);
      out += "{\"id\":";
      put_str(out, st.col(0));
      out += ",\"workspaceId\":";
      put_str(out, st.col(1));
      out += ",\"resourceType\":";
      put_str(out, type);
      out += ",\"name\":";
      put_str(out, st.col(3));
      out += ",\"departmentId\":";
      put_opt_str(out, st, 4);
      out += ",\"capacityPct\":";
      put_int(out, st.num(5));
      out += ",\"createdAt\":";
      put_instant(out, st.num(7));
      out += ",\"updatedAt\":";
      put_instant(out, st.num(8));
      out += ",\"createdByUserId\":";
      put_str(out, st.col(6));
      out.push_back('}');
    }
  }
  out += "],\"rows\":[";
  // What the warnings need from a row once its statement is gone. The id is a copy for that
  // reason, while kind refers to a literal. known says whether the row's target was resolved; a
  // row without it gives no warnings.
  struct Row {
    std::string id;
    std::string_view kind;
    std::int64_t capacity = 0;
    bool known = false;
  };
  std::vector<Row> rows;
  {
    Stmt st(db, kRowsSql);
    st.text(1, "local").text(2, "default");
    while (st.step()) {
      if (!rows.empty()) out.push_back(',');
      Row row{std::string(st.col(0)), known(st.col(2), {"resource", "department"})};
      // The two kinds resolve differently. A resource row is known if its resource was among those
      // read. A department row is known as soon as it names a department, and keeps capacity 0
      // when no resource belongs to that department.
      if (row.kind == "resource") {
        if (!st.null(4)) {
          const auto it = resource_capacity.find(std::string(st.col(4)));
          row.known = it != resource_capacity.end();
          if (row.known) row.capacity = it->second;
        }
      } else if (!st.null(3)) {
        row.known = true;
        const auto it = department_capacity.find(std::string(st.col(3)));
        if (it != department_capacity.end()) row.capacity = it->second;
      }
      out += "{\"id\":";
      put_str(out, st.col(0));
      out += ",\"workspaceId\":";
      put_str(out, st.col(1));
      out += ",\"kind\":";
      put_str(out, row.kind);
      out += ",\"departmentId\":";
      put_opt_str(out, st, 3);
      out += ",\"resourceId\":";
      put_opt_str(out, st, 4);
      out += ",\"displayOrder\":";
      put_int(out, st.num(5));
      out += ",\"createdAt\":";
      put_instant(out, st.num(6));
      out += ",\"updatedAt\":";
      put_instant(out, st.num(7));
      out.push_back('}');
      // Pushed after the row is written, because the comma test at the top of the loop relies on
      // rows being empty for the first one and because the move empties the id.
      rows.push_back(std::move(row));
    }
  }
  out += "],\"columns\":[";
  // Dates and labels come from the planning library's builder rather than a copy written here, so
  // comparing the two answers says little about the builder itself.
  const auto columns = *planning::planning_columns_build(planning::PlanningBucketType::Week, first, last);
  // Holds views into the strings of columns, which must therefore stay alive and unchanged until
  // the cells have been read.
  std::unordered_set<std::string_view> column_starts;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    column_starts.insert(c.start_date);
    if (i) out.push_back(',');
    out += "{\"bucketType\":\"week\",\"startDate\":";
    put_str(out, c.start_date);
    out += ",\"endDate\":";
    put_str(out, c.end_date);
    out += ",\"label\":";
    put_str(out, c.label);
    out += ",\"shortLabel\":";
    put_str(out, c.short_label);
    out.push_back('}');
  }
  out += "],\"cells\":[";
  struct Cell {
    std::string start;
    std::int64_t estimation;
    std::int64_t actual;
  };
  std::unordered_map<std::string, std::vector<Cell>> cells_by_row;
  {
    Stmt st(db, kCellsInRangeSql);
    st.text(1, "local").text(2, "default").text(3, "week").text(4, first).text(5, last);
    bool any = false;
    while (st.step()) {
      if (std::exchange(any, true)) out.push_back(',');
      // Keeps just the cells that will warn: the two percentages differ and the start date is one
      // of the columns. The query's date order carries over into each row's list.
      if (st.num(6) != st.num(7) && column_starts.contains(st.col(4))) {
        cells_by_row[std::string(st.col(2))].push_back({std::string(st.col(4)), st.num(6), st.num(7)});
      }
      out += "{\"id\":";
      put_str(out, st.col(0));
      out += ",\"workspaceId\":";
      put_str(out, st.col(1));
      out += ",\"planningRowId\":";
      put_str(out, st.col(2));
      out += ",\"bucketType\":";
      put_str(out, known(st.col(3), {"month", "day", "week", "quarter"}));
      out += ",\"bucketStartDate\":";
      put_str(out, st.col(4));
      out += ",\"bucketEndDate\":";
      put_str(out, st.col(5));
      out += ",\"estimationPct\":";
      put_int(out, st.num(6));
      out += ",\"actualAllocationPct\":";
      put_int(out, st.num(7));
      out += ",\"createdAt\":";
      put_instant(out, st.num(8));
      out += ",\"updatedAt\":";
      put_instant(out, st.num(9));
      out.push_back('}');
    }
  }
  out += "],\"milestones\":";
  raw_milestones(db, out);
  out += ",\"warnings\":[";
  bool any_warning = false;
  std::uint64_t over_rows = 0;
  // Goes through the rows vector rather than the map, whose order is unspecified, so warnings come
  // out by row order and then by date.
  for (const auto& row : rows) {
    if (!row.known) continue;
    const auto it = cells_by_row.find(row.id);
    if (it == cells_by_row.end()) continue;
    // Counts rows, not cells, and in both directions: a row whose cells are all below their
    // estimation counts as well. In the matrix fixture each row has 52 consecutive cells, some of
    // them off, so the count is 200.
    ++over_rows;
    for (const auto& cell : it->second) {
      if (std::exchange(any_warning, true)) out.push_back(',');
      // Equal percentages were dropped while reading, so false here means below. Cell 0 of the
      // fixture has estimation 20 and actual 35 and gives "Actual 35% is above estimation 20%."
      const bool over = cell.actual > cell.estimation;
      out += "{\"rowId\":";
      put_str(out, row.id);
      out += ",\"bucketStartDate\":";
      put_str(out, cell.start);
      out += ",\"estimationPct\":";
      put_int(out, cell.estimation);
      out += ",\"actualAllocationPct\":";
      put_int(out, cell.actual);
      out += ",\"capacityPct\":";
      put_int(out, row.capacity);
      out += ",\"kind\":\"";
      // Goes in without escaping because known has reduced it to one of two plain names; the
      // literal on the next line closes its quote.
      out += row.kind;
      out += over ? "\",\"tone\":\"over\",\"message\":\"Actual " : "\",\"tone\":\"under\",\"message\":\"Actual ";
      put_int(out, cell.actual);
      out += over ? "% is above estimation " : "% is below estimation ";
      put_int(out, cell.estimation);
      out += "%.\"}";
    }
  }
  out += "],\"summary\":{\"peopleCount\":";
  put_int(out, static_cast<std::int64_t>(type_counts[0]));
  out += ",\"machinesCount\":";
  put_int(out, static_cast<std::int64_t>(type_counts[1]));
  out += ",\"placesCount\":";
  put_int(out, static_cast<std::int64_t>(type_counts[2]));
  out += ",\"departmentsCount\":";
  put_int(out, static_cast<std::int64_t>(departments));
  out += ",\"visiblePeriodLabel\":";
  // A single column gives its own label, several give the first and last joined by a dash. At
  // least one column is required.
  put_str(out, columns.size() == 1 ? columns.front().label : columns.front().label + " - " + columns.back().label);
  out += ",\"overAllocatedRowCount\":";
  put_int(out, static_cast<std::int64_t>(over_rows));
  out += "}}";
}

// ---------------------------------------------------------------------------
// Fixtures

std::string uuid_like(const char* kind, int n) {
  // The last group holds n itself, which makes the id unique per n; the multiplication wraps at 32
  // bits and scatters the leading digits, so ids made in sequence do not sort in sequence. kind
  // has no effect, so callers keep the tables apart by ranges of n, starting at 1,000,000 for
  // departments up to 5,000,000 for milestones.
  char b[40];
  std::snprintf(b, sizeof b, "%08x-%04x-4%03x-8%03x-%012x", n * 2654435761u, n & 0xffff, n & 0xfff, 7, n);
  (void)kind;
  return b;
}

// A prepared database file in its own folder.
struct Database {
  Database() {
    // As the host process does at start.
    tovemar::memory::keep_freed_memory_for_reuse();
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // folder's real name is in tmpl afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    // The preparation the start-up installs.
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
    state = std::make_unique<DatabaseState>(dir, path);
    // The first open prepares the file; every timed open after it is the usual one.
    if (!tovemar::db::open_active_database(*state)) throw std::runtime_error("first open failed");
  }
  ~Database() {
    // The state goes before the folder that its database lives in. The removal takes an error code
    // because an exception leaving a destructor would end the program.
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path path;
  std::unique_ptr<DatabaseState> state;
};

constexpr std::int64_t kBaseMillis = 1'735'689'600'000;  // 2025-01-01

// Week starts of 2025 from Monday 2024-12-30.
std::vector<std::pair<std::string, std::string>> weeks(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) {
    // Day 20087 is the first Monday, counted from 1970-01-01, and the end is the Sunday six days
    // later. The 250 weeks of the delete fixture simply run on, into October 2029.
    const auto start = tovemar::time::civil_from_days(20087 + 7 * i);
    const auto end = tovemar::time::civil_from_days(20087 + 7 * i + 6);
    out.emplace_back(tovemar::time::format_date(start), tovemar::time::format_date(end));
  }
  return out;
}

// Departments, resources with one row each, a year of week cells per row
// (every third one off its estimation, so a third of the cells warn) and a
// few milestones.
void fill_plan(sqlite3* db, int departments, int resources, int week_count, int milestones) {
  // One transaction around all the inserts; otherwise each of the tens of thousands of rows would
  // be committed on its own.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  {
    // These inserts name no columns, so the values must match the table's columns in number and
    // order. ?3 is used twice, which makes the creation and update times equal.
    Stmt st(db, "INSERT INTO planning_departments VALUES (?1, 'local', 'default', ?2, 'local', ?3, ?3)");
    for (int d = 0; d < departments; ++d) {
      st.text(1, uuid_like("d", 1'000'000 + d)).text(2, "Department " + std::to_string(d)).i64(3, kBaseMillis + d);
      st.run();
    }
  }
  {
    Stmt res(db, "INSERT INTO planning_resources VALUES (?1, 'local', 'default', ?2, ?3, ?4, ?5, 'local', ?6, ?6)");
    Stmt row(db,
             "INSERT INTO planning_rows VALUES (?1, 'local', 'default', 'resource', NULL, ?2, ?3, ?4, ?4)");
    Stmt cell(db, "INSERT INTO planning_cells VALUES (?1, 'local', 'default', ?2, 'week', ?3, ?4, ?5, ?6, ?7, ?7)");
    const auto ws = weeks(week_count);
    // Runs on across rows instead of starting over for each, which keeps the cell ids unique and
    // shifts the pattern of percentages from one row to the next.
    int cell_n = 0;
    for (int r = 0; r < resources; ++r) {
      const auto rid = uuid_like("r", 2'000'000 + r);
      const auto row_id = uuid_like("w", 3'000'000 + r);
      const char* types[] = {"person", "machine", "place"};
      // Of 200 resources, 67 are persons, 67 machines and 66 places. The quotes and the non-ASCII
      // letter in the name put both the escaping and the unchanged UTF-8 path of put_str into the
      // comparison.
      res.text(1, rid).text(2, types[r % 3]).text(3, "Resource \"" + std::to_string(r) + "\" \u00e5");
      // The remainder spreads resources evenly, 20 to each of 10 departments, and requires at
      // least one department whenever there are resources.
      res.text(4, uuid_like("d", 1'000'000 + r % departments)).i64(5, 50 + r % 50).i64(6, kBaseMillis + r);
      res.run();
      row.text(1, row_id).text(2, rid).i64(3, r).i64(4, kBaseMillis + r);
      row.run();
      for (int w = 0; w < week_count; ++w, ++cell_n) {
        // Estimations cycle from 20 to 80 in tens. Cell 0 gets 20 with actual 35, cell 1 gets 30
        // with 30, and cell 3 gets 50 with 65.
        const std::int64_t est = 20 + (cell_n % 7) * 10;
        cell.text(1, uuid_like("c", 4'000'000 + cell_n)).text(2, row_id).text(3, ws[w].first).text(4, ws[w].second);
        cell.i64(5, est).i64(6, cell_n % 3 == 0 ? est + 15 : est).i64(7, kBaseMillis + cell_n * 1000LL);
        cell.run();
      }
    }
  }
  {
    Stmt st(db, "INSERT INTO planning_milestones VALUES (?1, 'local', 'default', ?2, ?3, ?4, ?5, 'local', ?6, ?7)");
    for (int m = 0; m < milestones; ++m) {
      // Dates repeat after 365 milestones, and since 365 is a multiple of 5 so does the display
      // order. Milestones 0 and 365 tie on both, and the creation time, which grows with m,
      // decides their order.
      const auto date = tovemar::time::format_date(tovemar::time::civil_from_days(20089 + m % 365));
      st.text(1, uuid_like("m", 5'000'000 + m)).text(2, "Milestone " + std::to_string(m) + " \u2014 review");
      st.text(3, date).text(4, m % 2 ? "blue" : "amber").i64(5, m % 5).i64(6, kBaseMillis + m * 37'000LL);
      // The extra 999 gives the update time non-zero milliseconds: milestone 1 is updated at
      // 00:00:41.999, so the last three digits of put_instant are tested too.
      st.i64(7, kBaseMillis + m * 41'000LL + 999);
      st.run();
    }
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

void require_same(const std::string& command, const std::string& raw, const char* what) {
  if (command == raw) return;
  // Finds the first differing byte, or the shorter length if one answer is the start of the other.
  // The message shows up to 120 bytes of each from 40 bytes before that point, so a difference at
  // byte 500 is printed from byte 460.
  std::size_t at = 0;
  while (at < command.size() && at < raw.size() && command[at] == raw[at]) ++at;
  std::fprintf(stderr, "%s: raw and command answers differ at byte %zu\n command: %.120s\n raw:     %.120s\n", what,
               at, command.c_str() + (at > 40 ? at - 40 : 0), raw.c_str() + (at > 40 ? at - 40 : 0));
  throw std::runtime_error(std::string(what) + ": raw and command answers differ");
}

// Exactly the 52 weeks that the matrix fixture fills: the last one starts on 2025-12-22 and ends
// on this last day.
constexpr std::string_view kFirstDay = "2024-12-30";
constexpr std::string_view kLastDay = "2025-12-28";

struct MatrixFixture {
  MatrixFixture() {
    RawDb raw(db.path);
    // 200 rows of 52 weeks make 10,400 cells, of which 3,467 warn.
    fill_plan(raw.db, 10, 200, 52, 20);
  }
  Database db;
};

MatrixFixture& matrix_fixture() {
  // Built on the first call and shared by both matrix benchmarks. Each calls this before its timed
  // loop, so filling the database is not measured.
  static MatrixFixture f;
  return f;
}

std::string command_matrix(DatabaseState& state) {
  auto m = planning::resource_planning_local_matrix(
      state, {planning::PlanningBucketType::Week, std::string(kFirstDay), std::string(kLastDay)});
  if (!m) throw std::runtime_error(m.error());
  return *tovemar::json::to_text(*m);
}

void BM_PlanMatrix200x52_Raw(benchmark::State& state) {
  auto& f = matrix_fixture();
  // Opened outside the loop, so the raw side pays for preparing and stepping its statements but
  // not for opening the file.
  RawDb raw(f.db.path);
  {
    std::string out;
    raw_matrix(raw.db, kFirstDay, kLastDay, out);
    require_same(command_matrix(*f.db.state), out, "plan matrix");
  }
  for (auto _ : state) {
    // A new string each time, so that growing the buffer is part of the raw cost as well.
    std::string out;
    raw_matrix(raw.db, kFirstDay, kLastDay, out);
    benchmark::DoNotOptimize(out.data());
    state.counters["bytes"] = static_cast<double>(out.size());
  }
}
TOVEMAR_BENCHMARK(BM_PlanMatrix200x52_Raw)->Unit(benchmark::kMillisecond);

void BM_PlanMatrix200x52_Command(benchmark::State& state) {
  auto& f = matrix_fixture();
  for (auto _ : state) {
    auto text = command_matrix(*f.db.state);
    benchmark::DoNotOptimize(text.data());
  }
}
TOVEMAR_BENCHMARK(BM_PlanMatrix200x52_Command)->Unit(benchmark::kMillisecond);

struct MilestoneFixture {
  MilestoneFixture() {
    RawDb raw(db.path);
    // With no resources the loop that divides by the department count does not run; the milestones
    // are what matters here.
    fill_plan(raw.db, 1, 0, 0, 50'000);
  }
  Database db;
};

MilestoneFixture& milestone_fixture() {
  static MilestoneFixture f;
  return f;
}

std::string command_milestones(DatabaseState& state) {
  // The list function takes an open connection, unlike the matrix function, which takes the state.
  // Opening and closing are done here so that they are timed as part of the command.
  auto conn = tovemar::db::open_active_database(state);
  if (!conn) throw std::runtime_error(conn.error());
  auto list = planning::resource_planning_local_list_milestones(*conn, planning::kDefaultWorkspaceId);
  if (!list) throw std::runtime_error(list.error());
  conn->close();
  return *tovemar::json::to_text(*list);
}

void BM_ListMilestones50k_Raw(benchmark::State& state) {
  auto& f = milestone_fixture();
  RawDb raw(f.db.path);
  {
    std::string out;
    raw_milestones(raw.db, out);
    require_same(command_milestones(*f.db.state), out, "milestone list");
  }
  for (auto _ : state) {
    std::string out;
    raw_milestones(raw.db, out);
    benchmark::DoNotOptimize(out.data());
  }
}
TOVEMAR_BENCHMARK(BM_ListMilestones50k_Raw)->Unit(benchmark::kMillisecond);

void BM_ListMilestones50k_Command(benchmark::State& state) {
  auto& f = milestone_fixture();
  for (auto _ : state) {
    auto text = command_milestones(*f.db.state);
    benchmark::DoNotOptimize(text.data());
  }
}
TOVEMAR_BENCHMARK(BM_ListMilestones50k_Command)->Unit(benchmark::kMillisecond);

// 200 rows of 250 week cells: 50,000 cells in the workspace. Each iteration
// deletes one row with its cells; the row is put back untimed.
struct DeleteFixture {
  DeleteFixture() {
    RawDb raw(db.path);
    fill_plan(raw.db, 1, 200, 250, 0);
  }
  // Copies the row and its cells aside once, to put them back after a delete.
  void save(sqlite3* db_handle, const std::string& row_id) {
    // Temporary tables belong to the connection that made them, so restore has to be given the
    // same handle as save. The drops let save be repeated on one handle.
    check(sqlite3_exec(db_handle, "DROP TABLE IF EXISTS temp.kept_row; DROP TABLE IF EXISTS temp.kept_cells",
                       nullptr, nullptr, nullptr),
          db_handle);
    // The row and its cells must still be present at this point. The copies keep the column order
    // of their tables, which the SELECT * in restore depends on. row_id becomes part of the SQL
    // text and must contain no quote; uuid_like yields hex digits and hyphens.
    const std::string sql = "CREATE TEMP TABLE kept_row AS SELECT * FROM planning_rows WHERE id = '" + row_id +
                            "'; CREATE TEMP TABLE kept_cells AS SELECT * FROM planning_cells WHERE planning_row_id = '" +
                            row_id + "'";
    check(sqlite3_exec(db_handle, sql.c_str(), nullptr, nullptr, nullptr), db_handle);
  }
  static void restore(sqlite3* db_handle) {
    check(sqlite3_exec(db_handle,
                       "BEGIN; INSERT INTO planning_rows SELECT * FROM temp.kept_row;"
                       " INSERT INTO planning_cells SELECT * FROM temp.kept_cells; COMMIT",
                       nullptr, nullptr, nullptr),
          db_handle);
  }
  Database db;
};

DeleteFixture& delete_fixture() {
  static DeleteFixture f;
  return f;
}

const std::string& deleted_row() {
  // Must match the row ids made in fill_plan: this is the row of resource 123, with 250 cells. If
  // the two drift apart, raw_delete stops with "row not deleted".
  static const std::string id = uuid_like("w", 3'000'000 + 123);
  return id;
}

void raw_delete(sqlite3* db, std::string_view cells_sql) {
  // IMMEDIATE takes the write lock at the start instead of at the first delete.
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  // The temporary statement is finalized at the end of this line, before the row's own delete is
  // prepared. cells_sql must take the same three parameters in this order.
  Stmt(db, cells_sql).text(1, "local").text(2, "default").text(3, deleted_row()).run();
  Stmt del(db, kDeleteRowSql);
  del.text(1, "local").text(2, "default").text(3, deleted_row());
  del.step();
  // Refers to the row delete, the last statement completed. It proves that the row was there, so
  // an iteration cannot time an empty delete after a restore that brought nothing back.
  if (sqlite3_changes(db) != 1) throw std::runtime_error("row not deleted");
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

// Times delete_once alone and puts the row back after each run, so every iteration, and the next
// benchmark on the shared fixture, starts from the same data. delete_once must leave no
// transaction open, since restore begins its own.
void delete_bench(benchmark::State& state, const std::function<void(sqlite3*)>& delete_once) {
  auto& f = delete_fixture();
  RawDb raw(f.db.path);
  f.save(raw.db, deleted_row());
  for (auto _ : state) {
    delete_once(raw.db);
    state.PauseTiming();
    DeleteFixture::restore(raw.db);
    state.ResumeTiming();
  }
}

void BM_DeleteRowOf50kCells_Raw(benchmark::State& state) {
  // Uses the planning library's own statement for the cells; the benchmark with the workspace
  // index differs from this one in that statement alone.
  delete_bench(state, [](sqlite3* db) { raw_delete(db, planning::detail::kDeleteRowCellsSql); });
}
TOVEMAR_BENCHMARK(BM_DeleteRowOf50kCells_Raw)->Unit(benchmark::kMillisecond);

void BM_DeleteRowOf50kCells_Command(benchmark::State& state) {
  auto& f = delete_fixture();
  // Ignores the raw handle and deletes through the state, while the raw handle still saves and
  // restores the row. Building the JSON answer is part of the measured time.
  delete_bench(state, [&](sqlite3*) {
    auto done = planning::resource_planning_local_delete_row(*f.db.state, {deleted_row()});
    if (!done) throw std::runtime_error(done.error());
    benchmark::DoNotOptimize(tovemar::json::to_text(*done));
  });
}
TOVEMAR_BENCHMARK(BM_DeleteRowOf50kCells_Command)->Unit(benchmark::kMillisecond);

// The same delete as it read before: the planner scans the workspace's cells.
void BM_DeleteRowOf50kCells_RawWorkspaceIndex(benchmark::State& state) {
  delete_bench(state, [](sqlite3* db) { raw_delete(db, kDeleteRowCellsWorkspaceIndexSql); });
}
TOVEMAR_BENCHMARK(BM_DeleteRowOf50kCells_RawWorkspaceIndex)->Unit(benchmark::kMillisecond);

}  // namespace

