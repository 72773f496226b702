// The install: blockers, the reservation's token and expiry, the package
// checked again, and the hand-over to the installer or its failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/feature_hooks.h"
#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/hooks.h"
#include "platform/app.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "update_fixtures.h"
#include "features/updater/install_reservation.h"
#include "features/updater/file_names.h"
#include "features/updater/installer_launch.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"

namespace tovemar::updater {
namespace {

namespace fs = std::filesystem;
using fixtures::installer_bytes;
using fixtures::SigningKey;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::ScopedEnv;
using testing::TempDir;

// An optional that holds an empty list, which is not the same as an empty optional: only the
// former allows an install.
const std::optional<std::vector<std::string>> kNoBlockers{std::vector<std::string>{}};

// Gives each test a signed package 1.2.3 that is already published, with launches going to a
// recorder and time under the test's control. The usual path is stage(), reserve() for a token,
// then install() with it; slot_free() tells whether the one operation slot was given back.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    // Set before stage() runs and held until the fixture ends, so that what key_ signs verifies
    // against the matching public key.
    pubkey_.emplace("TOVEMAR_UPDATER_PUBKEY", key_.public_key_setting());
    const platform::Folders folders{tmp_.path(), tmp_.path(), tmp_.path()};
    app_ = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(), folders,
                                           platform::App::Options{1, 1});
    runtime_ = std::make_shared<state::AppRuntimeState>();
    app_->states().manage(runtime_);
    clock_ = std::make_unique<testing::ManualClock>(*app_);
    shell::install_local_ai_shutdown_hook([this](platform::App&) { ++ai_stops_; });
    app::install_updater_hand_over_hooks();
    // The recorder and its launch code are shared by the whole process, so what an earlier test
    // left is cleared before this one counts launches.
    clear_recorded_launches();
    set_recorded_launch_code(kLaunchStarted);
    stage("1.2.3", installer_bytes(5000, 4000));
  }
  void TearDown() override {
    // Sixty seconds is past the thirty that a reservation lasts, so an expiry still waiting on the
    // clock comes due while the application and its state exist.
    clock_->advance(seconds(60));
    // The hook captures this fixture, so it must not outlive it.
    shell::install_local_ai_shutdown_hook(nullptr);
    set_recorded_launch_code(kLaunchStarted);
  }
  // Publishes a package without any download: the installer first, then the ready.json that names
  // it, then the status. It can be called again to replace a package that a test has spoilt or
  // used.
  void stage(const std::string& version, const std::string& bytes) {
    // The guard holds the operation slot until this function returns; a reservation can be made
    // only after that.
    auto guard = begin_update_cache_operation(status(), tmp_.path(), state::UpdaterOperation::Checking);
    ASSERT_TRUE(guard);
    dir_ = guard->directory();
    testing::write_file(dir_ / installer_file_name(version), bytes);
    ReadyMetadata m;
    m.version = version;
    m.size_bytes = bytes.size();
    m.signature = key_.sign(bytes);
    m.file_name = installer_file_name(version);
    m.downloaded_at = "2026-03-01T10:20:30+00:00";
    ASSERT_TRUE(write_ready_metadata(dir_, m));
    // Passing no error also clears the one that an earlier failed install left in the status.
    set_updater_status(*status(), "idle", ready_package_of(m), std::nullopt);
  }
  const state::UpdaterStatusHolder& status() { return runtime_->updater_status; }
  // A refused reservation is recorded as a failure and yields an empty token, so the test goes on
  // and the install that follows is refused too.
  std::string reserve(std::string_view version = "1.2.3") {
    auto token = updater_install_reserve(app_, std::string(version));
    EXPECT_TRUE(token) << token.error().message;
    return token.value_or("");
  }
  // The default running version 0.3.18 is older than the staged 1.2.3, so the check for a newer
  // version passes unless a test gives another one.
  std::expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> install(
      const std::string& token, const std::optional<std::vector<std::string>>& blockers = kNoBlockers,
      std::string_view running = "0.3.18") {
    return install_ready(*app_, status(), token, blockers, running);
  }
  // The lock is a temporary that is released when the statement ends, so asking does not block the
  // next operation.
  bool slot_free() { return !status()->lock().value()->operation; }

  SigningKey key_;
  std::optional<ScopedEnv> pubkey_;
  TempDir tmp_;
  std::shared_ptr<platform::App> app_;
  std::shared_ptr<state::AppRuntimeState> runtime_;
  // Declared after app_, which it refers to, and therefore destroyed before it.
  std::unique_ptr<testing::ManualClock> clock_;
  std::atomic<int> ai_stops_{0};
  fs::path dir_;
};

