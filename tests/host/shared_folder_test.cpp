// Several tovemar-headless processes on one data folder at once: the first
// start of a fresh folder, sessions saved together, planning cells written
// together, and the folder's mode. The suite runs a few rounds of each;
// scripts/concurrency-check runs the full counts (TOVEMAR_CONCURRENCY_FULL=1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/headless.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::host {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// The full count runs only when the variable is exactly "1"; unset, "0" or "true" gives the quick
// one. The null test comes first because a std::string cannot be built from a null pointer.
int rounds(int quick, int full) {
  const char* v = std::getenv("TOVEMAR_CONCURRENCY_FULL");
  return v && std::string(v) == "1" ? full : quick;
}

std::filesystem::path data_folder(const TempDir& home) {
  return home.path() / ".local" / "share" / "cloud.oderin.tovemar";
}
std::filesystem::path database_of(const TempDir& home) { return data_folder(home) / "tovemar.sqlite3"; }

// The mask drops the file-type bits and keeps the permissions together with setuid, setgid and
// sticky, so a comparison with 0700 also fails on one of those. If stat fails, the failure is
// recorded and the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Hosts on one data folder from different sessions of the user: each has a
// runtime folder of its own, so the single-instance lock does not stop the
// second one.
std::map<std::string, std::string> own_session(const TempDir& runtime) {
  // The map carries only the path as text, so callers declare the TempDir before the host: locals
  // are destroyed in reverse order, and the folder object then outlives the process using it.
  return {{"XDG_RUNTIME_DIR", runtime.path().string()}};
}

// Four scalar subqueries make one row, so a folder's content comes down to one string that can be
// compared whole.
std::string counts_of(const std::filesystem::path& database) {
  auto conn = testing::open_test_db(database);
  return testing::query_rows(conn, "SELECT (SELECT COUNT(*) FROM tasks), (SELECT COUNT(*) FROM notes), "
                                   "(SELECT COUNT(*) FROM templates), (SELECT COUNT(*) FROM workspaces_local)")
      .at(0);
}

TEST(HostSharedFolder, TwoHostsStartedTogetherOnAFreshFolderBothStart) {
  // What one host alone leaves behind: the first-run content, seeded once.
  TempDir alone;
  ASSERT_EQ(HeadlessProcess(alone.path().string()).wait_exit(), 0);
  const std::string seeded_once = counts_of(database_of(alone));

  const int pairs = rounds(4, 100);
  int failed_starts = 0;
  int seeded_twice = 0;
  for (int i = 0; i < pairs; ++i) {
    TempDir home;
    TempDir runtime_a;
    TempDir runtime_b;
    HeadlessProcess first(home.path().string(), own_session(runtime_a));
    HeadlessProcess second(home.path().string(), own_session(runtime_b));
    // Both hosts are waited for before anything is counted, so neither can still be seeding when
    // the database is opened.
    const int a = first.wait_exit();
    const int b = second.wait_exit();
    // Each comparison adds 0 or 1: exits of 0 and 1 count as one failed start.
    failed_starts += (a != 0) + (b != 0);
    // Counts are compared only when both hosts ended well, so a failed start is not reported a
    // second time as a seeding fault. Any difference from the lone host's counts lands here, too
    // few rows as well as too many.
    if (a == 0 && b == 0 && counts_of(database_of(home)) != seeded_once) ++seeded_twice;
  }
  std::cout << "[ measured ] " << pairs << " pairs started together: " << failed_starts << " failed starts, "
            << seeded_twice << " folders seeded twice\n";
  EXPECT_EQ(failed_starts, 0);
  EXPECT_EQ(seeded_twice, 0);
}

TEST(HostSharedFolder, TwoHostsSavingSessionsTogetherNeverFail) {
  TempDir home;
  const int saves = rounds(25, 300);
  // Keyed by error text, so an error repeated many times becomes one entry with a count. Both
  // saver threads write here under the mutex; the reads below need no lock because the threads are
  // joined by then.
  std::map<std::string, int> failures;
  std::mutex failures_mutex;
  auto saver = [&](const std::string& user) {
    TempDir runtime;
    HeadlessProcess host(home.path().string(), own_session(runtime));
    for (int i = 0; i < saves; ++i) {
      json answer;
      try {
        answer = host.call("auth_save_tokens", {{"input",
                                                 {{"userId", user},
                                                  {"accessToken", "A" + std::to_string(i)},
                                                  {"refreshToken", "R" + std::to_string(i)}}}});
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mutex);
        ++failures[std::string("host stopped: ") + e.what()];
        // An exception from the call ends this saver's loop, while an answer that is not ok is
        // only counted and the next save is still tried.
        break;
      }
      if (answer["ok"] != true) {
        std::lock_guard lock(failures_mutex);
        ++failures[answer.value("error", answer.dump())];
      }
    }
    EXPECT_EQ(host.wait_exit(), 0);
  };
  {
    // The block around the two threads matters: jthread joins in its destructor, so both savers
    // are finished before the failures are read and the store is loaded.
    std::jthread alice(saver, "alice");
    std::jthread bob(saver, "bob");
  }
  int failed = 0;
  for (const auto& [text, n] : failures) {
    failed += n;
    ADD_FAILURE() << n << " saves failed with: " << text;
  }
  std::cout << "[ measured ] 2 hosts x " << saves << " session saves: " << failed << " failed\n";

  // The store holds one whole session: the last writer's.
  HeadlessProcess reader(home.path().string());
  const json loaded = reader.call("auth_load_tokens");
  ASSERT_EQ(loaded["ok"], true) << loaded;
  ASSERT_TRUE(loaded["result"].is_object()) << loaded;
  // Both users number their tokens alike, so the test need not know who wrote last: with 25 saves
  // each, the final token is "R24" for either one.
  const std::string last = std::to_string(saves - 1);
  EXPECT_EQ(loaded["result"]["refreshToken"], "R" + last) << loaded;
  EXPECT_FALSE(std::filesystem::exists(data_folder(home) / "auth.json.enc.tmp"));
}

