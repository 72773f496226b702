// The draft retirement journal against a process killed with SIGKILL: a
// child writes records in a loop and is killed at random points, or dies
// between a record and its purge; what it leaves must read whole and be
// finished by the start-up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "features/communications/draft_retirement_journal.h"
#include "communications/mail_files.h"
#include "db/db_test_support.h"
#include "platform/child_process.h"
#include "support/headless.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace tovemar::communications {
namespace {

using testing::drafts_of;
using testing::record_file;
using testing::TempDir;
using testing::user_file;

std::filesystem::path app_data(const TempDir& home) { return home / ".local/share/cloud.oderin.tovemar"; }

std::string token(int n) { return "R" + std::to_string(n); }

// The child's work, run by this test binary started again with
// TOVEMAR_TEST_KILL_MODE set (a fresh process: a fork would inherit the
// parent's database and lock state).
TEST(CommunicationsJournalKillChild, Work) {
  const char* mode = std::getenv("TOVEMAR_TEST_KILL_MODE");
  if (mode == nullptr) GTEST_SKIP() << "the child's part of the kill tests";
  const std::filesystem::path dir = std::getenv("TOVEMAR_TEST_KILL_DIR");
  const int from = std::atoi(std::getenv("TOVEMAR_TEST_KILL_FROM"));
  std::fputs("go\n", stdout);
  std::fflush(stdout);
  if (std::string_view(mode) == "sign-outs") {
    // Sign-outs one after another: every one rewrites the record.
    for (int n = from; n < from + 200; ++n) ASSERT_TRUE(begin_draft_retirement(dir, "u1", token(n)));
  } else if (std::string_view(mode) == "retire") {
    // A draft appears, its owner is retired, the retirement completes.
    const auto file = user_file(dir, "u1");
    for (int n = from; n < from + 1000; ++n) {
      testing::add_draft(file, "d" + std::to_string(n), "u1");
      ASSERT_TRUE(write_draft_retirement_record(dir, OwnerWide{"u1"}));
      const auto completed = complete_draft_retirement(dir, "u1", std::nullopt);
      ASSERT_TRUE(completed) << completed.error();
    }
  } else {
    // The record is on the disk, then the process dies before its purge.
    ASSERT_TRUE(write_draft_retirement_record(dir, OwnerWide{"alice"}));
    ::raise(SIGKILL);
  }
}

// Runs the child's work, kills it with SIGKILL `delay` after the work began
// (or lets it end first) and reaps it. True when the kill ended it.
bool run_killed(const std::string& mode, const std::filesystem::path& dir, int from,
                std::chrono::microseconds delay) {
  platform::ChildCommand command;
  command.program = std::filesystem::read_symlink("/proc/self/exe");
  command.args = {"--gtest_filter=CommunicationsJournalKillChild.Work"};
  command.env_set = {{"TOVEMAR_TEST_KILL_MODE", mode},
                     {"TOVEMAR_TEST_KILL_DIR", dir.string()},
                     {"TOVEMAR_TEST_KILL_FROM", std::to_string(from)}};
  command.stdout_mode = platform::ChildStream::Pipe;
  auto child = platform::ChildProcess::spawn(command);
  if (!child) {
    ADD_FAILURE() << child.error().text;
    return false;
  }
  for (int i = 0; i < 20000 && child->stdout_text().find("go\n") == std::string::npos; ++i) {
    if (child->try_wait().value_or(std::nullopt)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child->try_wait().value_or(std::nullopt)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  child->terminate();
  const auto exit = child->wait();
  EXPECT_TRUE(exit && (exit->signal || exit->success())) << mode << ": " << child->stdout_text();
  return exit && exit->signal == SIGKILL;
}


TEST(CommunicationsJournalKill, AKillDuringARecordWriteLeavesTheOldRecordWhole) {
  TempDir home;
  const auto dir = app_data(home);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(5000, 150000);
  int listed = 0;  // sign-outs the record holds so far
  int killed = 0;
  for (int round = 0; round < 20 && listed < 400; ++round) {
    const int from = listed;
    killed += run_killed("sign-outs", dir, from, std::chrono::microseconds(delay_us(random)));
    const auto record = read_draft_retirement_record(dir, "u1");
    ASSERT_TRUE(record) << round << ": " << record.error();
    if (!record->has_value()) {
      ASSERT_EQ(listed, 0) << round << ": the record vanished";
      continue;
    }
    const auto* sessions = std::get_if<ForSessions>(&**record);
    ASSERT_NE(sessions, nullptr) << round;
    // Whole: the sign-outs in order, none lost that an earlier round saw.
    ASSERT_GE(static_cast<int>(sessions->refresh_sha256s.size()), listed) << round;
    for (std::size_t n = 0; n < sessions->refresh_sha256s.size(); ++n) {
      ASSERT_EQ(sessions->refresh_sha256s[n], text::sha256_hex(token(static_cast<int>(n)))) << round << " " << n;
    }
    listed = static_cast<int>(sessions->refresh_sha256s.size());
  }
  EXPECT_GT(killed, 0) << "no child was killed midway";
  EXPECT_GT(listed, 0) << "no sign-out was recorded";
  // The temporary files a kill left are no record: the next write goes on.
  ASSERT_TRUE(begin_draft_retirement(dir, "u1", token(listed)));
  const auto last = read_draft_retirement_record(dir, "u1");
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(std::get<ForSessions>(**last).refresh_sha256s.size(), static_cast<std::size_t>(listed + 1));
}

TEST(CommunicationsJournalKill, AKillBetweenRecordAndPurgeIsFinishedAtStartUp) {
  TempDir home;
  const auto dir = app_data(home);
  testing::prepare_user_database(dir, "u1");
  const auto file = user_file(dir, "u1");
  std::mt19937 random(std::random_device{}());
  // The first pass opens the file cold; the loop runs after it.
  std::uniform_int_distribution<int> delay_us(40000, 300000);
  int next = 0;
  int left_pending = 0;
  // Until a few kills fell between a record and its purge, within a bound.
  int round = 0;
  for (; round < 60 && left_pending < 3; ++round) {
    const int from = next;
    next += 1000;
    run_killed("retire", dir, from, std::chrono::microseconds(delay_us(random)));
    EXPECT_EQ(testing::query_text(file, "PRAGMA quick_check"), "ok") << round;
    const bool pending = std::filesystem::exists(record_file(dir, "u1"));
    left_pending += pending;
    if (pending) {
      const auto record = read_draft_retirement_record(dir, "u1");
      ASSERT_TRUE(record && record->has_value()) << round;
      EXPECT_EQ(**record, Retirement(OwnerWide{"u1"})) << round;
    }
    resume_draft_retirements_on_startup(dir, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(record_file(dir, "u1"))) << round;
    if (pending) {
      EXPECT_TRUE(drafts_of(file).empty()) << round << ": the purge was not finished";
    }
  }
  EXPECT_GT(left_pending, 0) << "no kill fell between record and purge in " << round << " rounds";
}

TEST(CommunicationsJournalKill, TheHostFinishesAKilledRetirementWhenItStarts) {
  TempDir home;
  const auto dir = app_data(home);
  testing::prepare_user_database(dir, "alice");
  const auto file = user_file(dir, "alice");
  testing::add_draft(file, "d1", "alice");
  testing::add_setting(file, "communications.pendingSend.v1:acc-1", "[]");
  // The record is on the disk, then the process dies before its purge.
  EXPECT_TRUE(run_killed("record-then-die", dir, 0, std::chrono::seconds(20)));
  ASSERT_TRUE(std::filesystem::exists(record_file(dir, "alice")));
  ASSERT_EQ(drafts_of(file).size(), 1u);

  testing::HeadlessProcess host(home.path().string(), {{"TOVEMAR_BACKEND_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(host.call("auth_session_get")["ok"], true);
  EXPECT_TRUE(drafts_of(file).empty());
  const auto keys = testing::setting_keys(file);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "communications.pendingSend.v1:acc-1"), keys.end());
  EXPECT_FALSE(std::filesystem::exists(record_file(dir, "alice")));
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::communications