TEST_F(UpdaterInstall, BlockersMustBeAnExplicitlyEmptyList) {
  // A missing list and a list with one entry are refused alike: silence does not count as "no
  // blockers".
  for (const auto& blockers :
       {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{"recording"})}) {
    const auto token = reserve();
    const auto refused = install(token, blockers);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "blocked");
    EXPECT_EQ(refused.error().message, "Installation requires an explicitly empty blocker list.");
    EXPECT_TRUE(slot_free()) << "the reservation was given back";
    // The refusal used the token up. Repeating the call with an acceptable list does not help,
    // which is why each pass reserves anew.
    const auto gone = install(token);
    EXPECT_EQ(gone.error().message, "Update installation reservation is not valid.");
  }
  EXPECT_TRUE(recorded_launches().empty());
}

// Expiry on the application's clock: after the instant but before the
// thread ran the install says "expired"; once the thread ran, "not valid".
TEST_F(UpdaterInstall, AReservationExpiresAfterThirtySeconds) {
  const auto early = reserve();
  clock_->advance(seconds(29));
  EXPECT_FALSE(slot_free()) << "still held at 29 s";
  // 29 + 2 = 31 seconds, just past the limit of thirty.
  clock_->advance(seconds(2));
  EXPECT_TRUE(slot_free()) << "the expiry thread dropped it";
  const auto late = install(early);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Update installation reservation is not valid.");

  // Reserved directly with a deadline one second in the past, and the manual clock is not moved,
  // so the install itself has to notice the expiry.
  auto expired = reserve_install(status(), tmp_.path(), "1.2.3", steady_clock::now() - seconds(1));
  ASSERT_TRUE(expired);
  const auto refused = install(*expired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "notReady");
  EXPECT_EQ(refused.error().message, "Update installation reservation has expired.");
  EXPECT_TRUE(slot_free());
  // An expired reservation is no update failure: the status stays idle and does not turn to
  // "error".
  EXPECT_EQ(snapshot_updater_status(*status()).phase, "idle");
  EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(UpdaterInstall, ALaunchHandsTheApplicationOver) {
  ASSERT_TRUE(app_->windows().create(shell::main_window_config()));
  const auto token = reserve();
  // A wrong token leaves the reservation alone, since the right one still works on the next call.
  // This differs from a refusal over blockers, which ends it.
  const auto wrong = install("another");
  EXPECT_EQ(wrong.error().message, "Update installation reservation is not valid.");
  // The token is accepted with white space around it.
  const auto done = install(" " + token + "\n");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->phase, "installing");
  EXPECT_FALSE(done->installable);
  EXPECT_EQ(app_->exit_requested(), 0);
  EXPECT_TRUE(runtime_->exit_requested.load());
  EXPECT_EQ(ai_stops_, 1);
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].path, dir_ / "Tovemar_1.2.3_x64-setup.exe");
  EXPECT_EQ(launches[0].parameters, "/S /R /UPDATE");
  EXPECT_FALSE(slot_free()) << "nothing else starts while the process goes";
}

TEST_F(UpdaterInstall, AFailedLaunchLeavesThePackageInstallableAgain) {
  // Codes up to 32 mean failure and 33 means started, so 2 makes the recorder refuse the launch.
  set_recorded_launch_code(2);
  for (const bool with_main : {false, true}) {
    SCOPED_TRACE(with_main);
    if (with_main) {
      ASSERT_TRUE(app_->windows().create(shell::main_window_config()));
    }
    // The second pass reserves while the status still shows the first pass's error; that this
    // works is itself proof that the package stayed installable.
    const auto failed = install(reserve());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, "installLaunchFailedDegraded");
    EXPECT_EQ(failed.error().message, "The update could not be launched; Local AI was stopped.");
    const auto s = snapshot_updater_status(*status());
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(s.last_error->kind, "installLaunchFailedDegraded");
    EXPECT_FALSE(s.last_error->transient);
    EXPECT_TRUE(s.installable);
    // Both marks of a coming exit must be unset, or the application would quit although no
    // installer is running.
    EXPECT_FALSE(runtime_->exit_requested.load());
    EXPECT_FALSE(app_->exit_requested());
    EXPECT_TRUE(fs::exists(dir_ / "Tovemar_1.2.3_x64-setup.exe"));
  }
  EXPECT_EQ(ai_stops_, 2) << "the local model stays stopped; it was stopped once per attempt";
}