TEST(HostSharedFolder, FourHostsWritingPlanningCellsLoseNothing) {
  TempDir home;
  constexpr int kWriters = 4;
  std::vector<std::string> row_ids;
  {
    HeadlessProcess setup(home.path().string());
    for (int w = 0; w < kWriters; ++w) {
      // Four values that are not key and value pairs stay a JSON array, so this input is
      // positional, unlike the object built for the row below.
      const json resource = setup.call("resource_planning_local_create_resource",
                                       {{"input", {"R" + std::to_string(w), "person", nullptr, 100}}});
      ASSERT_EQ(resource["ok"], true) << resource;
      const json row = setup.call("resource_planning_local_create_row",
                                  {{"input", {{"kind", "resource"}, {"resourceId", resource["result"]["id"]}}}});
      ASSERT_EQ(row["ok"], true) << row;
      row_ids.push_back(row["result"]["id"]);
    }
    ASSERT_EQ(setup.wait_exit(), 0);
  }

  // Each writer keeps to its own row: every cell written has one writer, so
  // every acknowledged cell must be found with its values.
  const int batches = rounds(15, 250);
  // One slot per writer, sized before the threads start. Each thread touches only its own index,
  // so no lock is needed, and the main thread reads them after the join.
  std::vector<std::set<std::string>> acknowledged(kWriters);
  std::vector<std::map<std::string, int>> failures(kWriters);
  // Every host has started before the first write: what is measured is the
  // writes meeting each other, not a start-up meeting them.
  std::latch started_all(kWriters);
  auto writer = [&](int w) {
    TempDir runtime;
    HeadlessProcess host(home.path().string(), own_session(runtime));
    try {
      const json ready = host.call("auth_session_get");
      // EXPECT and not ASSERT: an ASSERT would return from the lambda before the latch, and the
      // other writers would wait there forever. The catch below lets a failed start reach the
      // latch for the same reason.
      EXPECT_EQ(ready["ok"], true) << ready;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "writer " << w << " did not start: " << e.what();
    }
    started_all.arrive_and_wait();
    for (int i = 0; i < batches; ++i) {
      json updates = json::array();
      std::vector<std::string> written;
      // Batch i covers days 2i and 2i+1, so no date repeats within a writer and no later batch
      // overwrites an acknowledged cell. Batch 3 writes 2025-01-07 and 2025-01-08.
      for (int day : {2 * i, 2 * i + 1}) {
        // Going through sys_days lets the day offset carry into later months and years: offset
        // 499, the last of a full run, is 2026-05-15.
        const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} +
                                               std::chrono::days{day}};
        const std::string start = fmt::format("{:04}-{:02}-{:02}", int(date.year()), unsigned(date.month()),
                                              unsigned(date.day()));
        updates.push_back({row_ids[w], "day", start, start, day % 101, w});
        // Same shape as a row read back at the end: date, estimation, allocation, joined by "|".
        // Writer 2 on day 105 gives "2025-04-16|4|2", since 105 % 101 is 4.
        written.push_back(start + "|" + std::to_string(day % 101) + "|" + std::to_string(w));
      }
      json answer;
      try {
        answer = host.call("resource_planning_local_upsert_cells", {{"input", {{"updates", updates}}}});
      } catch (const std::exception& e) {
        ++failures[w][std::string("host stopped: ") + e.what()];
        break;
      }
      if (answer["ok"] == true) {
        // Cells are recorded only after the host has answered ok, and both of the batch together.
        acknowledged[w].insert(written.begin(), written.end());
      } else {
        ++failures[w][answer.value("error", answer.dump())];
      }
    }
    EXPECT_EQ(host.wait_exit(), 0);
  };
  // Taken before the threads exist, so the printed time includes the hosts' starts and exits as
  // well as the writes.
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  int failed = 0;
  int locked = 0;
  for (const auto& per_writer : failures) {
    for (const auto& [text, n] : per_writer) {
      failed += n;
      if (text.find("database is locked") != std::string::npos) locked += n;
      ADD_FAILURE() << n << " upserts failed with: " << text;
    }
  }
  std::cout << "[ measured ] " << kWriters << " hosts x " << batches << " cell upserts in " << elapsed.count()
            << " ms: " << failed << " failed, " << locked << " with \"database is locked\"\n";

  auto conn = testing::open_test_db(database_of(home));
  EXPECT_EQ(testing::query_value(conn, "PRAGMA integrity_check"), "ok");
  for (int w = 0; w < kWriters; ++w) {
    const auto stored = testing::query_rows(
        conn, "SELECT bucket_start_date, estimation_pct, actual_allocation_pct FROM planning_cells "
              "WHERE planning_row_id = '" + row_ids[w] + "'");
    // Equality checks both directions: an acknowledged cell that is absent or changed fails, and
    // so does a stored cell that was never acknowledged.
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), acknowledged[w]) << "writer " << w;
  }
}

