// The update cache: first use, ownership, the scan, links, the lock and the
// operation slot, and the single-entry operations.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "state/runtime_state.h"
#include "support/temp_dir.h"
#include "features/updater/cache_entries.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"

namespace tovemar::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lists one level only and returns a set, because directory order is unspecified and would make
// comparisons unstable.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Set in the status so that a test can tell whether a refusal dropped the ready package or kept
// it.
state::UpdaterReadyPackage package() { return state::UpdaterReadyPackage{"1.2.3", 42, "pe"}; }

class UpdaterCache : public ::testing::Test {
 protected:
  fs::path updates() const { return tmp_.path() / "updates"; }
  // The guard in the result owns the operation. When the result is not stored, as in
  // ASSERT_TRUE(begin()), the operation ends at once and what stays behind is a claimed folder.
  std::expected<UpdateCacheGuard, state::UpdaterCommandError> begin() {
    return begin_update_cache_operation(status_, tmp_.path(), state::UpdaterOperation::Checking);
  }
  // Begins on a prepared folder and expects a refusal that leaves it as found.
  void expect_refused(const std::string& message) {
    std::set<std::string> before;
    // symlink_status does not follow links, so a link or a plain file at this path skips the
    // listing instead of showing some other folder's content.
    if (fs::is_directory(fs::symlink_status(updates()))) before = names_in(updates());
    auto guard = begin();
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind, "cacheUnavailable");
    EXPECT_EQ(guard.error().message, message);
    if (fs::is_directory(fs::symlink_status(updates()))) {
      EXPECT_EQ(names_in(updates()), before);
    }
    // Any refusal checked here must set the error phase and free the operation slot, or the next
    // begin would be turned away as busy.
    auto s = status_->lock().value();
    EXPECT_EQ(s->phase, "error");
    EXPECT_FALSE(s->operation);
  }

  TempDir tmp_;
  state::UpdaterStatusHolder status_ = state::updater_status_new();
};

TEST_F(UpdaterCache, FirstUseClaimsTheFolderAndLaterUsesPass) {
  {
    // The block sets the guard's lifetime: its end releases the operation and returns the phase to
    // idle.
    auto guard = begin();
    ASSERT_TRUE(guard) << guard.error().message;
    EXPECT_EQ(guard->directory(), fs::canonical(updates()));
    EXPECT_EQ(read_file(updates() / ".tovemar-updater-cache"), "tovemar-updater-cache\nschema=1\n");
    // 21 characters and a newline, then 8 characters and a newline, make 31 bytes, so the file is
    // written without carriage returns.
    EXPECT_EQ(read_file(updates() / ".tovemar-updater-cache").size(), 31u);
    EXPECT_TRUE(fs::exists(updates() / ".lock"));
    // Declared after the guard, so it is destroyed first and the status is unlocked again by the
    // time the guard's destructor updates it.
    auto s = status_->lock().value();
    EXPECT_EQ(s->phase, "checking");
    EXPECT_EQ(s->operation, state::UpdaterOperation::Checking);
  }
  EXPECT_EQ(status_->lock().value()->phase, "idle");
  EXPECT_FALSE(status_->lock().value()->operation);

  // Known entry names do not get in the way of a later begin, unlike the unknown ones further
  // down.
  write_file(updates() / "Tovemar_1.2.3_x64-setup.exe", "MZ");
  write_file(updates() / "ready.json", "{}");
  auto again = begin();
  ASSERT_TRUE(again) << again.error().message;
}

TEST_F(UpdaterCache, AnEmptyFolderIsClaimedAndAFolderWithFilesIsNot) {
  fs::create_directories(updates());
  ASSERT_TRUE(begin());
  EXPECT_TRUE(fs::exists(updates() / ".tovemar-updater-cache"));

  fs::remove_all(updates());
  // A single subfolder is enough to make the folder count as someone else's. The refusal has to
  // come before the marker or the lock file is written.
  fs::create_directories(updates() / "sub");
  expect_refused("Refusing an unowned update cache directory.");
  EXPECT_FALSE(fs::exists(updates() / ".tovemar-updater-cache"));
  EXPECT_FALSE(fs::exists(updates() / ".lock"));
}