// The real start runs the installer from the file that was checked: one put
// at its name after the check (here by the hand-over, which runs between the
// check and the start) is not what runs.
TEST_F(UpdaterInstall, TheInstallerThatRunsIsTheOneThatWasChecked) {
  const fs::path ran = tmp_.path() / "ran";
  // The script writes to a ".part" file and renames it, so the polling below never reads half a
  // line. Its first word tells which of the two scripts ran.
  const auto script = [&](const std::string& who) {
    return "#!/bin/sh\nprintf '" + who + " %s' \"$*\" > '" + ran.string() + ".part'\nmv '" + ran.string() +
           ".part' '" + ran.string() + "'\n";
  };
  // stage() signs the script as it would an installer, so it passes the check at install time.
  stage("1.2.3", script("checked"));
  const fs::path installer = dir_ / "Tovemar_1.2.3_x64-setup.exe";
  // The real start refuses a file without the right to execute, so this is needed before the
  // install.
  fs::permissions(installer, fs::perms::owner_all);
  int swaps = 0;
  install_hand_over_shell({.leave =
                               [&](platform::App&) {
                                 const auto other = tmp_.path() / "other";
                                 testing::write_file(other, script("swapped"));
                                 fs::permissions(other, fs::perms::owner_all);
                                 // A rename puts another file at the name and leaves the checked
                                 // file's contents as they were. Writing into the installer
                                 // instead would change the very file that was checked and prove
                                 // nothing.
                                 fs::rename(other, installer);
                                 ++swaps;
                               },
                           .stay = {}});
  set_installer_launch(true);
  const auto done = install(reserve());
  // The switch and the hooks are shared by the process and the hook refers to locals of this test,
  // so both are restored before an assertion can return.
  set_installer_launch(false);
  app::install_updater_hand_over_hooks();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->phase, "installing");
  // Without this count the test would also pass if the swap had never taken place.
  EXPECT_EQ(swaps, 1);
  // The installer runs on its own after the call returns, so its output is awaited for up to 250 ×
  // 20 ms = 5 s.
  for (int i = 0; i < 250 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fs::exists(ran) ? testing::read_file(ran) : "<nothing ran>", "checked /S /R /UPDATE");
  EXPECT_TRUE(recorded_launches().empty()) << "the real start, not the recorder";
}

// The package is checked again at install time: what goes wrong, and what
// it leaves behind.
TEST_F(UpdaterInstall, ThePackageIsCheckedAgain) {
  struct Case {
    std::string name;
    // Runs between the reservation and the install, when the package has already been accepted
    // once.
    std::function<void()> spoil;
    std::string running;
    std::string kind;
    std::string message_start;
    bool cache_cleaned;
    std::string phase;
  };
  // The altered installer has the same 5000 bytes in length as the staged one, so its size gives
  // nothing away and the signature has to catch it. A file that cannot be opened leaves ready.json
  // in place; the other three clear it. A package that is not newer ends idle, because nothing
  // failed.
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(dir_ / "Tovemar_1.2.3_x64-setup.exe"); }, "0.3.18", "notReady",
       "Could not open ready update: ", false, "error"},
      {"metadata", [&] { testing::write_file(dir_ / "ready.json", "{}"); }, "0.3.18", "notReady",
       "Ready update metadata is invalid.", true, "error"},
      {"altered", [&] { testing::write_file(dir_ / "Tovemar_1.2.3_x64-setup.exe", installer_bytes(5000, 3000)); },
       "0.3.18", "signature", "Update signature verification failed: ", true, "error"},
      {"not newer", [] {}, "1.2.3", "notReady", "The ready update is not newer than Tovemar.", true, "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has spoilt or cleared the package, so each one starts from a fresh copy.
    stage("1.2.3", installer_bytes(5000, 4000));
    const auto token = reserve();
    c.spoil();
    const auto failed = install(token, kNoBlockers, c.running);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_TRUE(failed.error().message.starts_with(c.message_start)) << failed.error().message;
    const auto s = snapshot_updater_status(*status());
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_FALSE(s.ready_package);
    EXPECT_TRUE(slot_free());
    EXPECT_EQ(fs::exists(dir_ / "ready.json"), !c.cache_cleaned);
    EXPECT_FALSE(runtime_->exit_requested.load());
  }
  EXPECT_TRUE(recorded_launches().empty());
  // The checks come before the hand-over, so a refused package does not cost the user the running
  // local model.
  EXPECT_EQ(ai_stops_, 0);
}