// A host started while four others write: its schema step waits for their
// writes under the busy time-out instead of failing at whichever statement
// meets one ("database is locked", exit 1).
TEST(HostSharedFolder, AHostStartedDuringFourWritersStarts) {
  TempDir home;
  constexpr int kWriters = 4;
  std::vector<std::string> row_ids;
  {
    HeadlessProcess setup(home.path().string());
    for (int w = 0; w < kWriters; ++w) {
      const json resource = setup.call("resource_planning_local_create_resource",
                                       {{"input", {"R" + std::to_string(w), "person", nullptr, 100}}});
      ASSERT_EQ(resource["ok"], true) << resource;
      const json row = setup.call("resource_planning_local_create_row",
                                  {{"input", {{"kind", "resource"}, {"resourceId", resource["result"]["id"]}}}});
      ASSERT_EQ(row["ok"], true) << row;
      row_ids.push_back(row["result"]["id"]);
    }
    ASSERT_EQ(setup.wait_exit(), 0);
  }

  std::atomic<bool> stop{false};
  // The extra count is for the main thread, which starts no further host until all four writers
  // are up.
  std::latch started_all(kWriters + 1);
  std::atomic<int> writes{0};
  auto writer = [&](int w) {
    TempDir runtime;
    HeadlessProcess host(home.path().string(), own_session(runtime));
    EXPECT_EQ(host.call("auth_session_get")["ok"], true);
    started_all.arrive_and_wait();
    for (int i = 0; !stop.load(); ++i) {
      // Days cycle through 01 to 28, so the loop can run for any length and soon rewrites its own
      // cells: i = 30 writes 2025-01-03 again, with 30 in place of 2.
      const std::string day = fmt::format("2025-01-{:02}", 1 + i % 28);
      const json answer = host.call("resource_planning_local_upsert_cells",
                                    {{"input", {{"updates", json::array({{row_ids[w], "day", day, day, i % 101, w}})}}}});
      if (answer["ok"] == true) ++writes;
    }
    EXPECT_EQ(host.wait_exit(), 0);
  };
  std::vector<std::string> failed_starts;
  const int starts = rounds(4, 40);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
    started_all.arrive_and_wait();
    for (int i = 0; i < starts; ++i) {
      TempDir runtime;
      // A start counts as good only if the process exits with 0 and its output holds an ok answer;
      // either one alone is not enough.
      auto run = HeadlessProcess::run_to_end(home.path().string(), own_session(runtime), {},
                                             R"({"id":1,"cmd":"auth_session_get","args":{}})"
                                             "\n");
      if (run.exit_code != 0 || run.out.find(R"("ok":true)") == std::string::npos) {
        failed_starts.push_back(fmt::format("exit {}: {}", run.exit_code, run.err.substr(0, 300)));
      }
    }
    // Must be set inside this block: the vector's destructor joins the writers at the brace, and
    // they loop until they see the flag.
    stop = true;
  }
  std::cout << "[ measured ] " << starts << " hosts started during " << writes.load() << " cell upserts by "
            << kWriters << " writers: " << failed_starts.size() << " failed\n";
  for (const auto& failure : failed_starts) ADD_FAILURE() << failure;
  // Without at least one acknowledged write the starts would have met no writers, and the test
  // would pass without showing anything.
  EXPECT_GT(writes.load(), 0);
}

TEST(HostSharedFolder, TheDataFolderIsTheUsersAlone) {
  // Fresh; left wider by an earlier build; already private.
  for (const mode_t before : {mode_t{0}, mode_t{0755}, mode_t{0750}, mode_t{0700}}) {
    TempDir home;
    if (before != 0) {
      std::filesystem::create_directories(data_folder(home));
      // The mode is set by chmod because the one create_directories gives depends on the process's
      // umask. A mode of 0 stands for no folder at all, leaving the host to create it.
      ASSERT_EQ(::chmod(data_folder(home).c_str(), before), 0);
    }
    ASSERT_EQ(HeadlessProcess(home.path().string()).wait_exit(), 0);
    EXPECT_EQ(mode_of(data_folder(home)), 0700) << std::oct << before;
    EXPECT_TRUE(std::filesystem::exists(database_of(home)));
  }
}

}  // namespace
}  // namespace tovemar::host