TEST_F(UpdaterCache, MarkersOtherThanTheExactBytesAreRefused) {
  // A different schema number, carriage returns, a trailing space and a missing final newline: the
  // marker is compared byte by byte, with no trimming.
  for (const char* marker : {"tovemar-updater-cache\nschema=2\n", "tovemar-updater-cache\r\nschema=1\r\n",
                             "tovemar-updater-cache\nschema=1\n ", "tovemar-updater-cache\nschema=1"}) {
    fs::remove_all(updates());
    fs::create_directories(updates());
    write_file(updates() / ".tovemar-updater-cache", marker);
    expect_refused("Update cache marker schema is not supported.");
    EXPECT_EQ(read_file(updates() / ".tovemar-updater-cache"), marker);
  }
  fs::remove_all(updates());
  // A directory in the marker's place fails at reading, not at comparing. Only the start of that
  // message is fixed, so expect_refused, which compares all of it, does not fit here.
  fs::create_directories(updates() / ".tovemar-updater-cache");
  auto guard = begin();
  ASSERT_FALSE(guard);
  EXPECT_TRUE(guard.error().message.starts_with("Could not read update cache marker: ")) << guard.error().message;
}

TEST_F(UpdaterCache, UnknownEntriesAndLinksAreRefused) {
  // Claims the folder and lets go again, so the refusals below come from the entries and not from
  // ownership or a held lock.
  ASSERT_TRUE(begin());
  struct Case {
    std::string name;
    bool link;
    std::string message;
  };
  // The two bad installer names have an empty version and an empty version part. The last name is
  // a valid one, so it is refused purely for being a link.
  const Case cases[] = {
      {"notes.txt", false, "Refusing an unknown update cache entry."},
      {"Tovemar__x64-setup.exe", false, "Refusing an unknown update cache entry."},
      {"Tovemar_1..2_x64-setup.exe", false, "Refusing an unknown update cache entry."},
      {"Tovemar_1.2.3_x64-setup.exe", true, "Update cache contains a reparse point."},
  };
  for (const auto& c : cases) {
    const fs::path entry = updates() / c.name;
    if (c.link) {
      // The target does not exist, so the scan has to look at the link itself; following it would
      // find nothing.
      fs::create_symlink(tmp_.path() / "elsewhere", entry);
    } else {
      write_file(entry, "x");
    }
    expect_refused(c.message);
    EXPECT_TRUE(fs::exists(fs::symlink_status(entry))) << c.name;
    // Removed before the next case, so that each refusal has exactly one cause.
    fs::remove(entry);
  }

  fs::remove(updates() / ".tovemar-updater-cache");
  write_file(tmp_.path() / "marker", "tovemar-updater-cache\nschema=1\n");
  // The link leads to the exact marker bytes, yet it is refused: the check for a link comes before
  // the content counts.
  fs::create_symlink(tmp_.path() / "marker", updates() / ".tovemar-updater-cache");
  expect_refused("Update cache marker is a reparse point.");
}

TEST_F(UpdaterCache, TheFolderMustBeARealFolder) {
  fs::create_directories(tmp_.path() / "target");
  fs::create_directory_symlink(tmp_.path() / "target", updates());
  expect_refused("Update cache is a reparse point.");
  // An empty target shows that neither the marker nor the lock file was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "target"));

  fs::remove(updates());
  write_file(updates(), "not a folder");
  expect_refused("Update cache path is not a directory.");
  EXPECT_EQ(read_file(updates()), "not a folder");
}

TEST_F(UpdaterCache, AHeldLockIsCacheBusyAndLandsInTheStatus) {
  ASSERT_TRUE(begin());
  set_updater_status(*status_, "idle", package(), std::nullopt);
  // flock belongs to the open file description, so this separate open conflicts with the cache's
  // own lock even within one process.
  const int other = ::open((updates() / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto guard = begin();
  ::close(other);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind, "cacheBusy");
  EXPECT_TRUE(guard.error().message.starts_with("Could not acquire update cache lock: ")) << guard.error().message;
  auto s = status_->lock().value();
  EXPECT_EQ(s->phase, "error");
  ASSERT_TRUE(s->last_error);
  EXPECT_EQ(s->last_error->kind, "cacheBusy");
  EXPECT_FALSE(s->last_error->transient);
  EXPECT_FALSE(s->last_error->detail);
  // Once the slot has been taken, a failure to get the lock drops the ready package. A refusal
  // because the slot is occupied keeps it, as BusyRefusalsChangeNothing checks.
  EXPECT_FALSE(s->ready_package);
  EXPECT_FALSE(s->operation);
}

TEST_F(UpdaterCache, TheLockExcludesASecondOperationInThisProcessToo) {
  auto first = begin();
  ASSERT_TRUE(first);
  // Hand the slot on, as a reservation does, keeping the lock.
  auto lock = first->lock();
  // After this the guard no longer manages the slot, while the copy in lock still holds the file
  // lock.
  first->deactivate();
  // Empties the slot by hand so that the second begin gets past the slot check and fails at the
  // file lock, giving cacheBusy instead of busy.
  status_->lock().value()->operation.reset();
  auto second = begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, "cacheBusy");
}