TEST(UpdaterLaunch, TheRealStartRunsTheInstallerWithItsArguments) {
  TempDir tmp;
  const fs::path script = tmp.path() / "setup.sh";
  const fs::path seen = tmp.path() / "seen";
  // Each argument is printed with a "|" after it, so arguments joined into one string would show
  // as "/S /R /UPDATE|".
  testing::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + seen.string() + ".tmp'\nmv '" + seen.string() +
                                  ".tmp' '" + seen.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_EQ(start_installer_process(script), 33);
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing::read_file(seen), "/S|/R|/UPDATE|");

  EXPECT_EQ(start_installer_process(tmp.path() / "missing.exe"), 2);
  const fs::path plain = tmp.path() / "Tovemar_1.0.0_x64-setup.exe";
  testing::write_file(plain, installer_bytes(200, 100));
  EXPECT_EQ(start_installer_process(plain), 5) << "not executable";
  // The same file now passes the permission test and fails for what it contains, so the two
  // refusals are told apart.
  fs::permissions(plain, fs::perms::owner_all);
  EXPECT_LE(start_installer_process(plain), 32) << "a Windows program does not start here";
}

// What the real start takes for a program of this system, decided before
// anything runs: the file's kind, our right to run it and its first bytes.
TEST(UpdaterLaunch, OnlyAProgramOfThisSystemIsStarted) {
  TempDir tmp;
  // The test's own executable is a program that surely runs here, whatever machine the tests are
  // built for.
  const auto self = testing::read_file("/proc/self/exe");
  ASSERT_EQ(self.substr(0, 4), "\x7f" "ELF");
  const auto with_machine = [&](std::uint16_t machine) {
    auto bytes = self.substr(0, 64);
    // Bytes 18 and 19 of an ELF header name the machine. Only these change, so a refusal can have
    // no other cause.
    std::memcpy(bytes.data() + 18, &machine, sizeof machine);
    return bytes;
  };
  auto other_class = self.substr(0, 64);
  // Byte 4 of an ELF header is 1 for 32-bit and 2 for 64-bit programs; it is flipped to the one
  // that this system's own program is not.
  other_class[4] = other_class[4] == 2 ? 1 : 2;
  // Without the casts to unsigned char, a byte of 128 or more could be negative and its sign bits
  // would spill over the whole value.
  const std::uint16_t this_machine = static_cast<std::uint16_t>(static_cast<unsigned char>(self[18]) |
                                                                static_cast<unsigned char>(self[19]) << 8);
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: a folder
    bool executable;
    int code;
  };
  // The pairs show the order of the checks: a Windows installer without the execute right is
  // "access denied", and only with it "bad format". The machine case picks 183 where this one is
  // 62, and 62 everywhere else, so it always differs.
  const std::vector<Case> cases = {
      {"program", self.substr(0, 4096), true, kLaunchStarted},
      {"script", "#!/bin/sh\nexit 0\n", true, kLaunchStarted},
      {"program, not executable", self.substr(0, 4096), false, kLaunchCodeAccessDenied},
      {"windows installer", installer_bytes(5000, 4000), true, kLaunchCodeBadFormat},
      {"windows installer, not executable", installer_bytes(5000, 4000), false, kLaunchCodeAccessDenied},
      {"msi", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(600, '\0'), true, kLaunchCodeBadFormat},
      {"another machine", with_machine(static_cast<std::uint16_t>(this_machine == 62 ? 183 : 62)), true,
       kLaunchCodeBadFormat},
      {"another class", other_class, true, kLaunchCodeBadFormat},
      {"short ELF", self.substr(0, 10), true, kLaunchCodeBadFormat},
      {"empty", "", true, kLaunchCodeBadFormat},
      {"folder", std::nullopt, true, kLaunchCodeAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / c.name;
    if (c.bytes) {
      testing::write_file(path, *c.bytes);
    } else {
      fs::create_directory(path);
    }
    // The folder gets full rights too, so its refusal comes from its kind and not from its
    // permissions.
    fs::permissions(path, c.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(startable_here(path), c.code);
  }
  EXPECT_EQ(startable_here(tmp.path() / "missing"), kLaunchCodeNotFound);
  // The file is still there from the table, whose case names serve as file names. The real start
  // must give the same code as the check alone.
  EXPECT_EQ(start_installer_process(tmp.path() / "windows installer"), kLaunchCodeBadFormat);
}

}  // namespace
}  // namespace tovemar::updater
