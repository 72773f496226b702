// The cross-process file lock and the private directory.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::files {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether another open file description could take the lock now.
bool free_to_take(const std::filesystem::path& path) {
  UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(other.valid());
  return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(UtilFileLock, HeldUntilDroppedAndMadePrivate) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3.schema-lock";
  {
    auto lock = lock_file_exclusive(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_FALSE(free_to_take(path));
  }
  EXPECT_TRUE(free_to_take(path));
  // An existing file is taken as it is; a missing folder is an error.
  EXPECT_TRUE(lock_file_exclusive(path));
  EXPECT_EQ(lock_file_exclusive(dir / "missing" / "x.lock").error(), std::errc::no_such_file_or_directory);
  // A name with a NUL is refused, not cut short at it.
  EXPECT_EQ(lock_file_exclusive(dir.path().string() + "/cut" + std::string(1, '\0') + "rest").error(),
            std::errc::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir / "cut"));
}

TEST(UtilPathFromText, RefusesANulAnywhere) {
  const std::string nul(1, '\0');
  for (const std::string& text : {nul, "/tmp/a" + nul + ".json", nul + "/tmp", std::string("a/b") + nul}) {
    const auto path = path_from_text(text);
    ASSERT_FALSE(path) << path->string();
    EXPECT_EQ(path.error(), std::errc::invalid_argument);
  }
  EXPECT_EQ(path_from_text("/tmp/a b/ü.json").value(), std::filesystem::path("/tmp/a b/ü.json"));
  EXPECT_EQ(path_from_text("").value(), std::filesystem::path());
}

TEST(UtilPrivateDirectory, CreatedOrNarrowedWhenOurs) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: missing, with a missing parent
    std::optional<uid_t> owner;    // another owner (root only)
    mode_t after;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, 0700},
      {"ours, readable by all", 0755, std::nullopt, 0700},
      {"ours, readable by the group", 0750, std::nullopt, 0700},
      {"ours, writable by others", 0777, std::nullopt, 0700},
      {"ours, already private", 0700, std::nullopt, 0700},
      {"ours, owner bits kept", 0555, std::nullopt, 0500},
      {"another user's", 0755, 12345, 0755},
  };
  for (const auto& c : cases) {
    if (c.owner && ::geteuid() != 0) continue;
    testing::TempDir base;
    const auto dir = base / "share" / "app";
    if (c.before) {
      std::filesystem::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), *c.before), 0);
      if (c.owner) {
        ASSERT_EQ(::chown(dir.c_str(), *c.owner, *c.owner), 0);
      }
    }
    EXPECT_FALSE(make_private_directory(dir)) << c.name;
    EXPECT_EQ(mode_of(dir), c.after) << c.name;
    if (!c.before) {
      EXPECT_EQ(mode_of(base / "share"), 0700) << c.name;
    }
    ::chmod(dir.c_str(), 0700);
  }
  // Something else in the way.
  testing::TempDir base;
  testing::write_file(base / "file", "x");
  EXPECT_EQ(make_private_directory(base / "file"), std::errc::not_a_directory);
  EXPECT_EQ(make_private_directory(base / "file" / "app"), std::errc::not_a_directory);
}

// The replacement is whole or absent: the old content survives any failure.
TEST(UtilAtomicWrite, ReplacesTheFileWholeOrLeavesItAlone) {
  testing::TempDir dir;
  const auto file = dir.path() / "state.json";
  ASSERT_FALSE(write_file_atomically(file, "first"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(write_file_atomically(file, "second, longer"));
  EXPECT_EQ(testing::read_file(file), "second, longer");
  // A file of someone else's named like a temporary file is left alone.
  testing::write_file(dir.path() / "state.json.tmp", "mine");
  ASSERT_FALSE(write_file_atomically(file, "third"));
  EXPECT_EQ(testing::read_file(dir.path() / "state.json.tmp"), "mine");
  EXPECT_EQ(testing::read_file(file), "third");
  // The temporary file cannot be written whole (the file size limit stands
  // in for a full disk; permissions would not stop root): an error, the
  // file keeps its content and no temporary file is left.
  {
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto ec = write_file_atomically(file, "fourth, too long");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(ec, std::errc::file_too_large);
  }
  EXPECT_EQ(testing::read_file(file), "third");
  EXPECT_EQ(write_file_atomically(dir.path() / "missing" / "x", "y"), std::errc::no_such_file_or_directory);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);  // the file and the other "state.json.tmp"
}

// Refusing to replace: a new file is written, an existing one stays whole.
TEST(UtilAtomicWrite, TheRefusingModeNeverReplaces) {
  testing::TempDir dir;
  const auto file = dir.path() / "invoice.pdf";
  ASSERT_FALSE(write_file_atomically(file, "new", 0644, Existing::Refuse));
  EXPECT_EQ(testing::read_file(file), "new");
  EXPECT_EQ(write_file_atomically(file, "other", 0644, Existing::Refuse), std::errc::file_exists);
  EXPECT_EQ(testing::read_file(file), "new");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(write_file_atomically(dir.path() / "", "x"), std::errc::invalid_argument);
}

}  // namespace
}  // namespace tovemar::files
