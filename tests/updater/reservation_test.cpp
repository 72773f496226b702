// The install reservation: reserve, a second reserve, release, and the
// expiry, with the cache lock held for as long as the reservation lives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "state/runtime_state.h"
#include "support/temp_dir.h"
#include "features/updater/install_reservation.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"

namespace tovemar::updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::TempDir;
using testing::write_file;

// Follows an install reservation from its token to its release or expiry. The fixture stages a
// small package on disk and enters the same package in the shared status, because reserving needs
// both to agree. A successful reserve occupies the operation slot and the cache's file lock
// together, and the tests probe both sides: the status through its own lock, the file through a
// second descriptor. Release and expiry each need the matching token.
class UpdaterReservation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard occupies the slot while the package is laid out and gives it up when SetUp
    // returns; if it lived on, the first reserve would be answered with "busy".
    auto guard = begin_update_cache_operation(status_, tmp_.path(), state::UpdaterOperation::Initializing);
    ASSERT_TRUE(guard);
    dir_ = guard->directory();
    write_file(dir_ / "Tovemar_1.2.3_x64-setup.exe", "MZ-installer");
    ReadyMetadata m;
    m.version = "1.2.3";
    // Must equal the length of the text written above: "MZ-installer" is 12 bytes.
    m.size_bytes = 12;
    m.signature = "c2ln";
    m.file_name = "Tovemar_1.2.3_x64-setup.exe";
    m.downloaded_at = "2026-03-01T10:20:30+00:00";
    ASSERT_TRUE(write_ready_metadata(dir_, m));
    set_updater_status(*status_, "idle", ready_package_of(m), std::nullopt);
  }
  std::expected<std::string, state::UpdaterCommandError> reserve(std::string_view version) {
    // Half a minute is far longer than a test runs, so expiry happens here only where a test calls
    // it directly.
    return reserve_install(status_, tmp_.path(), version, steady_clock::now() + seconds(30));
  }
  bool lock_is_free() {
    const int fd = ::open((dir_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    // flock belongs to the open file, so this separate open conflicts with a lock held elsewhere
    // in the same process. LOCK_NB makes the probe return at once, and closing the descriptor
    // gives back a lock it won.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  TempDir tmp_;
  state::UpdaterStatusHolder status_ = state::updater_status_new();
  fs::path dir_;
};

TEST_F(UpdaterReservation, ReserveHoldsTheSlotAndTheLockUntilReleased) {
  auto token = reserve("  1.2.3 \n");
  ASSERT_TRUE(token) << token.error().message;
  // The token has the form of a random version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto snapshot = snapshot_updater_status(*status_);
  EXPECT_EQ(snapshot.phase, "idle");
  // The phase stays "idle" during a reservation, so this flag is what tells a caller that the
  // package is taken.
  EXPECT_FALSE(snapshot.installable);
  EXPECT_FALSE(lock_is_free());

  auto second = reserve("1.2.3");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, "busy");
  EXPECT_EQ(second.error().message, "Another update operation is already in progress.");

  auto wrong = release_install(status_, "not-the-token");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, "notReady");
  EXPECT_EQ(wrong.error().message, "Update installation reservation is not valid.");
  EXPECT_TRUE(status_->lock().value()->reservation);

  auto released = release_install(status_, " " + *token + " ");
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->installable);
  EXPECT_TRUE(lock_is_free());
  // A token works once; the release above has already used it up.
  EXPECT_FALSE(release_install(status_, *token));
}

TEST_F(UpdaterReservation, RefusalsEndTheOperationAndKeepThePackage) {
  struct Case {
    std::function<void()> prepare;
    std::string version;
    std::string message;
  };
  // The cases share one directory and run in this order, so the damage adds up: the installer
  // shrinks from 12 bytes to 2, then disappears, and then its record goes too.
  const Case cases[] = {
      {[] {}, "1.2.4", "The ready update changed before installation."},
      {[this] { write_file(dir_ / "Tovemar_1.2.3_x64-setup.exe", "MZ"); }, "1.2.3", "No verified update is ready."},
      {[this] { fs::remove(dir_ / "Tovemar_1.2.3_x64-setup.exe"); }, "1.2.3", "No verified update is ready."},
      {[this] { fs::remove(dir_ / "ready.json"); }, "1.2.3", "No verified update is ready."},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto token = reserve(c.version);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, "notReady");
    EXPECT_EQ(token.error().message, c.message);
    auto s = status_->lock().value();
    EXPECT_EQ(s->phase, "idle");
    EXPECT_FALSE(s->operation);
    EXPECT_FALSE(s->reservation);
    // The package stays in the status even when its files are gone; a refusal clears just the
    // operation and the reservation.
    EXPECT_TRUE(s->ready_package);
    s.unlock();
    EXPECT_TRUE(lock_is_free());
  }
}

TEST_F(UpdaterReservation, ExpiryDropsOnlyTheSameReservation) {
  auto first = reserve("1.2.3");
  ASSERT_TRUE(first);
  expire_install_reservation("another-token", status_);
  EXPECT_TRUE(status_->lock().value()->reservation);

  expire_install_reservation(*first, status_);
  {
    // The inner block gives up the status lock before the calls below work on the same status.
    auto s = status_->lock().value();
    EXPECT_FALSE(s->reservation);
    EXPECT_FALSE(s->operation);
    EXPECT_EQ(s->phase, "idle");
  }
  EXPECT_TRUE(lock_is_free());
  auto gone = release_install(status_, *first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Update installation reservation is not valid.");

  // A later reservation outlives the expiry of an earlier one.
  auto second = reserve("1.2.3");
  ASSERT_TRUE(second);
  // This is what a late timer of the first reservation would do; the token comparison keeps it
  // from ending the second one.
  expire_install_reservation(*first, status_);
  EXPECT_TRUE(release_install(status_, *second));
}

}  // namespace
}  // namespace tovemar::updater