TEST_F(UpdaterCache, BusyRefusalsChangeNothing) {
  auto first = begin();
  ASSERT_TRUE(first);
  // Gives the status a package and a phase that the refused call could disturb.
  set_updater_status(*status_, "checking", package(), std::nullopt);
  auto second = begin_update_cache_operation(status_, tmp_.path(), state::UpdaterOperation::InstallReserved);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, "busy");
  EXPECT_EQ(second.error().message, "Another update operation is already in progress.");
  {
    auto s = status_->lock().value();
    EXPECT_EQ(s->phase, "checking");
    EXPECT_TRUE(s->ready_package);
    EXPECT_EQ(s->operation, state::UpdaterOperation::Checking);
  }

  auto poisoned = state::updater_status_new();
  try {
    // The exception unwinds while the status is locked, which poisons the holder. From then on a
    // begin is refused as busy and never reaches the cache.
    auto g = poisoned->lock().value();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto refused = begin_update_cache_operation(poisoned, tmp_.path(), state::UpdaterOperation::Checking);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "busy");
  EXPECT_EQ(refused.error().message, "Updater state is busy.");
}

TEST_F(UpdaterCache, EntriesAreEvictedCreatedAndOpenedInsideTheCacheOnly) {
  auto guard = begin();
  ASSERT_TRUE(guard);
  const fs::path dir = guard->directory();
  // Evicting an entry that is not there counts as success.
  EXPECT_TRUE(evict_cache_entry(dir / "ready.json"));

  // One of each kind of name the cache accepts, including a version with a prerelease part.
  for (const char* name : {"ready.json", "ready.json.tmp", "download.part", "Tovemar_1.2.3_x64-setup.exe",
                           "Tovemar_2.0.0-rc.1_x64-setup.exe"}) {
    write_file(dir / name, "x");
  }
  ASSERT_TRUE(clean_update_cache(dir));
  // Cleaning spares the marker and the lock file; without the marker the folder would no longer
  // count as owned.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".lock", ".tovemar-updater-cache"}));

  auto created = create_cache_entry(dir / "download.part");
  ASSERT_TRUE(created);
  // Creation is exclusive, so an existing file is an error and is not truncated or reused.
  auto twice = create_cache_entry(dir / "download.part");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, "cacheUnavailable");
  EXPECT_TRUE(twice.error().message.starts_with("Could not create updater file: ")) << twice.error().message;
  EXPECT_TRUE(open_cache_entry(dir / "download.part"));

  write_file(tmp_.path() / "outside", "secret");
  // A valid entry name that leads out of the cache. Opening, creating and evicting must each
  // refuse it, and the outside file must keep its content.
  fs::create_symlink(tmp_.path() / "outside", dir / "ready.json");
  auto opened = open_cache_entry(dir / "ready.json");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "opened update entry is a reparse point");
  auto created_over_link = create_cache_entry(dir / "ready.json");
  ASSERT_FALSE(created_over_link);
  auto evicted = evict_cache_entry(dir / "ready.json");
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().message, "Refusing to remove a reparse point.");
  EXPECT_EQ(read_file(tmp_.path() / "outside"), "secret");
  // Cleaning fails as a whole while the link is there, rather than skipping it and reporting
  // success.
  EXPECT_FALSE(clean_update_cache(dir));

  // A descriptor reached through a folder that is not the one asked for.
  fs::remove(dir / "ready.json");
  fs::create_directories(tmp_.path() / "other");
  write_file(tmp_.path() / "other" / "ready.json", "{}");
  // The file has the right name but sits in another folder. The check goes by where the descriptor
  // really leads, so a matching file name is not enough.
  files::UniqueFd fd(::open((tmp_.path() / "other" / "ready.json").c_str(), O_RDONLY | O_CLOEXEC));
  auto verified = verify_opened_cache_entry(dir / "ready.json", fd.get());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "opened update entry escaped its cache");
}

}  // namespace
}  // namespace tovemar::updater
